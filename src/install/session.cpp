/*
 * Supplies the install flow's fixed pieces and its one network call: the two origins with the vip
 * one first, the launcher folder for an origin, an HTTP client with a per-request limit that
 * follows no redirects, and the ticket format check. installSession posts the key, platform and
 * route as JSON to the origin's session endpoint and wipes the body. It then hands the answer to
 * sessionTicket, which reads it strictly and accepts either a valid ticket (with a key) or
 * skipAuth true (without one).
 */
#include "install/install.h"

#include "kestrive/settings.h"
#include "platform/json.h"
#include "platform/json_decode.h"
#include "platform/text.h"

namespace kestrive {

std::vector<std::string> installerOrigins() {
    return {settings::kVipOrigin, settings::kTokyoOrigin};
}

std::string launcherFolder(std::string_view origin) {
    return launcherFolder(origin, settings::kVipOrigin);
}

std::string launcherFolder(std::string_view origin, std::string_view vipOrigin) {
    // Any origin other than the vip one maps to "tokyo".
    return origin == vipOrigin ? "vip" : "tokyo";
}

HttpClient newInstallClient() {
    HttpClient client;
    client.perRequest = kInstallRequestLimit;
    // With redirects not followed, the body holding the key is sent only to the origin asked.
    client.followRedirects = false;
    return client;
}

bool validTicket(std::string_view ticket) {
    // Tickets are 20 to 256 characters from A–Z, a–z, 0–9, '_' and '-'. None of these is a quote,
    // so a ticket stays inside the quotes markerFor puts around it.
    if (ticket.size() < 20 || ticket.size() > 256) return false;
    for (char c : ticket) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> sessionTicket(const HttpResponse& response, bool withKey) {
    Result<std::string> out;
    // Anything but a 200 within the body cap is refused before parsing.
    if (response.status != 200 || response.overLimit || response.body.size() > kInstallSessionBodyLimit) {
        out.err = Error::code("INSTALL_AUTH_RESPONSE");
        return out;
    }
    Result<JsonValue> parsed = parseJson(response.body);
    std::string ticket;
    bool skipAuth = false;
    // Unknown members are ignored. A null skipAuth counts as absent, and a skipAuth of any other
    // non-boolean type fails the whole decode.
    bool decoded = !parsed.err && decodeMembers(parsed.value, [&](std::string_view name, const JsonValue& v) {
        if (jsonNameEquals(name, "ticket")) return decodeText(v, ticket);
        if (jsonNameEquals(name, "skipAuth")) {
            if (v.isNull()) return true;
            if (v.type != JsonValue::Type::boolean) return false;
            skipAuth = v.boolean;
        }
        return true;
    });
    if (!decoded) {
        out.err = Error::code("INSTALL_AUTH_RESPONSE");
        return out;
    }
    // For example, {"skipAuth":true} with an empty key gives an empty ticket and no error, and
    // personalizeInstall then leaves the launcher unchanged.
    if (withKey ? !validTicket(ticket) : !skipAuth) {
        out.err = Error::code("INSTALL_AUTH_TICKET");
        return out;
    }
    // Without a key the ticket is not used, whatever the service sent.
    if (withKey) out.value = std::move(ticket);
    return out;
}

Result<std::string> installSession(std::chrono::steady_clock::time_point deadline, const HttpClient& client,
                                   const std::string& origin, const std::string& platform,
                                   const std::string& route, const std::string& key) {
    JsonValue body = JsonValue::makeObject();
    body.add("apiKey", JsonValue::makeString(key));
    body.add("platform", JsonValue::makeString(platform));
    body.add("route", JsonValue::makeString(route));

    HttpRequest request;
    request.method = "POST";
    request.url = origin + "/installer-api/session";
    request.headers = {{"Content-Type", "application/json"}, {"Origin", origin}};
    request.body = writeJson(body, {false, true});
    request.limit = kInstallSessionBodyLimit;
    Result<HttpResponse> response = httpSend(client, deadline, request);
    // The body holds the key, so it is wiped as soon as the request has been sent.
    wipe(request.body);
    if (response.err) {
        Result<std::string> out;
        out.err = Error::code("INSTALL_AUTH_NETWORK");
        return out;
    }
    // Only a missing response counts as a network error; the status and body are judged by
    // sessionTicket, and an empty key selects its skipAuth rule.
    return sessionTicket(response.value, !key.empty());
}

}  // namespace kestrive
