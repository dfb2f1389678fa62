// The corpus of secret shapes (secret_shapes.tsv): every shape, in every
// encoding, planted in every file the bundle reads and in every place such a
// file may hold it; a real bundle is made and unzipped, and every entry is
// searched for the secret after this test's own decoding of escapes. Nothing
// here uses the bundle's own detectors or decoders.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "diag/bundle.h"
#include "diag/bundle_profile.h"
#include "platform/zip.h"
#include "support/tempdir.h"

namespace kestrive::diag {
namespace {

using test::writeFile;
using test_profile::mkdirs;

// The user name planted into every path. The search looks for it in decoded text as well.
const std::string kUser = "zhangwei88";
// The short form of the profile folder. KESTRIVE_SHORT_PATHS ties it to home, and it must not
// appear either.
const std::string kShortProfile = "ZHANGW~1";
// The default credential always holds this key, so the row under test sits in the "claude"
// credential or in the time, family and model fields.
const std::string kOtherKey = "sk-fendral-default-Rt5Yh8Jk2Lm4Np6Q";
// Starts the second half of a split value, as a wrapped log line would. The breaks pattern in
// searchable strips it again.
const char kStamp[] = "2026-12-01T01:00:03.0000000Z ";
// The text of a withheld entry. The test counts it as a failure, since the rules were to hide the
// key before that last check.
const char kNotice[] = "此文件未能确认不含密钥，内容已省略。\n";

// secret is what the search looks for. It is the text itself unless the row names a part of it.
// saved puts the text in the stored credential as well.
struct Shape {
    std::string name, text, secret;
    bool saved = false;
};

// Rows are tab-separated. Blank lines and '#' lines are skipped, and resize(4) gives short rows
// empty cells. A missing file yields no rows, which the ASSERT_GE in the test reports.
std::vector<Shape> shapes() {
    std::ifstream in(std::string(KESTRIVE_SOURCE_DIR) + "/tests/diag/secret_shapes.tsv");
    std::vector<Shape> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');)
            cells.push_back(cell);
        cells.resize(4);
        out.push_back({cells[0], cells[1], cells[2].empty() ? cells[1] : cells[2], cells[3] == "saved"});
    }
    return out;
}

enum class Form { plain, unicode, url, split, utf16 };
struct FormName {
    Form form;
    const char* name;
};
// The order follows the Form enum, which caseName relies on.
const FormName kForms[] = {{Form::plain, "plain"},
                           {Form::unicode, "\\u escapes"},
                           {Form::url, "URL-encoded"},
                           {Form::split, "split across lines"},
                           {Form::utf16, "UTF-16 file"}};
// Lets gtest print the form's readable name in failure messages.
void PrintTo(const FormName& f, std::ostream* out) {
    *out << f.name;
}

// --- encodings, written for this test -----------------------------------------

std::vector<unsigned> codePoints(const std::string& s) {
    std::vector<unsigned> out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte sets the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
        // else four. Continuation bytes are not checked, so the input must be valid UTF-8.
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The mask 0x3F>>(n-1) keeps 5, 4 or 3 lead bits. For "é" (C3 A9): 0x03<<6 | 0x29 = 0xE9.
        unsigned cp = n == 1 ? c : c & (0x3F >> (n - 1));
        for (int k = 1; k < n; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

std::string allUnicode(const std::string& s) {
    std::string out;
    for (unsigned cp : codePoints(s)) {
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out += "\\u" + hex4(0xD800 + (cp >> 10)) + "\\u" + hex4(0xDC00 + (cp & 0x3FF));
        } else {
            out += "\\u" + hex4(cp);
        }
    }
    return out;
}

// What JSON and TOML basic strings escape in the ordinary way.
std::string escaped(const std::string& s, bool json) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '/' && json) {
            out += "\\/";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Only ASCII letters and digits stay. Each other byte, '-' and every UTF-8 byte included, becomes
// uppercase %XX: "a-b" gives "a%2Db".
std::string percent(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += static_cast<char>(c);
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// For an odd length the second half is the longer: 7 characters split 3 and 4.
std::string firstHalf(const std::string& s) {
    return s.substr(0, s.size() / 2);
}
std::string secondHalf(const std::string& s) {
    return s.substr(s.size() / 2);
}

// The text as the file's reader gets it back.
std::string raw(Form form, const std::string& text) {
    // The unicode and utf16 forms leave the text unchanged here; their encoding happens later.
    if (form == Form::url) return percent(text);
    if (form == Form::split) return firstHalf(text) + "\r\n" + kStamp + secondHalf(text);
    return text;
}

// As free text writes it: the unicode form spells every character as \u.
std::string logText(Form form, const std::string& text) {
    // A split value in free text is the raw split, a line break and a stamp in the middle.
    return form == Form::unicode ? allUnicode(text) : raw(form, text);
}

std::string jsonString(Form form, const std::string& value) {
    return "\"" + (form == Form::unicode ? allUnicode(value) : escaped(value, true)) + "\"";
}

std::string tomlString(Form form, const std::string& value) {
    return "\"" + (form == Form::unicode ? allUnicode(value) : escaped(value, false)) + "\"";
}

// A TOML value in the form: split, it runs over two lines joined by a
// line-ending backslash, so the value read back is the text whole.
std::string tomlValue(Form form, const std::string& text) {
    // A multi-line basic string. The backslash at line end drops the newline and the indentation,
    // so the value read back is the whole text.
    if (form == Form::split)
        return "\"\"\"" + escaped(firstHalf(text), false) + "\\\n    " + escaped(secondHalf(text), false) +
               "\"\"\"";
    return tomlString(form, raw(form, text));
}

// The value appears as the password, as a query value and as the fragment.
std::string urlWith(const std::string& v) {
    return "https://alice:" + v + "@relay.example/v1?k=" + v + "#" + v;
}

// Only the utf16 form is re-encoded: a FF FE BOM, then each UTF-16 unit low byte first, with
// surrogate pairs above 0xFFFF.
std::string fileBytes(Form form, const std::string& text) {
    if (form != Form::utf16) return text;
    std::string out = "\xFF\xFE";
    for (unsigned cp : codePoints(text)) {
        auto unit = [&out](unsigned u) {
            out += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        };
        if (cp > 0xFFFF) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// --- the planting ----------------------------------------------------------

void plant(const test_profile::Profile& p, Form form, const std::string& text) {
    // v is the value as read back, t its TOML value, j its JSON string, and tn its TOML string
    // used as a key or table name.
    const std::string v = raw(form, text);
    const std::string t = tomlValue(form, text), j = jsonString(form, v);
    const std::string tn = tomlString(form, v);  // as a name
    const std::string shortHome = p.root.path + "/Users/" + kShortProfile;
    // A single-quoted TOML string has no escapes, so it is used only when the text has no
    // apostrophe. Otherwise t stands in.
    const std::string literal = text.find('\'') == std::string::npos ? "'" + text + "'" : t;
    // A comment cannot continue onto a second line, so the split form writes the comment plain.
    // The value then also fills a key, a literal, an array, an inline table, the URL, the bearer
    // token, a table name, a command and args, and an env key and value.
    writeFile(
        p.home + "/.codex/config.toml",
        fileBytes(form, "# " + logText(form == Form::split ? Form::plain : form, text) +
                            "\nmodel = \"gpt-5.5\"\nmodel_provider = \"Open\"\n"
                            "model_catalog_json = \"" +
                            shortHome + "/.codex/codex-models.json\"\nnote = " + t + "\n" + tn +
                            " = 1\nliteral = " + literal + "\nlist = [\"x\", " + t + "]\ninline = { " + tn +
                            " = " + t + " }\n[model_providers.Open]\nname = \"Open\"\nbase_url = " +
                            tomlString(form, urlWith(v)) + "\nexperimental_bearer_token = " + t +
                            "\n[mcp_servers." + tn + "]\ncommand = " + t + "\nargs = [\"--token\", " + t +
                            "]\n[mcp_servers.own.env]\n" + tn + " = " + t + "\n"));
    // The value is both a value and a key at two depths.
    writeFile(p.home + "/.codex/auth.json",
              fileBytes(form, "{\"OPENAI_API_KEY\":" + j + "," + j + ":{" + j + ":" + j + "}}"));
    // The base URL, the token, a free env value, an env key, the hook command and a top-level key
    // all hold it.
    writeFile(p.home + "/.claude/settings.json",
              fileBytes(form, "{\"model\":\"claude-opus-4\",\"env\":{\"ANTHROPIC_BASE_URL\":" +
                                  jsonString(form, urlWith(v)) + ",\"ANTHROPIC_AUTH_TOKEN\":" + j +
                                  ",\"OWN\":" + j + "," + j +
                                  ":\"1\"},\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":"
                                  "\"command\",\"command\":" +
                                  j + "}]}]}," + j + ":{" + j + ":[" + j + "]}}"));
    const std::string desktop = p.local + "/Claude-3p/";
    // The value names an MCP server, its command and its env, and fills a free top-level pair.
    writeFile(desktop + "claude_desktop_config.json",
              fileBytes(form, "{\"deploymentMode\":\"3p\",\"mcpServers\":{" + j + ":{\"command\":" + j +
                                  ",\"env\":{" + j + ":" + j + "}}}," + j + ":" + j + "}"));
    writeFile(desktop + "configLibrary/_meta.json",
              fileBytes(form,
                        "{\"appliedId\":\"11111111-2222-4333-8444-555555555555\",\"entries\":[{\"id\":"
                        "\"11111111-2222-4333-8444-555555555555\",\"name\":" +
                            j + "}]," + j + ":" + j + "}"));
    writeFile(desktop + "configLibrary/11111111-2222-4333-8444-555555555555.json",
              fileBytes(form, "{\"inferenceGatewayBaseUrl\":" + jsonString(form, urlWith(v)) +
                                  ",\"inferenceGatewayApiKey\":" + j + "," + j + ":1}"));
    const std::string l = logText(form, text);
    const std::string updates = p.local + "/Quorvel/Kestrive/updates/";
    // Every marker a log may use: after "Error:", token=, accessToken:, Bearer, inside JSON and in
    // a URL. It also holds the short home path and the percent-encoded home. The stamped start
    // line and FAILED:UPDATE_HASH must survive.
    writeFile(updates + "program-update.log",
              fileBytes(form,
                        "2026-12-01T01:00:00.0000000Z Updater started.\r\n"
                        "2026-12-01T01:00:01.0000000Z Error: " +
                            l + "\r\n2026-12-01T01:00:01.0000000Z token=" + l + " accessToken: " + l +
                            ", Authorization: Bearer " + l + "\r\n2026-12-01T01:00:02.0000000Z {\"v\":" +
                            jsonString(form, v) + "}\r\n2026-12-01T01:00:02.0000000Z " + urlWith(l) + " in " +
                            shortHome + "\\AppData " + percent(p.home) +
                            "\r\n2026-12-01T01:00:02.0000000Z FAILED:UPDATE_HASH\r\n"));
    // A regular file here, unlike the link in the other test, so it is copied, which makes ten
    // entries.
    writeFile(updates + "program-update-result.txt", fileBytes(form, "FAILED:UPDATE_HASH " + l));
    // The tools' own files the summary reads a version from.
    const std::string cli = p.roaming + "/npm/node_modules/@openai/codex";
    mkdirs(cli);
    // The versions themselves are the secret, so the summary must not echo what it read.
    writeFile(cli + "/package.json", fileBytes(form, "{\"version\":" + j + "}"));
    const std::string code = p.local + "/Programs/Microsoft VS Code";
    mkdirs(code + "/resources/app");
    writeFile(code + "/Code.exe", "MZ");
    writeFile(code + "/resources/app/package.json", fileBytes(form, "{\"version\":" + j + "}"));
}

// --- the search, with this test's own decoding ---------------------------------

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// False if fewer than n characters remain or one is not hex. v may then hold a partial value.
bool hexAt(const std::string& s, std::size_t i, std::size_t n, unsigned& v) {
    if (i + n > s.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        int d = hexDigit(s[i + k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
}

// For 0xE9 this writes C3 A9; each longer form adds one continuation byte of six bits.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// One pass of JSON, TOML and URL escapes.
std::string decodeOnce(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned v = 0;
        if (s[i] == '%' && hexAt(s, i + 1, 2, v)) {
            out += static_cast<char>(v);
            i += 3;
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[i + 1];
            if (c == 'u' && hexAt(s, i + 2, 4, v)) {
                i += 6;
                unsigned low = 0;
                if (v >= 0xD800 && v < 0xDC00 && s.compare(i, 2, "\\u") == 0 && hexAt(s, i + 2, 4, low) &&
                    low >= 0xDC00 && low < 0xE000) {
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                appendUtf8(out, v);
            } else if (c == 'U' && hexAt(s, i + 2, 8, v)) {
                appendUtf8(out, v);
                i += 10;
            } else if (c == '"' || c == '\\' || c == '/') {
                out += c;
                i += 2;
            } else if (c == 'n' || c == 'r' || c == 't') {
                out += c == 'n' ? '\n' : c == 'r' ? '\r' : '\t';
                i += 2;
            } else {
                out += s[i++];
            }
        } else {
            out += s[i++];
        }
    }
    return out;
}

// Decoded until nothing changes, line breaks joined with the indentation,
// time stamp or TOML backslash around them, zero bytes dropped.
std::string searchable(const std::string& text) {
    std::string s = text;
    for (int round = 0; round < 6; ++round) {
        std::string next = decodeOnce(s);
        if (next == s) break;
        s = next;
    }
    std::string plain;
    // Dropping zero bytes turns the ASCII of a UTF-16 copy back into searchable text.
    for (char c : s)
        if (c != '\0') plain += c;
    // An optional backslash and blanks, one or more line breaks with their indentation, then an
    // optional stamp and a space. "ab\r\n" + kStamp + "cd" becomes "abcd", and so does the TOML
    // "\\\n    " join.
    static const std::regex breaks(
        "\\\\?[ \\t]*(\\r?\\n[ \\t]*)+([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})? ?)?");
    return std::regex_replace(plain, breaks, "");
}

std::vector<std::string> needlesOf(const Shape& s) {
    // A secret of 12 or more characters is also searched for by each half, so a copy that keeps
    // either half fails. 20 characters give two halves of 10.
    std::vector<std::string> out = {s.secret};
    if (s.secret.size() >= 12) {
        out.push_back(firstHalf(s.secret));
        out.push_back(secondHalf(s.secret));
    }
    return out;
}

// For saved rows the "claude" credential holds the text, and otherwise a fixed key. The planted
// text also fills the default credential's time, the family and the model, so the summary must
// print none of them.
State stateFor(const Shape& s, const std::string& plantedText) {
    State state;
    state.Version = 2;
    state.Credentials =
        std::map<std::string, Credential>{{"default", {kOtherKey, plantedText}},
                                          {"claude", {s.saved ? s.text : "cla-Hq3Wd9Zx7Vb2Nm5Kp8Tr", "x"}}};
    state.Family = plantedText;
    state.Model = plantedText;
    return state;
}

// One encoding per case, so that the runner spreads them.
class DiagSecretCorpus : public testing::TestWithParam<FormName> {};

TEST_P(DiagSecretCorpus, NoShapeComesOut) {
    const std::vector<Shape> all = shapes();
    // An unread file gives no rows, which this catches before the loop passes for nothing.
    ASSERT_GE(all.size(), 20u) << "secret_shapes.tsv not found or cut short";
    const FormName& f = GetParam();
    for (const Shape& shape : all) {
        {
            const std::string where = shape.name + " / " + f.name;
            // Each shape gets a fresh profile. Its temp folder and environment are restored when
            // the block ends, before the next shape.
            test_profile::Profile p(kUser);
            const std::string shortHome = p.root.path + "/Users/" + kShortProfile;
            // The value is the long home, a tab, then the short home that the planted files use.
            test::ScopedEnv shortNames("KESTRIVE_SHORT_PATHS", p.home + "\t" + shortHome);
            plant(p, f.form, shape.text);
            SummaryInput in;
            in.programVersion = "V18-r7";
            in.templateVersion = "20261009-1";
            in.state = stateFor(shape, raw(f.form, shape.text));
            in.now = {2026, 12, 14, 19, 30, 5, 480};
            // Reads the planted package files, whose version values are the secret.
            in.tools = detectTools();
            ExportOps ops{[&p] {
                              return Result<std::string>{p.desktop, {}};
                          },
                          [&p] {
                              return Result<std::string>{p.temp, {}};
                          },
                          [](const std::string&) { return Error(); }};
            const std::string status = runDiagnosticExport(in, ops);
            const std::string zip = p.desktop + "/Kestrive-诊断-20261214-193005.zip";
            // An ASSERT here leaves the whole test, so the remaining shapes of this form are not
            // run.
            ASSERT_EQ(status, "诊断包已保存到桌面：" + zip) << where;
            auto entries = readZip(test::readFile(zip), ZipLimits{});
            ASSERT_FALSE(entries.err) << where << ": " << entries.err.text();
            // Summary, listing and eight copies: fewer means some file was left out.
            ASSERT_GE(entries.value.size(), 10u) << where << ": a file the bundle reads was not copied";

            std::vector<std::string> needles = needlesOf(shape);
            // The last two needles are the user name forms. The failure message below tells them
            // from the secret parts by that position.
            needles.push_back(kUser);
            needles.push_back(kShortProfile);
            for (const ZipEntry& e : entries.value) {
                // The search runs on decoded text, so an escaped, encoded, split or UTF-16 copy of
                // a secret is still found.
                const std::string text = searchable(e.data);
                for (std::size_t n = 0; n < needles.size(); ++n) {
                    const std::size_t at = text.find(needles[n]);
                    // The row and the place, never the secret itself.
                    EXPECT_EQ(at, std::string::npos)
                        << where << ": "
                        << (n < needles.size() - 2 ? "secret part " + std::to_string(n)
                                                   : std::string("user name form"))
                        << " in " << e.name << " at " << at;
                }
                EXPECT_NE(e.data, kNotice) << where << ": the rules left a key in " << e.name;
            }
            // What support needs is still there.
            for (const ZipEntry& e : entries.value) {
                // Hiding must not take away what support needs: the stamped lines, the failure
                // code and the path marker.
                if (e.name == "update/program-update.log") {
                    for (const char* kept : {"2026-12-01T01:00:00.0000000Z Updater started.",
                                             "FAILED:UPDATE_HASH", "%USERPROFILE%"})
                        EXPECT_NE(e.data.find(kept), std::string::npos) << where << ": " << kept << " lost";
                } else if (e.name == "codex/config.toml") {
                    for (const char* kept : {"model = \"gpt-5.5\"", "%USERPROFILE%/.codex/codex-models.json"})
                        EXPECT_NE(e.data.find(kept), std::string::npos) << where << ": " << kept << " lost";
                    // A URL with white space or a line break in it is no URL and goes whole.
                    if (f.form != Form::split && shape.text.find(' ') == std::string::npos)
                        EXPECT_NE(e.data.find("base_url = \"https://relay.example/v1\""), std::string::npos)
                            << where << ": the base URL lost";
                }
            }
        }
    }
}

std::string caseName(const testing::TestParamInfo<FormName>& info) {
    // Indexed by the enum's value, so the array must follow the Form order.
    static const char* const names[] = {"Plain", "UnicodeEscapes", "UrlEncoded", "Split", "Utf16"};
    return names[static_cast<int>(info.param.form)];
}

// One test case for each form, named by caseName, so the runner can spread the five forms.
INSTANTIATE_TEST_SUITE_P(Forms, DiagSecretCorpus, testing::ValuesIn(kForms), caseName);

}  // namespace
}  // namespace kestrive::diag
