#include "platform/toml_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace kestrive {
namespace {

void quote(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", u);
            out += escaped;
        } else {
            out.push_back(c);  // the parser has already checked the UTF-8
        }
    }
    out.push_back('"');
}

void key(std::string& out, std::string_view name) {
    bool bare = !name.empty();
    for (char c : name)
        bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-');
    if (bare)
        out += name;
    else
        quote(out, name);
}

void number(std::string& out, double d) {
    if (std::isnan(d)) {
        out += std::signbit(d) ? "-nan" : "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    out += digits;
    // "1" is an integer in TOML.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void twoDigits(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void date(std::string& out, const toml::date& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04u-", static_cast<unsigned>(d.year));
    out += buf;
    twoDigits(out, d.month);
    out.push_back('-');
    twoDigits(out, d.day);
}

void time(std::string& out, const toml::time& t) {
    twoDigits(out, t.hour);
    out.push_back(':');
    twoDigits(out, t.minute);
    out.push_back(':');
    twoDigits(out, t.second);
    if (t.nanosecond) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(t.nanosecond));
        out += buf;
    }
}

void inlineValue(std::string& out, const toml::node& node);

void inlineTable(std::string& out, const toml::table& table) {
    out += "{ ";
    bool first = true;
    for (const auto& [name, value] : table) {
        if (!first) out += ", ";
        first = false;
        key(out, name.str());
        out += " = ";
        inlineValue(out, value);
    }
    out += first ? "}" : " }";
}

void inlineValue(std::string& out, const toml::node& node) {
    node.visit([&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, toml::table>) {
            inlineTable(out, v);
        } else if constexpr (std::is_same_v<T, toml::array>) {
            out.push_back('[');
            for (std::size_t i = 0; i < v.size(); ++i) {
                out += i ? ", " : " ";
                inlineValue(out, v[i]);
            }
            out += v.empty() ? "]" : " ]";
        } else if constexpr (std::is_same_v<T, toml::value<std::string>>) {
            quote(out, v.get());
        } else if constexpr (std::is_same_v<T, toml::value<std::int64_t>>) {
            out += std::to_string(v.get());
        } else if constexpr (std::is_same_v<T, toml::value<double>>) {
            number(out, v.get());
        } else if constexpr (std::is_same_v<T, toml::value<bool>>) {
            out += v.get() ? "true" : "false";
        } else if constexpr (std::is_same_v<T, toml::value<toml::date>>) {
            date(out, v.get());
        } else if constexpr (std::is_same_v<T, toml::value<toml::time>>) {
            time(out, v.get());
        } else if constexpr (std::is_same_v<T, toml::value<toml::date_time>>) {
            const toml::date_time& dt = v.get();
            date(out, dt.date);
            out.push_back('T');
            time(out, dt.time);
            if (dt.offset) {
                int minutes = dt.offset->minutes;
                if (minutes == 0) {
                    out.push_back('Z');
                } else {
                    out.push_back(minutes < 0 ? '-' : '+');
                    minutes = std::abs(minutes);
                    twoDigits(out, static_cast<unsigned>(minutes / 60));
                    out.push_back(':');
                    twoDigits(out, static_cast<unsigned>(minutes % 60));
                }
            }
        }
    });
}

// The body of a table at `path`: its values, then its sections.
void section(std::string& out, const toml::table& table, const std::string& path) {
    for (const auto& [name, value] : table) {
        if (tomlSection(value)) continue;
        key(out, name.str());
        out += " = ";
        inlineValue(out, value);
        out.push_back('\n');
    }
    for (const auto& [name, value] : table) {
        if (!tomlSection(value)) continue;
        std::string child = path;
        if (!child.empty()) child.push_back('.');
        key(child, name.str());
        if (const toml::table* sub = value.as_table()) {
            // A table of tables alone needs no header of its own.
            bool onlySections = !sub->empty();
            for (const auto& [n, v] : *sub)
                onlySections = onlySections && tomlSection(v);
            if (!onlySections) out += "\n[" + child + "]\n";
            section(out, *sub, child);
        } else {
            for (const toml::node& element : *value.as_array()) {
                out += "\n[[" + child + "]]\n";
                section(out, *element.as_table(), child);
            }
        }
    }
}

}  // namespace

bool tomlSection(const toml::node& node) {
    if (const toml::table* t = node.as_table()) return !t->is_inline();
    const toml::array* a = node.as_array();
    return a && a->is_array_of_tables() && !(*a)[0].as_table()->is_inline();
}

std::string writeToml(const toml::table& table) {
    std::string out;
    section(out, table, "");
    out.erase(0, out.find_first_not_of('\n'));
    return out;
}

}  // namespace kestrive
