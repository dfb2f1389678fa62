// What the diagnostic bundle may show of a customer's files. Configuration
// copies keep their shape but hide every string and every name except a short
// list of members known to hold no secret; free text (logs) keeps only what
// it can tell is safe; and every text loses the saved keys and the user's
// name, whatever form they were written in. Nothing here tries to recognise a
// secret by its shape: what is not known to be safe goes.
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
// Names (keys, table names) are shown only when the document's own schema
// uses them; the customer's own become kHidden, numbered when a table holds
// more than one.
Redacted redactToml(std::string_view text, const std::vector<std::string>& keys);
// A JSON file rewritten from its parsed tree (document order, two-space indent)
// on the same rules.
Redacted redactJson(std::string_view text, Document document, const std::vector<std::string>& keys);
// auth.json as the paths of its members and the type of each value, one a
// line; names auth.json does not use by itself are hidden.
Redacted memberList(std::string_view text);

// The scheme, host and path of a URL, without user info (whatever its
// password holds: everything up to the last "@" goes), query or fragment;
// empty when the text is not a URL or what is left is not plain().
std::string sanitizedUrl(std::string_view text);

// Whether a value of an allow-listed member looks like what such members
// hold (a model's name, an id, a host): at most 100 bytes, no control
// character or escape, and no run of letters and digits that could be a
// credential (letters and digits mixed over six, digits over eight, letters
// over 32); an id of the 8-4-4-4-12 form is plain.
bool plain(std::string_view value);

// Every saved key (also split across lines, or JSON-escaped) becomes its mask;
// "sk-" values longer than eight characters and bearer tokens become kHidden.
// For the structured copies and the program's own texts.
std::string scrubSecrets(std::string_view text, const std::vector<std::string>& keys);

struct UserPaths;
// A log or result file as the bundle shows it: saved keys masked, the user's
// folders replaced, then everything hidden but time stamps, the updater's own
// fixed messages and error codes, paths (each element plain()), numbers of at
// most six digits, the masks and punctuation. Every other run of characters
// between spaces, quotes and brackets becomes kHidden, whole.
std::string freeTextCopy(std::string_view text, const std::vector<std::string>& keys, const UserPaths& paths);

// Whether a saved key of four or more bytes is still in the text once every
// escape is read (JSON and TOML \ escapes, \u and \U, URL %XX, repeatedly)
// and line breaks are joined with the indentation, time stamp or TOML
// backslash around them. The bundle refuses an entry for which it is true.
bool holdsKey(std::string_view text, const std::vector<std::string>& keys);

// The user's folders and names, and what stands for them in the bundle.
struct UserPaths {
    std::vector<std::pair<std::string, std::string>> folders;  // folder -> "%LOCALAPPDATA%", longest first
    std::vector<std::string> names;                            // user names, shown as "%USERNAME%"
};
// LOCALAPPDATA, APPDATA, TEMP, USERPROFILE (HOME natively) and the user name,
// each folder also in its 8.3 short form where the file system has one.
UserPaths userPathsFromEnvironment();
// Replaces each folder, in every form a path takes in these files (back
// slashes, forward slashes, back slashes doubled by JSON or TOML escaping,
// URL-encoded characters and separators), by its variable, then a user name
// left standing as a path element by "%USERNAME%". Letters are compared
// without regard to case.
std::string replaceUserPaths(std::string_view text, const UserPaths& paths);

}  // namespace kestrive::diag
