// The connection check's reading of a relay's model list on arbitrary bytes:
// a list is accepted only when it is JSON at all, never with an empty name,
// and the judged answer counts exactly the names that were read.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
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
    return 0;
}
