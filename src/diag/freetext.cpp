// Secrets in text: the saved keys in every form, the rules for the
// program's own texts and for free text (logs), and the bundle's last check.
#include <algorithm>
#include <cstring>

#include "diag/chars.h"
#include "diag/redact.h"
#include "keystore/state.h"
#include "platform/json.h"

namespace kestrive::diag {

namespace {

bool equalsFold(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != lower(word[i])) return false;
    return true;
}

// --- saved keys ------------------------------------------------------------------

// Past line breaks (with the indentation after them and a TOML line-ending
// backslash before them) at i; i itself when there are none.
std::size_t skipBreaks(std::string_view text, std::size_t i) {
    std::size_t j = i;
    if (j < text.size() && text[j] == '\\') {
        std::size_t k = j + 1;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
            ++k;
        if (k < text.size() && (text[k] == '\r' || text[k] == '\n')) j = k;
    }
    if (j >= text.size() || (text[j] != '\r' && text[j] != '\n')) return i;
    while (j < text.size() && (text[j] == '\r' || text[j] == '\n' || text[j] == ' ' || text[j] == '\t'))
        ++j;
    return j;
}

// The end of `needle` matched at `at`, line breaks allowed between its
// characters; npos when it does not match there.
std::size_t matchLoose(std::string_view text, std::size_t at, std::string_view needle) {
    std::size_t i = at;
    for (std::size_t j = 0; j < needle.size(); ++j) {
        if (j > 0) i = skipBreaks(text, i);
        if (i >= text.size() || text[i] != needle[j]) return std::string_view::npos;
        ++i;
    }
    return i;
}

struct Needle {
    std::string text;
    std::string mask;
};

// Each key as written and as JSON or TOML escape it, longest first, so that
// no key is masked only in part by a shorter one inside it.
std::vector<Needle> needles(const std::vector<std::string>& keys) {
    std::vector<Needle> out;
    for (const std::string& key : keys) {
        if (key.size() < 4) continue;
        out.push_back({key, keyMask(key)});
        std::string quoted = jsonQuote(key);
        std::string escaped = quoted.substr(1, quoted.size() - 2);
        if (escaped != key) out.push_back({escaped, keyMask(key)});
    }
    std::sort(out.begin(), out.end(),
              [](const Needle& a, const Needle& b) { return a.text.size() > b.text.size(); });
    return out;
}

std::string maskKeys(std::string_view text, const std::vector<Needle>& list) {
    if (list.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool hit = false;
        for (const Needle& n : list) {
            if (text[i] != n.text[0]) continue;
            std::size_t end = matchLoose(text, i, n.text);
            if (end == std::string_view::npos) continue;
            out += n.mask;
            i = end;
            hit = true;
            break;
        }
        if (!hit) out += text[i++];
    }
    return out;
}

// --- where runs of text end ----------------------------------------------------------

// White space, ASCII and CJK, by its length in bytes at i; 0 when none.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') return 1;
    for (std::string_view s : {"\xC2\xA0", "\xE3\x80\x80"})
        if (text.substr(i, s.size()) == s) return s.size();
    return 0;
}

// Quotes, brackets and list punctuation, ASCII and full-width: they end a
// run and stay in the copy.
std::size_t separatorAt(std::string_view text, std::size_t i) {
    if (std::strchr("\"'`,;()[]{}<>|", text[i]) && text[i] != '\0') return 1;
    for (std::string_view s :
         {"“", "”", "‘", "’", "「", "」", "（", "）", "，", "。", "；", "、", "：", "【", "】"})
        if (text.substr(i, s.size()) == s) return s.size();
    return 0;
}

std::size_t breakAt(std::string_view text, std::size_t i) {
    std::size_t n = spaceAt(text, i);
    return n ? n : separatorAt(text, i);
}

bool boundary(std::string_view text, std::size_t i) {
    return i >= text.size() || breakAt(text, i) || text[i] == '.' || text[i] == ':';
}

// --- what free text may keep -------------------------------------------------------------

// Written by the program updater (program-update.ps1), word for word.
constexpr std::string_view kUpdaterPhrases[] = {
    "Updater started.",
    "Parent process exited.",
    "Archive refused: ",
    "Replacement succeeded and the new process started.",
    "Could not write the result file: ",
    "Could not delete ",
    "Error after the new program started: ",
    "Error: ",
    "Old executable restored.",
    "Restoring the old executable failed: ",
    "FAILED:",
    "OK",
    "entry count",
    "entry name ",
    "repeated entry ",
    "link entry ",
    "entry ",
    "too large",
    "entries too large",
    "required entries missing",
    "entry inflates past its size",
    "entry shorter than its size",
    "empty executable",
};
constexpr std::string_view kUpdaterCodes[] = {
    "UPDATE_FAILED", "UPDATE_PATH",           "UPDATE_ARCHIVE",         "UPDATE_SIZE",
    "UPDATE_HASH",   "UPDATE_PARENT_TIMEOUT", "UPDATE_PROGRAM_ARCHIVE", "UPDATE_TARGET",
    "UPDATE_START",
};
constexpr std::string_view kVariables[] = {"%USERPROFILE%", "%LOCALAPPDATA%", "%APPDATA%", "%TEMP%",
                                           "%USERNAME%"};

std::size_t digitsAt(std::string_view text, std::size_t i, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (i + k >= text.size() || !isDigit(text[i + k])) return 0;
    return n;
}

// 2026-12-01T01:00:00.1234567Z, with a space for the T, seconds, fraction
// and offset optional.
std::size_t timeStampAt(std::string_view t, std::size_t i) {
    std::size_t j = i;
    auto take = [&](std::size_t digits, char after) {
        if (!digitsAt(t, j, digits)) return false;
        j += digits;
        if (after == 0) return true;
        if (j >= t.size() || t[j] != after) return false;
        ++j;
        return true;
    };
    if (!take(4, '-') || !take(2, '-') || !take(2, 0)) return 0;
    if (j >= t.size() || (t[j] != 'T' && t[j] != ' ')) return 0;
    ++j;
    if (!take(2, ':') || !take(2, 0)) return 0;
    if (j + 2 < t.size() && t[j] == ':' && digitsAt(t, j + 1, 2)) j += 3;
    if (j < t.size() && t[j] == '.' && j + 1 < t.size() && isDigit(t[j + 1])) {
        std::size_t k = j + 1;
        while (k < t.size() && isDigit(t[k]) && k - j <= 9)
            ++k;
        j = k;
    }
    if (j < t.size() && t[j] == 'Z') {
        ++j;
    } else if (j < t.size() && (t[j] == '+' || t[j] == '-') && digitsAt(t, j + 1, 2)) {
        std::size_t k = j + 3;
        if (k < t.size() && t[k] == ':') ++k;
        if (digitsAt(t, k, 2)) j = k + 2;
    }
    return boundary(t, j) ? j - i : 0;
}

bool pathSeparator(char c) {
    return c == '\\' || c == '/';
}

// Characters a path element holds: all but white space, separators and the
// characters Windows forbids in names.
bool elementChar(std::string_view text, std::size_t i) {
    char c = text[i];
    if (c == '(' || c == ')') return true;
    if (breakAt(text, i) || pathSeparator(c)) return false;
    return !std::strchr(":*?\"<>|", c) || c == '\0';
}

std::size_t elementEnd(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        if (elementChar(text, i)) {
            ++i;
            continue;
        }
        // "Program Files (x86)": spaces inside an element when its words go on to a separator.
        if (text[i] != ' ') break;
        std::size_t k = i;
        while (k < text.size() && (text[k] == ' ' || elementChar(text, k)))
            ++k;
        if (k >= text.size() || !pathSeparator(text[k]) || text[k - 1] == ' ') break;
        i = k;
    }
    return i;
}

std::size_t variableAt(std::string_view text, std::size_t i) {
    for (std::string_view v : kVariables)
        if (text.compare(i, v.size(), v) == 0) return v.size();
    return 0;
}

// A path that starts with a drive, a server or one of the variables that
// stand for the user's folders; each element kept when plain(), else hidden.
std::size_t pathAt(std::string_view text, std::size_t i, std::string& out) {
    std::size_t j = i;
    auto separatorLength = [&](std::size_t k) -> std::size_t {
        if (k >= text.size() || !pathSeparator(text[k])) return 0;
        return text.compare(k, 2, "\\\\") == 0 ? 2 : 1;
    };
    std::string shown;
    if (j + 2 < text.size() && isAlnum(text[j]) && !isDigit(text[j]) && text[j + 1] == ':' &&
        separatorLength(j + 2)) {
        j += 2 + separatorLength(j + 2);
    } else if (std::size_t v = variableAt(text, j)) {
        j += v;
        if (!separatorLength(j)) {
            out.append(text.substr(i, j - i));
            return j - i;
        }
        j += separatorLength(j);
    } else if (text.compare(j, 2, "\\\\") == 0) {
        j += text.compare(j, 4, "\\\\\\\\") == 0 ? 4 : 2;
        if (j >= text.size() || !elementChar(text, j)) return 0;
    } else {
        return 0;
    }
    shown.append(text.substr(i, j - i));
    while (j < text.size()) {
        std::size_t end = elementEnd(text, j);
        // A sentence's full stop after the last element is not part of it.
        std::size_t sep = separatorLength(end);
        std::size_t last = end;
        if (!sep)
            while (last > j && text[last - 1] == '.')
                --last;
        std::string_view element = text.substr(j, last - j);
        if (!element.empty())
            shown += (plain(element) || variableAt(element, 0) == element.size()) ? std::string(element)
                                                                                  : std::string(kHidden);
        if (!sep) {
            j = last;
            break;
        }
        shown.append(text.substr(end, sep));
        j = end + sep;
    }
    out += shown;
    return j - i;
}

// What may stand at i as it is (or, for a path, as `out` shows it); its
// length, 0 for nothing.
std::size_t safeAt(std::string_view text, std::size_t i, const std::vector<std::string>& masks,
                   std::string& out) {
    if (std::size_t n = timeStampAt(text, i)) {
        out.append(text.substr(i, n));
        return n;
    }
    // The longest phrase that stands here: "entry count" before "entry ".
    std::string_view phrase;
    for (std::string_view p : kUpdaterPhrases) {
        if (p.size() <= phrase.size() || text.compare(i, p.size(), p) != 0) continue;
        if (isAlnum(p.back()) && !boundary(text, i + p.size())) continue;
        phrase = p;
    }
    if (!phrase.empty()) {
        out.append(phrase);
        return phrase.size();
    }
    for (std::string_view c : kUpdaterCodes) {
        if (text.compare(i, c.size(), c) != 0 || !boundary(text, i + c.size())) continue;
        out.append(c);
        return c.size();
    }
    for (const std::string& m : masks) {
        if (text.compare(i, m.size(), m) != 0 || !boundary(text, i + m.size())) continue;
        out += m;
        return m.size();
    }
    return pathAt(text, i, out);
}

bool safeRun(std::string_view run) {
    bool word = false;
    for (char c : run)
        if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) word = true;
    if (!word) return true;  // punctuation alone: "->", "..."
    return run.size() <= 6 && std::all_of(run.begin(), run.end(), isDigit);
}

std::string keepSafe(std::string_view text, const std::vector<std::string>& masks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = breakAt(text, i)) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        if (std::size_t n = safeAt(text, i, masks, out)) {
            i += n;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !breakAt(text, j))
            ++j;
        // A sentence's punctuation after a word is not part of it.
        std::size_t k = j;
        while (k > i && std::strchr(".:!?", text[k - 1]))
            --k;
        std::string_view run = text.substr(i, k - i);
        if (k == i || safeRun(run))
            out.append(run);
        else
            out += kHidden;
        out.append(text.substr(k, j - k));
        i = j;
    }
    return out;
}

// --- the rules of the program's own texts ------------------------------------------------

// Ends a credential: white space, quotes, brackets and list punctuation.
bool valueEnd(std::string_view text, std::size_t i) {
    return breakAt(text, i) || text[i] == '&';
}

bool isLetter(char c) {
    return isAlnum(c) && !isDigit(c);
}

// "sk-" and more than five characters after it, whatever they are; after a
// digit, or after the "%3D" of URL-encoded text, as well.
std::string hideSkValues(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const bool escaped =
            i >= 3 && text[i - 3] == '%' && hexValue(text[i - 2]) >= 0 && hexValue(text[i - 1]) >= 0;
        if (equalsFold(text, i, "sk-") && (i == 0 || !isLetter(text[i - 1]) || escaped)) {
            std::size_t j = i + 3;
            while (j < text.size() && !valueEnd(text, j))
                ++j;
            if (j - i > 8) {
                out += kHidden;
                i = j;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// The credential after "Bearer ", keeping the scheme.
std::string hideBearer(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if ((i == 0 || !isAlnum(text[i - 1])) && equalsFold(text, i, "bearer")) {
            std::size_t j = i + 6, k = j;
            while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
                ++k;
            std::size_t v = k;
            while (v < text.size() && !valueEnd(text, v))
                ++v;
            if (k > j && v > k && text.substr(k, v - k) != kHidden) {
                out.append(text.substr(i, k - i));
                out += kHidden;
                i = v;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// --- the last check ------------------------------------------------------------------------

bool readHex(std::string_view s, std::size_t i, std::size_t n, unsigned& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        int d = hexValue(s[i + k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
}

void appendCodePoint(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One reading of every escape the copies' formats know.
std::string unescapeOnce(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned v = 0;
        if (s[i] == '%' && readHex(s, i + 1, 2, v)) {
            out += static_cast<char>(v);
            i += 3;
            continue;
        }
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i++];
            continue;
        }
        char c = s[i + 1];
        if (c == 'u' && readHex(s, i + 2, 4, v)) {
            i += 6;
            unsigned low = 0;
            if (v >= 0xD800 && v < 0xDC00 && s.substr(i, 2) == "\\u" && readHex(s, i + 2, 4, low) &&
                low >= 0xDC00 && low < 0xE000) {
                v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            }
            appendCodePoint(out, v);
        } else if (c == 'U' && readHex(s, i + 2, 8, v)) {
            appendCodePoint(out, v);
            i += 10;
        } else if (c == 'x' && readHex(s, i + 2, 2, v)) {
            out += static_cast<char>(v);
            i += 4;
        } else if (std::strchr("\"\\/'", c)) {
            out += c;
            i += 2;
        } else if (std::strchr("nrtbf", c)) {
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : ' ';
            i += 2;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// The text with nothing between the characters of a key that could have
// split it: zero bytes, and a line break with the indentation, time stamp or
// TOML backslash around it.
std::string joined(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '\0') {
            ++i;
        } else if (c == '\r' || c == '\n') {
            while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\\'))
                out.pop_back();
            while (i < s.size() && (s[i] == '\r' || s[i] == '\n' || s[i] == ' ' || s[i] == '\t'))
                ++i;
            if (std::size_t n = timeStampAt(s, i)) {
                i += n;
                while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
                    ++i;
            }
        } else {
            out += s[i++];
        }
    }
    return out;
}

}  // namespace

std::string scrubSecrets(std::string_view text, const std::vector<std::string>& keys) {
    return hideBearer(hideSkValues(maskKeys(text, needles(keys))));
}

namespace {

// What is kept piece by piece can still read as a key to the last check (a
// name split by an escaped line break inside a path, say): such lines are
// hidden, alone or with the line they join, and the whole text if that is
// not enough.
std::string hideFlaggedLines(std::string text, const std::vector<std::string>& keys) {
    if (!holdsKey(text, keys)) return text;
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    auto hide = [](std::string& line) {
        line = std::string(kHidden) + (!line.empty() && line.back() == '\r' ? "\r" : "");
    };
    auto join = [&] {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            out += (i ? "\n" : "") + lines[i];
        return out;
    };
    for (std::string& line : lines)
        if (holdsKey(line, keys)) hide(line);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (holdsKey(lines[i] + "\n" + lines[i + 1], keys)) {
            hide(lines[i]);
            hide(lines[i + 1]);
        }
    std::string out = join();
    return holdsKey(out, keys) ? std::string(kHidden) : out;
}

}  // namespace

std::string freeTextCopy(std::string_view text, const std::vector<std::string>& keys,
                         const UserPaths& paths) {
    std::vector<std::string> masks;
    for (const std::string& key : keys)
        if (key.size() >= 4) masks.push_back(keyMask(key));
    return hideFlaggedLines(keepSafe(replaceUserPaths(maskKeys(text, needles(keys)), paths), masks), keys);
}

bool holdsKey(std::string_view text, const std::vector<std::string>& keys) {
    // Every stage of the reading is searched: a key may itself hold what
    // looks like an escape.
    std::vector<std::string> stages = {std::string(text)};
    for (int round = 0; round < 8; ++round) {
        std::string next = unescapeOnce(stages.back());
        if (next == stages.back()) break;
        stages.push_back(std::move(next));
    }
    for (const std::string& stage : stages) {
        const std::string s = joined(stage);
        for (const std::string& key : keys)
            if (key.size() >= 4 && s.find(key) != std::string::npos) return true;
    }
    return false;
}

}  // namespace kestrive::diag
