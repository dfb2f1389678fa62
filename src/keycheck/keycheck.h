// The connection check of the API page: each saved key asks the relay for its
// model list, and the answer (or its absence) becomes one short result per key.
// A result never holds the key, so it may be kept, shown and reported freely.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"

namespace kestrive {

inline constexpr std::chrono::milliseconds kKeyCheckLimit{10000};  // per key
inline constexpr std::size_t kModelsBodyLimit = 1 << 20;
inline constexpr int kKeyCheckParallel = 2;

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

// One key's result, without the key.
struct KeyCheck {
    std::string family;
    KeyCheckOutcome outcome = KeyCheckOutcome::network;
    int status = 0;              // HTTP status; 0 when none came
    std::int64_t millis = 0;     // from sending to the whole answer (or the failure)
    std::size_t models = 0;      // usable: entries of the relay's list
    std::string missingDefault;  // usable: the family's default model when the list lacks it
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

// GET apiBase + "/v1/models" with the key as bearer token, no redirect
// followed, within `limit`.
KeyCheck checkKey(std::string_view apiBase, const KeyCheckTarget& target,
                  std::chrono::milliseconds limit = kKeyCheckLimit);

using KeyProbe = std::function<KeyCheck(const KeyCheckTarget&)>;
// Runs the probe for every target, at most `parallel` at a time; results in target order.
std::vector<KeyCheck> checkKeys(const std::vector<KeyCheckTarget>& targets, const KeyProbe& probe,
                                int parallel = kKeyCheckParallel);

// The short result shown after the masked key: "可用 · 128 ms · 42 个模型".
std::string keyCheckText(const KeyCheck& check);
// The status line after a check: "3 个密钥可用，1 个无效。"
std::string keyCheckSummary(const std::vector<KeyCheck>& checks);

// Width of a text in the units of maxWidth, as the label's font draws it.
using TextWidth = std::function<int(std::string_view)>;
// The key status line followed by the result, within maxWidth: a line with
// the default model's warning, the only one of unbounded length, first loses
// the time, then has the model's name shortened with "…".
std::string checkedKeyLine(std::string_view keyLine, const KeyCheck& check, const TextWidth& width,
                           int maxWidth);

}  // namespace kestrive
