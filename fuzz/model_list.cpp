// The connection check's reading of a relay's model list and billing answers
// on arbitrary bytes: a list is accepted only when it is JSON at all, never
// with an empty name, and the judged answer counts exactly the names that were
// read; a billing answer only when an independent parser finds the same finite
// numbers in an object without "error".
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "keycheck/keycheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kestrive::kModelsBodyLimit) return 0;  // refused unread, whatever it holds
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto ids = kestrive::modelIds(body);
    if (ids.err) {
        if (!ids.value.empty()) __builtin_trap();
    } else {
        if (body.find('\0') != std::string::npos || !nlohmann::json::accept(body)) __builtin_trap();
        for (const std::string& id : ids.value)
            if (id.empty()) __builtin_trap();
    }
    kestrive::Result<kestrive::HttpResponse> got;
    got.value.status = 200;
    got.value.body = body;
    kestrive::KeyCheck check = kestrive::judgeAnswer(got, "m");
    const bool usable = check.outcome == kestrive::KeyCheckOutcome::usable;
    if (usable == static_cast<bool>(ids.err)) __builtin_trap();
    if (usable && check.models != ids.value.size()) __builtin_trap();

    auto subscription = kestrive::readSubscription(got);
    auto usage = kestrive::readUsage(got);
    if (!subscription.err || !usage.err) {
        if (body.find('\0') != std::string::npos || !nlohmann::json::accept(body)) __builtin_trap();
        const nlohmann::json parsed = nlohmann::json::parse(body);
        if (!parsed.is_object() || parsed.contains("error")) __builtin_trap();
        auto same = [&](const char* name, double value) {
            return parsed.contains(name) && parsed[name].is_number() && parsed[name].get<double>() == value &&
                   std::isfinite(value);
        };
        if (!subscription.err &&
            (!same("hard_limit_usd", subscription.value.hardLimit) ||
             !same("access_until", subscription.value.accessUntil) || subscription.value.accessUntil < 0))
            __builtin_trap();
        if (!usage.err && !same("total_usage", usage.value)) __builtin_trap();
        if (!subscription.err) {
            // Whatever the figures, what is shown is a known amount or nothing.
            const kestrive::Quota q = kestrive::quotaOf(
                subscription.value, usage.err ? std::nullopt : std::optional(usage.value), 1, 0);
            if (q.kind == kestrive::QuotaKind::left && !(std::fabs(q.left) <= kestrive::kMaxQuota))
                __builtin_trap();
        }
    }
    return 0;
}
