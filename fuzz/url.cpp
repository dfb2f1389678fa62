// URLs and redirect targets on arbitrary bytes: the first line is the current
// URL, the rest a Location header value. Whatever the splitter accepts must
// print back to itself, and a followed redirect must land on a listed origin.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/http.h"
#include "platform/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t nl = input.find('\n');
    std::string current = input.substr(0, nl);
    std::string location = nl == std::string::npos ? "" : input.substr(nl + 1);

    kestrive::Result<kestrive::Url> base = kestrive::parseUrl(current);
    if (!base.err) {
        kestrive::Result<kestrive::Url> again = kestrive::parseUrl(kestrive::urlText(base.value));
        if (again.err || kestrive::urlText(again.value) != kestrive::urlText(base.value)) __builtin_trap();
        kestrive::Result<kestrive::Url> target = kestrive::resolveLocation(base.value, location);
        if (!target.err) {
            kestrive::Result<kestrive::Url> back = kestrive::parseUrl(kestrive::urlText(target.value));
            if (back.err || kestrive::urlText(back.value) != kestrive::urlText(target.value))
                __builtin_trap();
        }
    }

    kestrive::HttpClient client;
    client.followRedirects = true;
    client.maxRedirects = 5;
    client.redirectOrigins = {"https://vip.example", "http://127.0.0.1:18520"};
    kestrive::Result<std::string> next = kestrive::redirectAllowed(client, 0, current, location);
    if (!next.err) {
        kestrive::Result<kestrive::Url> u = kestrive::parseUrl(next.value);
        if (u.err) __builtin_trap();
        std::string origin = kestrive::urlOrigin(u.value);
        if (origin != "https://vip.example" && origin != "http://127.0.0.1:18520") __builtin_trap();
    }
    return 0;
}
