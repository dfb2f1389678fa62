/*
 * Test client for a mock shop's control endpoints under vip: faults posts a JSON fault setup and
 * requests reads back what the shop recorded. Each call sends one HTTP request with a fresh
 * HttpClient and a ten-second deadline.
 */
#include "support/shop_client.h"

#include <chrono>

#include "platform/http.h"
#include "platform/json.h"

namespace kestrive::test {

namespace {

// Missing objects or members give an empty string, so absent headers become empty fields.
std::string member(const JsonValue* object, const char* name) {
    const JsonValue* value = object ? jsonMember(*object, name) : nullptr;
    return value ? value->text : std::string();
}

}  // namespace

Error ShopClient::faults(const std::string& json) const {
    HttpRequest request;
    request.method = "POST";
    request.url = vip + "/_shop/faults";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json;
    request.limit = 4096;
    Result<HttpResponse> r =
        httpSend(HttpClient{}, std::chrono::steady_clock::now() + std::chrono::seconds(10), request);
    // Transport errors pass through unchanged; any non-200 status becomes an error carrying the
    // response body.
    if (r.err) return r.err;
    return r.value.status == 200 ? Error() : Error::code("faults refused: " + r.value.body);
}

std::vector<ShopRequest> ShopClient::requests() const {
    HttpRequest request;
    request.url = vip + "/_shop/requests";
    request.limit = 1 << 20;
    std::vector<ShopRequest> out;
    Result<HttpResponse> r =
        httpSend(HttpClient{}, std::chrono::steady_clock::now() + std::chrono::seconds(10), request);
    // A failed request yields an empty list, not an error.
    if (r.err) return out;
    Result<JsonValue> list = parseJson(r.value.body);
    for (const JsonValue& item : list.value.items) {
        const JsonValue* headers = jsonMember(item, "headers");
        // Values follow the ShopRequest field order: origin, method and path from the item, then
        // four headers.
        out.push_back({member(&item, "origin"), member(&item, "method"), member(&item, "path"),
                       member(headers, "Origin"), member(headers, "Content-Type"),
                       member(headers, "User-Agent"), member(headers, "Cache-Control")});
    }
    return out;
}

}  // namespace kestrive::test
