// ASCII character classes the redaction shares; bytes of other scripts are
// never letters or digits here.
#pragma once

namespace kestrive::diag {

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

inline bool isAlnum(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of a hexadecimal digit; -1 for any other character.
inline int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace kestrive::diag
