// The texts of the connection check. They name statuses, counts and amounts, never a key.
#include <algorithm>
#include <cmath>

#include "kestrive/settings.h"
#include "keycheck/keycheck.h"
#include "platform/text.h"

namespace kestrive {

namespace {

std::string inBrackets(int status) {
    return "（" + std::to_string(status) + "）";
}

// Which parts of a usable key's result are shown; `slug` stands for the missing
// default model's name, whole or shortened.
struct Shown {
    bool time = true;
    bool count = true;
    bool quota = true;
    std::string_view slug;
};

// " · 剩余额度 $12.34" and its kin; empty when nothing is known.
std::string quotaText(const Quota& q) {
    switch (q.kind) {
        case QuotaKind::unknown:
            return {};
        case QuotaKind::unlimited:
            return " · 额度不限";
        case QuotaKind::expired:
            return " · 已于 " + q.endedOn + " 过期";
        case QuotaKind::left:
            return (quotaWarns(q) ? " · 剩余额度不足 " : " · 剩余额度 ") +
                   quotaAmount(q.left, settings::kQuotaUnit);
    }
    return {};
}

std::string usableText(const KeyCheck& check, const Shown& shown) {
    std::string text = "可用";
    if (shown.time) text += " · " + std::to_string(check.millis) + " ms";
    if (!check.missingDefault.empty())
        text += " · 默认模型 " + std::string(shown.slug) + " 暂不可用";
    else if (shown.count)
        text += " · " + std::to_string(check.models) + " 个模型";
    if (shown.quota) text += quotaText(check.quota);
    return text;
}

// Micro-units, which drop the binary noise of a difference such as 20 - 7.66.
std::int64_t micros(double amount) {
    return std::llround(std::min(std::max(amount, -kMaxQuota), kMaxQuota) * 1e6);
}

// A unit is a name when it holds a letter or a CJK character ("tokens", "元");
// signs, fullwidth "￥" among them, are not.
bool unitIsName(std::string_view unit) {
    std::optional<std::u16string> units = toUtf16(unit);
    if (!units) return false;
    for (char16_t c : *units)
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= 0x2E80 && c <= 0x9FFF) ||
            (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF))
            return true;
    return false;
}

// The first `n` code points of a UTF-8 text.
std::string_view leadingCodePoints(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    while (i < text.size() && n > 0) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
        --n;
    }
    return text.substr(0, i);
}

std::size_t codePoints(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::string quotaAmount(double amount, std::string_view unit) {
    const std::int64_t cents = std::max<std::int64_t>(micros(amount), 0) / 10000;
    const std::int64_t fraction = cents % 100;
    std::string number =
        std::to_string(cents / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction);
    return unitIsName(unit) ? number + " " + std::string(unit) : std::string(unit) + number;
}

bool quotaWarns(const Quota& quota) {
    return quota.kind == QuotaKind::expired ||
           (quota.kind == QuotaKind::left && micros(quota.left) < 1000000);
}

std::string keyCheckText(const KeyCheck& check) {
    switch (check.outcome) {
        case KeyCheckOutcome::usable:
            return usableText(check, {true, true, true, check.missingDefault});
        case KeyCheckOutcome::unauthorized:
        case KeyCheckOutcome::forbidden:
            return "密钥无效或已过期" + inBrackets(check.status);
        case KeyCheckOutcome::busy:
            return "中转站繁忙" + inBrackets(check.status);
        case KeyCheckOutcome::serverError:
            return "中转站出错" + inBrackets(check.status);
        case KeyCheckOutcome::otherStatus:
            return "中转站应答异常" + inBrackets(check.status);
        case KeyCheckOutcome::proxyAuth:
            return "代理服务器需要身份验证" + inBrackets(check.status);
        case KeyCheckOutcome::redirect:
            // The key went to the relay with the request; only the new address never got it.
            return "中转站返回跳转" + inBrackets(check.status) + "，未跟随";
        case KeyCheckOutcome::badAnswer:
            return "中转站应答无法识别";
        case KeyCheckOutcome::timeout:
            return "无法连接：超时";
        case KeyCheckOutcome::network:
            return "无法连接：网络错误";
    }
    return "无法连接：网络错误";
}

std::string keyCheckSummary(const std::vector<KeyCheck>& checks) {
    std::size_t usable = 0, invalid = 0, unsure = 0;
    for (const KeyCheck& c : checks) {
        if (c.outcome == KeyCheckOutcome::usable)
            ++usable;
        else if (c.outcome == KeyCheckOutcome::unauthorized || c.outcome == KeyCheckOutcome::forbidden)
            ++invalid;
        else
            ++unsure;
    }
    std::string text = std::to_string(usable) + " 个密钥可用";
    if (invalid) text += "，" + std::to_string(invalid) + " 个无效";
    if (unsure) text += "，" + std::to_string(unsure) + " 个未能确认";
    return text + "。";
}

std::string checkedKeyLine(std::string_view keyLine, const KeyCheck& check, const TextWidth& width,
                           int maxWidth) {
    const std::string head = std::string(keyLine) + "  ";
    std::string line = head + keyCheckText(check);
    if (check.outcome != KeyCheckOutcome::usable || width(line) <= maxWidth) return line;
    const std::string_view slug = check.missingDefault;
    if (slug.empty()) {
        // What is left tells the most, the time the least.
        for (const Shown& shown : {Shown{false, true, true, {}}, Shown{false, false, true, {}}}) {
            line = head + usableText(check, shown);
            if (width(line) <= maxWidth) return line;
        }
        return head + usableText(check, {false, false, false, {}});
    }
    // The model's name comes after what is left, whose amount is never cut:
    // the name is cut from its end first, "…" alone when nothing of it fits.
    for (const bool quota : {true, false}) {
        if (!quota && quotaText(check.quota).empty()) break;
        line = head + usableText(check, {false, true, quota, slug});
        if (width(line) <= maxWidth) return line;
        for (std::size_t keep = codePoints(slug); keep-- > 0;) {
            const std::string cut = std::string(leadingCodePoints(slug, keep)) + "…";
            line = head + usableText(check, {false, true, quota, cut});
            if (width(line) <= maxWidth) return line;
        }
    }
    return line;
}

}  // namespace kestrive
