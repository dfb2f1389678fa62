// The user's folders and name in the bundle's texts, in every form a path
// takes there, replaced by the variables that stand for them.
#include <algorithm>

#include "diag/chars.h"
#include "diag/redact.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/system.h"

namespace kestrive::diag {

namespace {

bool nameChar(char c) {
    return isAlnum(c) || c == '.' || c == '-' || c == '_' || c == '~' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool separator(char c) {
    return c == '\\' || c == '/';
}

// The byte a %XX (or a %25XX, encoded twice) at i stands for, and its length.
std::size_t encodedAt(std::string_view text, std::size_t i, char& byte) {
    if (i >= text.size() || text[i] != '%') return 0;
    std::size_t at = i + 1;
    if (text.compare(at, 2, "25") == 0 && at + 4 <= text.size() && hexValue(text[at + 2]) >= 0 &&
        hexValue(text[at + 3]) >= 0)
        at += 2;
    if (at + 2 > text.size() || hexValue(text[at]) < 0 || hexValue(text[at + 1]) < 0) return 0;
    byte = static_cast<char>(hexValue(text[at]) * 16 + hexValue(text[at + 1]));
    return at + 2 - i;
}

// A path separator at i in any form: "\", "/", "\\" of JSON and TOML, or URL-encoded.
std::size_t separatorAt(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    if (text.compare(i, 2, "\\\\") == 0) return 2;
    if (separator(text[i])) return 1;
    char byte = 0;
    std::size_t n = encodedAt(text, i, byte);
    return n && separator(byte) ? n : 0;
}

// The end of `form` matched at i, letters without regard to case, any
// character also URL-encoded, a space also as "+", separators in any form;
// npos when it does not match there.
std::size_t matchPath(std::string_view text, std::size_t i, std::string_view form) {
    std::size_t j = i;
    for (std::size_t k = 0; k < form.size();) {
        if (separator(form[k])) {
            while (k < form.size() && separator(form[k]))
                ++k;
            std::size_t n = separatorAt(text, j);
            if (!n) return std::string_view::npos;
            j += n;
            continue;
        }
        char byte = 0;
        if (j < text.size() && lower(text[j]) == lower(form[k])) {
            ++j;
        } else if (std::size_t n = encodedAt(text, j, byte); n && lower(byte) == lower(form[k])) {
            j += n;
        } else if (form[k] == ' ' && j < text.size() && text[j] == '+') {
            ++j;
        } else {
            return std::string_view::npos;
        }
        ++k;
    }
    return j;
}

// Whether a name goes on at i: the folder matched only the start of one.
bool continues(std::string_view text, std::size_t i) {
    char byte = 0;
    if (encodedAt(text, i, byte) > 0) return nameChar(byte) && !separator(byte);
    return i < text.size() && nameChar(text[i]);
}

std::string replaceFolder(std::string_view text, std::string_view folder, std::string_view variable) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = matchPath(text, i, folder);
        if (end != std::string_view::npos && !continues(text, end)) {
            out += variable;
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool afterSeparator(std::string_view text, std::size_t i) {
    if (i > 0 && separator(text[i - 1])) return true;
    char byte = 0;
    for (std::size_t back : {3, 5})
        if (i >= back && encodedAt(text, i - back, byte) == back && separator(byte)) return true;
    return false;
}

std::string replaceName(std::string_view text, std::string_view name) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = afterSeparator(text, i) ? matchPath(text, i, name) : std::string_view::npos;
        if (end != std::string_view::npos && !continues(text, end)) {
            out += "%USERNAME%";
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

UserPaths userPathsFromEnvironment() {
    UserPaths paths;
#ifdef _WIN32
    const char* profile = "USERPROFILE";
#else
    const char* profile = "HOME";
#endif
    const std::pair<const char*, const char*> variables[] = {
        {"TEMP", "%TEMP%"},
        {"LOCALAPPDATA", "%LOCALAPPDATA%"},
        {"APPDATA", "%APPDATA%"},
        {profile, "%USERPROFILE%"},
    };
    for (const auto& [name, shown] : variables) {
        std::string folder = getEnv(name);
        while (folder.size() > 1 && separator(folder.back()))
            folder.pop_back();
        if (folder.size() <= 3) continue;
        paths.folders.emplace_back(folder, shown);
        // The 8.3 form, as old programs and some installers write it.
        std::string shortForm = shortPathName(folder);
        while (shortForm.size() > 1 && separator(shortForm.back()))
            shortForm.pop_back();
        if (shortForm.size() > 3 && shortForm != folder) paths.folders.emplace_back(shortForm, shown);
    }
    std::sort(paths.folders.begin(), paths.folders.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    const std::string home = getEnv(profile);
    for (std::string name :
         {getEnv("USERNAME"), getEnv("USER"), baseName(home), baseName(shortPathName(home))})
        if (!name.empty() && std::find(paths.names.begin(), paths.names.end(), name) == paths.names.end())
            paths.names.push_back(name);
    return paths;
}

std::string replaceUserPaths(std::string_view text, const UserPaths& paths) {
    std::string out(text);
    for (const auto& [folder, variable] : paths.folders)
        out = replaceFolder(out, folder, variable);
    for (const std::string& name : paths.names)
        out = replaceName(out, name);
    return out;
}

}  // namespace kestrive::diag
