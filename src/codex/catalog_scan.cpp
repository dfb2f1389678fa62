#include "codex/catalog_scan.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/json.h"
#include "platform/text.h"

namespace kestrive {

namespace {

enum class Role { other, models, entry, text };

struct Scanner {
    std::string_view s;
    std::size_t i = 0;
    std::size_t depth = 0;
    CatalogScan out;
    bool shapeFault = false;

    bool fail(CatalogScan::Status st) {
        out.status = st;
        return false;
    }
    bool syntax() { return fail(CatalogScan::Status::syntax); }

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& v) {
        if (s.size() - i < 4) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex(s[i++]);
            if (h < 0) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        return true;
    }

    // Length of a well-formed UTF-8 sequence at i (RFC 3629), 0 if none.
    std::size_t utf8Length() const {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
        std::size_t left = s.size() - i;
        unsigned c = b(0);
        auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xc0) == 0x80; };
        if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
        if (c >= 0xe0 && c <= 0xef) {
            if (!cont(1) || !cont(2)) return 0;
            if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
            if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogates
            return 3;
        }
        if (c >= 0xf0 && c <= 0xf4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            if (c == 0xf0 && b(1) < 0x90) return 0;
            if (c == 0xf4 && b(1) >= 0x90) return 0;
            return 4;
        }
        return 0;
    }

    // Skips whole 8-byte words of plain ASCII text (no quote, backslash,
    // control character or byte of a UTF-8 sequence): the catalogues' long
    // instruction texts are nearly all such bytes. The byte loop after it
    // finds the exact place of whatever stopped it.
    void skipPlain() {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
        while (s.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            const std::uint64_t stop = (w & highs) | ((w - ones * 0x20) & ~w & highs) |
                                       hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\'));
            if (stop) return;
            i += 8;
        }
    }

    // A string at s[i] == '"'; its value is kept only when `keep` is given.
    bool string(std::string* keep) {
        ++i;
        for (;;) {
            std::size_t start = i;
            skipPlain();
            while (i < s.size()) {
                auto c = static_cast<unsigned char>(s[i]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++i;
            }
            if (keep) keep->append(s.substr(start, i - start));
            if (i >= s.size()) return false;
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                std::size_t n = utf8Length();
                if (!n) return false;
                if (keep) keep->append(s.substr(i, n));
                i += n;
                continue;
            }
            if (++i >= s.size()) return false;  // backslash
            char e = s[i++];
            const char* simple = "\"\\/bfnrt";
            const char* mapped = "\"\\/\b\f\n\r\t";
            if (e == 'u') {
                unsigned hi = 0, lo = 0;
                if (!hex4(hi)) return false;
                if (hi >= 0xdc00 && hi <= 0xdfff) return false;
                std::u16string units(1, static_cast<char16_t>(hi));
                if (hi >= 0xd800 && hi <= 0xdbff) {
                    if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
                    i += 2;
                    if (!hex4(lo) || lo < 0xdc00 || lo > 0xdfff) return false;
                    units.push_back(static_cast<char16_t>(lo));
                }
                if (keep) keep->append(fromUtf16(units));
                continue;
            }
            bool known = false;
            for (int k = 0; simple[k]; ++k) {
                if (e == simple[k]) {
                    if (keep) keep->push_back(mapped[k]);
                    known = true;
                }
            }
            if (!known) return false;
        }
    }

    bool digits() {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > start;
    }

    bool number() {
        std::size_t start = i;
        if (s[i] == '-') ++i;
        if (i >= s.size()) return false;
        if (s[i] == '0') {
            ++i;
        } else if (!digits()) {
            return false;
        }
        bool plain = true;
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (!digits()) return false;
            plain = false;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            if (!digits()) return false;
            plain = false;
        }
        // The JSON reader refuses numbers that do not fit a double.
        if (!plain || i - start > 18) {
            std::string token(s.substr(start, i - start));
            if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return false;
        }
        return true;
    }

    bool literal(std::string_view word) {
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }

    // One value; `role` says what the decoding rules expect of it.
    bool value(Role role, std::string* text) {
        space();
        if (i >= s.size()) return syntax();
        char c = s[i];
        if (c == '{') {
            if (role == Role::models || role == Role::text) shapeFault = true;
            if (role == Role::entry) out.slugs.emplace_back();
            return object(role == Role::entry);
        }
        if (c == '[') {
            if (role == Role::entry || role == Role::text) shapeFault = true;
            return array(role == Role::models);
        }
        if (c == 'n') {
            if (!literal("null")) return syntax();
            if (role == Role::models) out.slugs.clear();
            return true;
        }
        if (role != Role::other && role != Role::text) shapeFault = true;
        if (c == '"') {
            if (role != Role::text) text = nullptr;
            if (text) text->clear();
            return string(text) || syntax();
        }
        if (role == Role::text) shapeFault = true;
        if (c == 't') return literal("true") || syntax();
        if (c == 'f') return literal("false") || syntax();
        if (c == '-' || (c >= '0' && c <= '9')) return number() || syntax();
        return syntax();
    }

    bool object(bool isEntry) {
        if (++depth > kJsonMaxDepth) return fail(CatalogScan::Status::tooDeep);
        ++i;
        space();
        if (i < s.size() && s[i] == '}') {
            ++i;
            --depth;
            return true;
        }
        const bool isRoot = depth == 1;
        const std::size_t entryIndex = out.slugs.size() - (isEntry ? 1 : 0);
        std::string key;
        for (;;) {
            space();
            if (i >= s.size() || s[i] != '"') return syntax();
            key.clear();
            if (!string(&key)) return syntax();
            space();
            if (i >= s.size() || s[i++] != ':') return syntax();
            Role role = Role::other;
            std::string* text = nullptr;
            std::string ignored;
            if (isRoot && jsonNameEquals(key, "models")) {
                role = Role::models;
            } else if (isEntry && jsonNameEquals(key, "slug")) {
                role = Role::text;
                text = &out.slugs[entryIndex];
            } else if (isEntry && jsonNameEquals(key, "display_name")) {
                role = Role::text;
                text = &ignored;
            }
            if (!value(role, text)) return false;
            space();
            if (i >= s.size()) return syntax();
            if (s[i] == ',') {
                ++i;
                continue;
            }
            if (s[i] != '}') return syntax();
            ++i;
            --depth;
            return true;
        }
    }

    bool array(bool isModels) {
        if (++depth > kJsonMaxDepth) return fail(CatalogScan::Status::tooDeep);
        ++i;
        if (isModels) out.slugs.clear();  // a repeated "models" replaces the earlier one
        space();
        if (i < s.size() && s[i] == ']') {
            ++i;
            --depth;
            return true;
        }
        for (;;) {
            if (!value(isModels ? Role::entry : Role::other, nullptr)) return false;
            space();
            if (i >= s.size()) return syntax();
            if (s[i] == ',') {
                ++i;
                continue;
            }
            if (s[i] != ']') return syntax();
            ++i;
            --depth;
            return true;
        }
    }
};

}  // namespace

CatalogScan scanCatalog(std::string_view text) {
    Scanner sc;
    sc.s = text;
    sc.space();
    bool rootObject = sc.i < text.size() && text[sc.i] == '{';
    if (!sc.value(Role::other, nullptr)) return std::move(sc.out);
    sc.space();
    if (sc.i != text.size()) {
        sc.out.status = CatalogScan::Status::syntax;
        return std::move(sc.out);
    }
    sc.out.status = (!rootObject || sc.shapeFault) ? CatalogScan::Status::shape : CatalogScan::Status::ok;
    if (sc.out.status != CatalogScan::Status::ok) sc.out.slugs.clear();
    return std::move(sc.out);
}

}  // namespace kestrive
