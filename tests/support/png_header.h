// A PNG that is only its signature and a header chunk claiming w × h: enough
// for the size checks in front of a decoder, nothing to decode.
#pragma once

#include <cstdint>
#include <string>

namespace kestrive::test {

inline std::string pngHeaderOnly(std::uint32_t w, std::uint32_t h) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            s.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    put32(13);
    s += "IHDR";
    put32(w);
    put32(h);
    s += std::string("\x08\x06\x00\x00\x00", 5);
    put32(0);  // no decoder gets as far as the checksum
    return s;
}

}  // namespace kestrive::test
