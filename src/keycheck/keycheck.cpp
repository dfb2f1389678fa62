/*
 * Checks saved keys against a relay. checkKey asks for the model list with the key as bearer
 * token, and judgeAnswer maps the response to one outcome. Only a usable list leads on to the
 * billing subscription and, for semantics 1 with a limited, unexpired key, the usage request, all
 * within one deadline. billingNumbers reads the billing bodies strictly, and quotaOf turns them
 * into the quota shown. checkKeys runs a probe per target on a few threads that claim indexes from
 * a shared atomic counter, each writing only its own result slot.
 */
#include "keycheck/keycheck.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <thread>

#include "platform/json.h"
#include "platform/text.h"

namespace kestrive {

Result<std::vector<std::string>> modelIds(std::string_view body) {
    Result<std::vector<std::string>> out;
    const Error bad = Error::code("CHECK_ANSWER");
    Result<JsonValue> parsed = parseJson(body);
    if (parsed.err || !parsed.value.isObject()) {
        out.err = bad;
        return out;
    }
    // Exact names, one "data": a relay that answers something else is not trusted to list models.
    const JsonValue* data = nullptr;
    for (const JsonMember& m : parsed.value.members) {
        if (m.first != "data") continue;
        // A second "data" member fails the whole answer, so no choice is made between two lists.
        if (data) {
            out.err = bad;
            return out;
        }
        data = &m.second;
    }
    if (!data || !data->isArray()) {
        out.err = bad;
        return out;
    }
    for (const JsonValue& item : data->items) {
        const JsonValue* id = nullptr;
        int ids = 0;
        // A non-object item leaves ids at 0 and fails like an item without "id". The `ids != 1`
        // test comes first, so id is dereferenced only when exactly one was found.
        if (item.isObject())
            for (const JsonMember& m : item.members)
                if (m.first == "id") {
                    id = &m.second;
                    ++ids;
                }
        if (ids != 1 || !id->isString() || id->text.empty()) {
            out.err = bad;
            // No partial list is kept on failure.
            out.value.clear();
            return out;
        }
        out.value.push_back(id->text);
    }
    return out;
}

KeyCheck judgeAnswer(const Result<HttpResponse>& got, std::string_view defaultModel) {
    KeyCheck c;
    if (got.err) {
        // A timeout is recognised both while sending and while reading the body. Every other
        // failure is a network outcome with status 0.
        const bool late = got.err.is("HTTP_TIMEOUT") || got.err.is("HTTP_BODY: HTTP_TIMEOUT");
        c.outcome = late ? KeyCheckOutcome::timeout : KeyCheckOutcome::network;
        return c;
    }
    const HttpResponse& r = got.value;
    c.status = r.status;
    // The status decides first; the size cap and list shape are looked at only for a 200, so a 500
    // with an oversized body is still serverError.
    if (r.status >= 300 && r.status <= 399) {
        c.outcome = KeyCheckOutcome::redirect;
    } else if (r.status == 401) {
        c.outcome = KeyCheckOutcome::unauthorized;
    } else if (r.status == 403) {
        c.outcome = KeyCheckOutcome::forbidden;
    } else if (r.status == 407) {
        c.outcome = KeyCheckOutcome::proxyAuth;
    } else if (r.status == 429) {
        c.outcome = KeyCheckOutcome::busy;
    } else if (r.status >= 500 && r.status <= 599) {
        c.outcome = KeyCheckOutcome::serverError;
    } else if (r.status != 200) {
        c.outcome = KeyCheckOutcome::otherStatus;
    } else if (r.overLimit || r.body.size() > kModelsBodyLimit) {
        c.outcome = KeyCheckOutcome::badAnswer;
    } else {
        Result<std::vector<std::string>> ids = modelIds(r.body);
        if (ids.err) {
            c.outcome = KeyCheckOutcome::badAnswer;
        } else {
            c.outcome = KeyCheckOutcome::usable;
            c.models = ids.value.size();
            // The default model must match an id exactly. An empty missingDefault means it was
            // found.
            if (std::find(ids.value.begin(), ids.value.end(), defaultModel) == ids.value.end())
                c.missingDefault = std::string(defaultModel);
        }
    }
    return c;
}

namespace {

// The numbers under `names` in a billing answer: a 200 within the cap whose
// body is an object without "error", each name exactly once, each a finite number.
Result<std::vector<double>> billingNumbers(const Result<HttpResponse>& got,
                                           std::initializer_list<const char*> names) {
    Result<std::vector<double>> out;
    // `out` starts as the error, so every early return reports CHECK_BILLING; it is cleared only
    // once all names were read.
    out.err = Error::code("CHECK_BILLING");
    if (got.err || got.value.status != 200 || got.value.overLimit || got.value.body.size() > kModelsBodyLimit)
        return out;
    Result<JsonValue> parsed = parseJson(got.value.body);
    if (parsed.err || !parsed.value.isObject()) return out;
    for (const char* name : names) {
        const JsonValue* found = nullptr;
        for (const JsonMember& m : parsed.value.members) {
            // An "error" member fails the answer wherever it appears, since each name's scan
            // covers every member.
            if (m.first == "error") return out;  // relays answer their errors with 200
            if (m.first != name) continue;
            if (found) return out;
            found = &m.second;
        }
        // Values are pushed in the order of `names`, and the callers index them by that position.
        if (!found || !found->isNumber() || !std::isfinite(found->asDouble())) return out;
        out.value.push_back(found->asDouble());
    }
    out.err = {};
    return out;
}

bool ended(const Subscription& s, std::int64_t now) {
    // An accessUntil of 0 means no end. Otherwise the key has ended once now reaches it:
    // accessUntil 500 with now 500 is ended.
    return s.accessUntil > 0 && s.accessUntil <= static_cast<double>(now);
}

}  // namespace

Result<Subscription> readSubscription(const Result<HttpResponse>& got) {
    Result<std::vector<double>> n = billingNumbers(got, {"hard_limit_usd", "access_until"});
    if (n.err) return {{}, n.err};
    // A negative time is no expiry a relay would give.
    if (n.value[1] < 0) return {{}, Error::code("CHECK_BILLING")};
    // Position 0 is hard_limit_usd and position 1 is access_until, as asked for.
    return {{n.value[0], n.value[1]}, {}};
}

Result<double> readUsage(const Result<HttpResponse>& got) {
    Result<std::vector<double>> n = billingNumbers(got, {"total_usage"});
    if (n.err) return {0, n.err};
    return {n.value[0], {}};
}

bool usageNeeded(const Subscription& subscription, int semantics, std::int64_t now) {
    // Any semantics other than 1 never needs the usage answer.
    return semantics == 1 && subscription.hardLimit != kUnlimitedQuota && !ended(subscription, now);
}

Quota quotaOf(const Subscription& subscription, std::optional<double> usage, int semantics,
              std::int64_t now) {
    Quota q;
    // Expiry is checked before the unlimited mark, and the unlimited mark before any amount.
    if (ended(subscription, now)) {
        q.kind = QuotaKind::expired;
        q.endedAt = static_cast<std::int64_t>(subscription.accessUntil);
        return q;
    }
    if (subscription.hardLimit == kUnlimitedQuota) {
        q.kind = QuotaKind::unlimited;
        return q;
    }
    // If usage was needed but did not arrive, the quota stays unknown.
    if (usageNeeded(subscription, semantics, now) && !usage) return q;
    // When semantics is 1, usage is always present here, because every case where it was not
    // needed returned above. Example: hard limit 20 and total_usage 766 give 20 - 7.66 = 12.34.
    const double left = semantics == 1 ? subscription.hardLimit - *usage / 100 : subscription.hardLimit;
    // The negated comparison also rejects NaN, so such a value, or one beyond kMaxQuota either
    // way, leaves the quota unknown.
    if (!(std::fabs(left) <= kMaxQuota)) return q;
    q.kind = QuotaKind::left;
    q.left = left;
    return q;
}

std::string expiryDay(const LocalTime& ended, const LocalTime& now) {
    std::string day = std::to_string(ended.month) + "月" + std::to_string(ended.day) + "日";
    // The year is shown only when it differs from the current one.
    return ended.year == now.year ? day : std::to_string(ended.year) + "年" + day;
}

KeyCheck checkKey(std::string_view apiBase, const KeyCheckTarget& target, std::chrono::milliseconds limit,
                  int semantics) {
    HttpClient client;
    client.perRequest = limit;
    client.followRedirects = false;  // a redirect must never carry the key elsewhere

    std::string base(apiBase);
    // Trailing slashes are stripped, so a base ending in "/" or "//" gives the same request path
    // as one without.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    HttpRequest request;
    request.url = base + "/v1/models";
    request.headers = {{"Authorization", "Bearer " + target.key}, {"User-Agent", kProgramUserAgent}};
    request.limit = kModelsBodyLimit;

    // One deadline for the key's every request: the billing answers take what the list left.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + limit;
    Result<HttpResponse> got = httpSend(client, deadline, request);
    // Only the model list's time is measured; the billing requests are not part of millis.
    const auto took = std::chrono::steady_clock::now() - start;

    KeyCheck c = judgeAnswer(got, target.defaultModel);
    c.family = target.family;
    c.millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (c.outcome == KeyCheckOutcome::usable) {
        // now is read once, so usageNeeded, quotaOf and the expiry day all agree on it.
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        // The billing requests reuse the same headers, body limit and deadline; only the url
        // changes.
        request.url = base + "/v1/dashboard/billing/subscription";
        Result<Subscription> subscription = readSubscription(httpSend(client, deadline, request));
        if (!subscription.err) {
            std::optional<double> usage;
            if (usageNeeded(subscription.value, semantics, now)) {
                // The dates are ignored by the relays but belong to the request's form:
                // the widest range it took, up to tomorrow.
                constexpr std::int64_t day = 86400;
                request.url = base + "/v1/dashboard/billing/usage?start_date=" + utcDay(now - 99 * day) +
                              "&end_date=" + utcDay(now + day);
                Result<double> used = readUsage(httpSend(client, deadline, request));
                // A failed usage answer leaves usage empty, which quotaOf turns into unknown.
                if (!used.err) usage = used.value;
            }
            c.quota = quotaOf(subscription.value, usage, semantics, now);
            // Only an expired quota gets its day text, formed from local times.
            if (c.quota.kind == QuotaKind::expired)
                c.quota.endedOn = expiryDay(localTimeAt(c.quota.endedAt), localTimeAt(now));
        }
    }
    // headers[0] is the Authorization header, so this wipes the request's copy of the key before
    // returning.
    wipe(request.headers[0].second);
    return c;
}

std::vector<KeyCheck> checkKeys(const std::vector<KeyCheckTarget>& targets, const KeyProbe& probe,
                                int parallel) {
    std::vector<KeyCheck> results(targets.size());
    std::atomic<std::size_t> next{0};
    // Workers claim indexes from the shared counter until they run past the end. Each target is
    // probed once, and each slot is written by only one thread.
    auto worker = [&] {
        for (std::size_t i = next++; i < targets.size(); i = next++)
            results[i] = probe(targets[i]);
    };
    // A parallel value below 1 counts as 1, and there are never more workers than targets. With 5
    // targets and parallel 2, one extra thread runs beside the calling thread.
    const std::size_t count = std::min(targets.size(), static_cast<std::size_t>(std::max(parallel, 1)));
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < count; ++i)
        workers.emplace_back(worker);
    // The calling thread works as well. With no targets, count is 0, no thread starts and the
    // worker returns at once.
    worker();
    for (std::thread& t : workers)
        t.join();
    return results;
}

}  // namespace kestrive
