// The connection check of the API page: each saved key asks the relay for its
// model list and, when that works, for what is left on it; the answers (or
// their absence) become one short result per key. A result never holds the
// key, so it may be kept, shown and reported freely.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/system.h"

namespace kestrive {

inline constexpr std::chrono::milliseconds kKeyCheckLimit{10000};  // per key
inline constexpr std::size_t kModelsBodyLimit = 1 << 20;
inline constexpr int kKeyCheckParallel = 2;
// The amount a relay's billing answer gives a key without a limit.
inline constexpr double kUnlimitedQuota = 100000000;
// Larger amounts are no relay's real figures; beyond them cents would not stay exact.
inline constexpr double kMaxQuota = 1e12;

enum class KeyCheckOutcome {
    usable,        // 200 with a model list
    unauthorized,  // 401
    forbidden,     // 403
    busy,          // 429
    serverError,   // 5xx
    otherStatus,   // any other status
    proxyAuth,     // 407: a proxy on the way wants credentials; the relay never answered
    redirect,      // 3xx: not followed, so the key reaches no address but the relay's
    badAnswer,     // 200, but the body is over the cap or not a model list
    timeout,
    network,
};

// What is left on a key, as the relay's billing answers give it.
enum class QuotaKind {
    unknown,    // no answer, another shape, an error object: nothing is shown
    left,       // `left` units
    unlimited,  // the relay's mark for a key without a limit
    expired,    // the key's time ran out at `endedAt`
};
struct Quota {
    QuotaKind kind = QuotaKind::unknown;
    double left = 0;           // left: in the relay's display unit; below 0 when overdrawn
    std::int64_t endedAt = 0;  // expired: seconds since 1970
    std::string endedOn;       // expired: the local day it ended, as shown ("12月20日")
};

// One key's result, without the key.
struct KeyCheck {
    std::string family;
    KeyCheckOutcome outcome = KeyCheckOutcome::network;
    int status = 0;              // HTTP status; 0 when none came
    std::int64_t millis = 0;     // from sending to the whole answer (or the failure)
    std::size_t models = 0;      // usable: entries of the relay's list
    std::string missingDefault;  // usable: the family's default model when the list lacks it
    Quota quota;                 // usable: what the billing answers say is left
};

// What the job checks for one family; the key lives only as long as the job.
struct KeyCheckTarget {
    std::string family;
    std::string key;
    std::string defaultModel;
};

// The "id" of every entry of a model list answer: an object whose "data" is an
// array of objects, each with a non-empty string "id". Names are matched
// exactly and "data" must occur once. "CHECK_ANSWER" otherwise.
Result<std::vector<std::string>> modelIds(std::string_view body);

// The result of one exchange: `got` as httpSend returned it, redirects unfollowed.
KeyCheck judgeAnswer(const Result<HttpResponse>& got, std::string_view defaultModel);

// The relay's billing answers, read strictly: an object without "error", the
// members under their exact names, once each, finite numbers. "CHECK_BILLING" otherwise.
struct Subscription {
    double hardLimit = 0;    // "hard_limit_usd"
    double accessUntil = 0;  // "access_until": seconds since 1970, 0 for none
};
Result<Subscription> readSubscription(const Result<HttpResponse>& got);
// "total_usage".
Result<double> readUsage(const Result<HttpResponse>& got);

// Whether the usage answer is needed besides the subscription: only the first
// semantics takes the use away from the limit, and an unlimited or expired key
// shows no amount.
bool usageNeeded(const Subscription& subscription, int semantics, std::int64_t now);
// What is left (endedOn not yet set). Semantics 1: left = hard_limit_usd -
// total_usage / 100; 2: left = hard_limit_usd. `usage` is empty when it was
// not asked for or gave no answer.
Quota quotaOf(const Subscription& subscription, std::optional<double> usage, int semantics, std::int64_t now);
// The day a key ended as shown: "12月20日", or "2025年12月20日" when not in this year.
std::string expiryDay(const LocalTime& ended, const LocalTime& now);

// GET apiBase + "/v1/models" with the key as bearer token and, when the list
// is usable, the billing subscription and usage below
// apiBase + "/v1/dashboard/billing/", all within the one `limit` and with no
// redirect followed. `millis` is the model list's time alone.
KeyCheck checkKey(std::string_view apiBase, const KeyCheckTarget& target,
                  std::chrono::milliseconds limit = kKeyCheckLimit, int semantics = 1);

using KeyProbe = std::function<KeyCheck(const KeyCheckTarget&)>;
// Runs the probe for every target, at most `parallel` at a time; results in target order.
std::vector<KeyCheck> checkKeys(const std::vector<KeyCheckTarget>& targets, const KeyProbe& probe,
                                int parallel = kKeyCheckParallel);

// An amount in the unit: a sign goes before it ("$12.34"), a name after it
// ("12.34 元", "12.34 tokens"). Cut down to the cent, so never more than is
// left; below 0 it is 0.00.
std::string quotaAmount(double amount, std::string_view unit);
// Whether the key's line is drawn in the warning colour: less than one unit
// left, or its time ran out.
bool quotaWarns(const Quota& quota);

// The short result shown after the masked key:
// "可用 · 128 ms · 42 个模型 · 剩余额度 $12.34", the amount in the compiled-in unit.
std::string keyCheckText(const KeyCheck& check);
// The status line after a check: "3 个密钥可用，1 个无效。"
std::string keyCheckSummary(const std::vector<KeyCheck>& checks);

// Width of a text in the units of maxWidth, as the label's font draws it.
using TextWidth = std::function<int(std::string_view)>;
// The key status line followed by the result, within maxWidth. Parts left out
// until it fits: the usual line loses the time, then the model count, then
// what is left; a line naming the missing default model loses the time, then
// has the model's name shortened with "…" down to "…" alone, and last loses
// what is left, the name again as long as fits.
std::string checkedKeyLine(std::string_view keyLine, const KeyCheck& check, const TextWidth& width,
                           int maxWidth);

}  // namespace kestrive
