#include "keycheck/keycheck.h"

#include <algorithm>
#include <atomic>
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
        if (item.isObject())
            for (const JsonMember& m : item.members)
                if (m.first == "id") {
                    id = &m.second;
                    ++ids;
                }
        if (ids != 1 || !id->isString() || id->text.empty()) {
            out.err = bad;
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
        const bool late = got.err.is("HTTP_TIMEOUT") || got.err.is("HTTP_BODY: HTTP_TIMEOUT");
        c.outcome = late ? KeyCheckOutcome::timeout : KeyCheckOutcome::network;
        return c;
    }
    const HttpResponse& r = got.value;
    c.status = r.status;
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
            if (std::find(ids.value.begin(), ids.value.end(), defaultModel) == ids.value.end())
                c.missingDefault = std::string(defaultModel);
        }
    }
    return c;
}

KeyCheck checkKey(std::string_view apiBase, const KeyCheckTarget& target, std::chrono::milliseconds limit) {
    HttpClient client;
    client.perRequest = limit;
    client.followRedirects = false;  // a redirect must never carry the key elsewhere

    std::string base(apiBase);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    HttpRequest request;
    request.url = base + "/v1/models";
    request.headers = {{"Authorization", "Bearer " + target.key}, {"User-Agent", kProgramUserAgent}};
    request.limit = kModelsBodyLimit;

    const auto start = std::chrono::steady_clock::now();
    Result<HttpResponse> got = httpSend(client, start + limit, request);
    const auto took = std::chrono::steady_clock::now() - start;
    wipe(request.headers[0].second);

    KeyCheck c = judgeAnswer(got, target.defaultModel);
    c.family = target.family;
    c.millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    return c;
}

std::vector<KeyCheck> checkKeys(const std::vector<KeyCheckTarget>& targets, const KeyProbe& probe,
                                int parallel) {
    std::vector<KeyCheck> results(targets.size());
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < targets.size(); i = next++)
            results[i] = probe(targets[i]);
    };
    const std::size_t count = std::min(targets.size(), static_cast<std::size_t>(std::max(parallel, 1)));
    std::vector<std::thread> workers;
    for (std::size_t i = 1; i < count; ++i)
        workers.emplace_back(worker);
    worker();
    for (std::thread& t : workers)
        t.join();
    return results;
}

}  // namespace kestrive
