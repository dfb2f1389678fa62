// What the diagnostic bundle may show of a customer's files. Configuration
// copies keep their shape but hide every string except a short list of
// members known to hold no secret; free text (logs) loses whatever looks like
// a credential; and every text loses the saved keys and the user's name,
// whatever form they were written in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace kestrive::diag {

inline constexpr char kHidden[] = "<已隐藏>";

// A file's text as UTF-8: a UTF-8 or UTF-16 byte-order mark is honoured, a
// text of UTF-16 without one is recognised by its zero bytes, and bytes that
// are not UTF-8 become U+FFFD. `encoding` names what was found.
struct DecodedText {
    std::string text;
    std::string encoding;  // "UTF-8", "UTF-8 BOM", "UTF-16LE", "UTF-16BE"
};
DecodedText decodeFileText(std::string_view bytes);

// Which allow-list a configuration copy is read against.
enum class Document { codexConfig, claudeSettings, claudeDesktop };

// A redacted copy, or the reason there is none ("TOML_SYNTAX: line 3",
// "JSON_SYNTAX"); the reason never quotes the file.
struct Redacted {
    std::string text;
    Error err;
};
// config.toml rewritten from its parsed table: comments dropped, every string
// hidden unless allow-listed; a string equal to a saved key shows its mask.
Redacted redactToml(std::string_view text, const std::vector<std::string>& keys);
// A JSON file rewritten from its parsed tree (document order, two-space indent)
// on the same rules.
Redacted redactJson(std::string_view text, Document document, const std::vector<std::string>& keys);
// auth.json as the paths of its members and the type of each value, one a line.
Redacted memberList(std::string_view text);

// The scheme, host and path of a URL, without user info, query or fragment;
// empty when the text is not a URL.
std::string sanitizedUrl(std::string_view text);

// Every saved key (also split across lines, or JSON-escaped) becomes its mask;
// "sk-" values longer than eight characters and bearer tokens become kHidden;
// with `freeText`, so do the values after words such as "token=" or "ticket:".
std::string scrubSecrets(std::string_view text, const std::vector<std::string>& keys, bool freeText);
// Whether a saved key of four or more bytes is still in the text.
bool holdsKey(std::string_view text, const std::vector<std::string>& keys);

// The user's folders and names, and what stands for them in the bundle.
struct UserPaths {
    std::vector<std::pair<std::string, std::string>> folders;  // folder -> "%LOCALAPPDATA%", longest first
    std::vector<std::string> names;                            // user names, shown as "%USERNAME%"
};
// LOCALAPPDATA, APPDATA, TEMP, USERPROFILE (HOME natively) and the user name.
UserPaths userPathsFromEnvironment();
// Replaces each folder, in every form a path takes in these files (back
// slashes, forward slashes, back slashes doubled by JSON or TOML escaping),
// by its variable, then a user name left standing as a path element by
// "%USERNAME%". Letters are compared without regard to case.
std::string replaceUserPaths(std::string_view text, const UserPaths& paths);

}  // namespace kestrive::diag
