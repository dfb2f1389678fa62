// The texts of the connection check. They name statuses and counts, never a key.
#include "keycheck/keycheck.h"

namespace kestrive {

namespace {

std::string inBrackets(int status) {
    return "（" + std::to_string(status) + "）";
}

std::string usableText(const KeyCheck& check, std::string_view slug, bool withTime = true) {
    std::string head = withTime ? "可用 · " + std::to_string(check.millis) + " ms · " : "可用 · ";
    if (check.missingDefault.empty()) return head + std::to_string(check.models) + " 个模型";
    return head + "默认模型 " + std::string(slug) + " 暂不可用";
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

std::string keyCheckText(const KeyCheck& check) {
    switch (check.outcome) {
        case KeyCheckOutcome::usable:
            return usableText(check, check.missingDefault);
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
    if (check.outcome != KeyCheckOutcome::usable || check.missingDefault.empty() || width(line) <= maxWidth)
        return line;
    // The model's name tells more than the time: drop the time first, then
    // cut the name from its end; "…" alone when nothing of it fits.
    const std::string_view slug = check.missingDefault;
    line = head + usableText(check, slug, false);
    if (width(line) <= maxWidth) return line;
    for (std::size_t keep = codePoints(slug); keep-- > 0;) {
        line = head + usableText(check, std::string(leadingCodePoints(slug, keep)) + "…", false);
        if (width(line) <= maxWidth) return line;
    }
    return line;
}

}  // namespace kestrive
