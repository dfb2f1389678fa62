// Image-generation setup: the launcher made from the compiled-in template
// (a table of templates and origins), prepareImagegen against the local shop
// (tests/update/with_shop.sh), and the whole run with the powershell.exe
// stand-in in place of the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>

#include "install/imagegen.h"
#include "install/install.h"
#include "kestrive/settings.h"
#include "platform/crypto.h"
#include "platform/system.h"
#include "support/shop_client.h"
#include "support/standin.h"
#include "support/tempdir.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace kestrive {
namespace {

using namespace std::chrono_literals;

// A ticket of letters, digits, underscore and hyphen. expectLauncher checks that it appears on
// exactly one line.
const std::string kTicket = "Tk_-0123456789abcdefghijABCDEFGHIJ";
// Sixty-four characters, the length of a SHA-256 digest in hex.
const std::string kTokyoDigest(64, 'b');

// Splits only at CR LF. A lone LF stays inside a line, and text ending in CR LF yields a final
// empty string. For example, "a\r\nb" gives {"a", "b"}.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 2;
    }
    lines.push_back(text.substr(from));
    return lines;
}

// rfind with position 0 tests only whether the line starts with the prefix.
std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : lines)
        n += line.rfind(prefix, 0) == 0;
    return n;
}

// The next search resumes after the inserted text, so a replacement that contains the pattern is
// not scanned again. For example, "a\nb" with LF turned into CR LF finds the LF at 1, and then
// searches again from 3.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The compiled-in template for other origins, as a build configured with them would hold it.
ImagegenSources sourcesFor(const std::string& vip, const std::string& tokyo) {
    // The template text is rewritten so its bootstrap URL names the given vip origin. The tokyo
    // digest is pinned to a known value, so each origin's launcher can be told apart by its digest
    // line.
    ImagegenSources s = imagegenSources();
    s.windowsTemplate = replaced(s.windowsTemplate, settings::kVipOrigin, vip);
    s.origins = {vip, tokyo};
    s.tokyoOrigin = tokyo;
    s.tokyoDigest = kTokyoDigest;
    return s;
}

// CR LF throughout, the bootstrap from `origin` with `digest`, exactly one ticket line.
void expectLauncher(const std::string& text, const std::string& origin, const std::string& digest,
                    const std::string& ticket, const std::string& name) {
    SCOPED_TRACE(name);
    // A doubled CR would show that line endings already CR LF were converted again.
    EXPECT_EQ(text.find("\r\r"), std::string::npos);
    // Matches any LF not preceded by CR, including an LF at the very start of the text.
    EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n|^\n")), false);
    auto lines = crlfLines(text);
    // Guards the fixed line indexes read below.
    ASSERT_GE(lines.size(), 13u);
    EXPECT_EQ(lines[0], "@echo off");
    EXPECT_EQ(lines[2], "set \"QUORVEL_IMAGEGEN_TICKET=" + ticket + "\"");
    EXPECT_EQ(count(lines, "set \"QUORVEL_IMAGEGEN_TICKET="), 1u);
    EXPECT_EQ(lines[4], "set \"BOOTSTRAP_URL=" + origin +
                            "/imagegen-launchers/20260928-imagegen-skill1/windows-imagegen-launcher.ps1\"");
    EXPECT_EQ(lines[5], "set \"BOOTSTRAP_SHA256=" + digest + "\"");
    EXPECT_EQ(count(lines, "set \"BOOTSTRAP_SHA256="), 1u);
    // With an empty ticket every line contains it, so the count is only checked for a real ticket.
    if (!ticket.empty()) {
        std::size_t withTicket = 0;
        for (const std::string& line : lines)
            withTicket += line.find(ticket) != std::string::npos;
        EXPECT_EQ(withTicket, 1u);
    }
}

TEST(Imagegen, TemplateNamesTheServedScriptAndItsDigest) {
    ImagegenSources s = imagegenSources();
    // The compiled-in origins must match the installer's origin list.
    ASSERT_EQ(s.origins, installerOrigins());
    const std::string served = hexLower(sha256(test::readFile(
        std::string(KESTRIVE_SOURCE_DIR) + "/tools/shop/samples/imagegen/windows-imagegen-launcher.ps1")));
    // The first origin is vip, whose digest comes from the template itself.
    auto vip = personalizeImagegen(s, s.origins[0], kTicket);
    ASSERT_FALSE(vip.err) << vip.err.text();
    expectLauncher(vip.value, s.origins[0], served, kTicket, "vip");
    // Both origins of the local shop serve the same sample.
    EXPECT_EQ(s.tokyoDigest, served);
}

TEST(Imagegen, PersonalizedForTheIssuingOrigin) {
    const std::string vip = "https://vip.example", tokyo = "https://tokyo.example";
    ImagegenSources s = sourcesFor(vip, tokyo);
    // The vip digest is read from the launcher's sixth line. The prefix set "BOOTSTRAP_SHA256= is
    // 22 characters, so substr(22, 64) takes the 64 hex digits.
    const std::string vipDigest = crlfLines(personalizeImagegen(s, vip, "").value)[5].substr(22, 64);
    ImagegenSources crlf = s;
    // Mimics a checkout that turned every LF into CR LF. expectLauncher's doubled-CR check shows
    // that personalization does not add a second CR.
    crlf.windowsTemplate = replaced(s.windowsTemplate, "\n", "\r\n");
    struct Case {
        const char* name;
        // A reference suffices because both s and crlf outlive the loop.
        const ImagegenSources& sources;
        std::string origin, ticket, digest;
    } cases[] = {
        {"vip", s, vip, kTicket, vipDigest},
        {"tokyo", s, tokyo, kTicket, kTokyoDigest},
        {"no ticket", s, tokyo, "", kTokyoDigest},
        {"CR LF checkout", crlf, tokyo, kTicket, kTokyoDigest},
    };
    for (const auto& c : cases) {
        auto got = personalizeImagegen(c.sources, c.origin, c.ticket);
        ASSERT_FALSE(got.err) << c.name << " " << got.err.text();
        expectLauncher(got.value, c.origin, c.digest, c.ticket, c.name);
        // A launcher for tokyo must carry no trace of the vip origin.
        if (c.origin == tokyo) {
            EXPECT_EQ(got.value.find(vip), std::string::npos) << c.name;
        }
    }
}

TEST(Imagegen, TemplateWithoutExactlyOneTicketAndDigestLineIsRefused) {
    ImagegenSources s = sourcesFor("https://vip.example", "https://tokyo.example");
    // The template's empty ticket line, in its LF form as compiled in.
    const std::string placeholder = "set \"QUORVEL_IMAGEGEN_TICKET=\"\n";
    // The digest line as the vip launcher carries it, with the template's LF ending, so it can be
    // removed from or added to the template text.
    const std::string digestLine = crlfLines(personalizeImagegen(s, s.origins[0], "").value)[5] + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::string tokyoDigest;
    } cases[] = {
        {"no placeholder", replaced(s.windowsTemplate, placeholder, ""), kTokyoDigest},
        {"two placeholders", s.windowsTemplate + placeholder, kTokyoDigest},
        {"placeholder with a value",
         replaced(s.windowsTemplate, placeholder, "set \"QUORVEL_IMAGEGEN_TICKET=x\"\n"), kTokyoDigest},
        {"no digest line", replaced(s.windowsTemplate, digestLine, ""), kTokyoDigest},
        {"two digest lines", s.windowsTemplate + digestLine, kTokyoDigest},
        {"tokyo digest too short", s.windowsTemplate, std::string(63, 'b')},
        {"tokyo digest not hex", s.windowsTemplate, std::string(63, 'b') + "g"},
    };
    // Each malformed template is tried for both origins. A bad tokyo digest is refused even when
    // vip is asked for, so these checks do not depend on the origin.
    for (const auto& c : cases) {
        ImagegenSources broken = s;
        broken.windowsTemplate = c.text;
        broken.tokyoDigest = c.tokyoDigest;
        for (const std::string& origin : s.origins)
            EXPECT_TRUE(personalizeImagegen(broken, origin, kTicket).err.is("IMAGEGEN_TEMPLATE")) << c.name;
    }
}

// Port 9 on the loopback address is expected to have no listener, so any case that gets past
// validation ends in IMAGEGEN_AUTH_NETWORK, which proves the earlier refusals made no request.
TEST(Imagegen, RefusedBeforeAnyRequest) {
    // Origins nobody listens on: a request would fail with the network code.
    ImagegenSources s = sourcesFor("http://127.0.0.1:9", "http://127.0.0.1:9");
    // Order of checks as shown: platform first, then the key's characters and the 8192-byte rule,
    // then the service's 4096-byte limit. A key of exactly 4096 bytes passes every check and
    // reaches the network.
    struct Case {
        const char* platform;
        std::string key;
        const char* code;
    } cases[] = {
        {"linux", "sk-valid", "IMAGEGEN_PLATFORM"},
        {"windows", "sk with space", "IMAGEGEN_API"},
        {"windows", "sk\twith-tab", "IMAGEGEN_API"},
        {"windows", "sk\nline", "IMAGEGEN_API"},
        {"windows", std::string(8193, 'k'), "IMAGEGEN_API"},
        // The installer service's limit, short of the key rule's 8192.
        {"windows", std::string(4097, 'k'), "IMAGEGEN_API_LENGTH"},
        {"windows", std::string(4096, 'k'), "IMAGEGEN_AUTH_NETWORK"},
        {"mac", "sk-valid", "IMAGEGEN_TEMPLATE: MAC_LAUNCHER_NOT_BUILT"},
        {"windows", "sk-valid", "IMAGEGEN_AUTH_NETWORK"},
    };
    for (const auto& c : cases) {
        auto got =
            prepareImagegen(s, std::chrono::steady_clock::now() + 10s, newInstallClient(), c.platform, c.key);
        // Compares the full error text, so a nested code such as the mac one must match exactly.
        EXPECT_EQ(got.err.text(), c.code) << c.platform << " " << c.key.size();
    }
    // runImagegen turns the length error into a user-facing message instead of returning the code.
    EXPECT_EQ(runImagegen(s, "windows", std::string(4097, 'k')),
              "生图配置尚未开始：请填写完整 API，不能包含空格或换行，最长 4096 字节。");
}

TEST(ImagegenShop, TicketFromTheFirstOriginThatIssuesOne) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    ImagegenSources s = sourcesFor(shop.vip, shop.tokyo);
    // Same 22-character prefix trick as above, against the shop's real vip origin.
    const std::string vipDigest = crlfLines(personalizeImagegen(s, shop.vip, "").value)[5].substr(22, 64);
    const std::string session = "/installer-api/session";
    // Faults are JSON rules the shop applies per origin and path. The redirect points at tokyo's
    // own session path, so following it would still show tokyo as the issuer.
    struct Case {
        const char* name;
        std::string faults, key, origin;
        bool ticket;
    } cases[] = {
        {"vip issues", "[]", "sk-image-0123456789", shop.vip, true},
        {"vip failing", R"([{"origin":"vip","path":"*","fault":"status","status":500}])",
         "sk-image-0123456789", shop.tokyo, true},
        {"vip redirecting",
         R"([{"origin":"vip","path":"*","fault":"redirect","location":")" + shop.tokyo + session + R"("}])",
         "sk-image-0123456789", shop.tokyo, true},
        {"no key, skipAuth", "[]", "", shop.vip, false},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(shop.faults(c.faults)) << c.name;
        // Requests are counted from here, because the shop's log keeps earlier cases' requests.
        const std::size_t before = shop.requests().size();
        auto got =
            prepareImagegen(s, std::chrono::steady_clock::now() + 35s, newInstallClient(), "windows", c.key);
        ASSERT_FALSE(got.err) << c.name << " " << got.err.text();
        auto lines = crlfLines(got.value);
        std::smatch m;
        // The ticket is taken from the third line, whatever its form.
        ASSERT_TRUE(std::regex_match(lines[2], m, std::regex("set \"QUORVEL_IMAGEGEN_TICKET=(.*)\"")))
            << c.name;
        // With no key the launcher still comes from vip in one request, but carries no valid
        // ticket.
        EXPECT_EQ(validTicket(m[1].str()), c.ticket) << c.name;
        expectLauncher(got.value, c.origin, c.origin == shop.vip ? vipDigest : kTokyoDigest, m[1].str(),
                       c.name);
        // One request an origin, one after the other; a redirect is not followed.
        auto seen = shop.requests();
        // One request when vip answers, and two when tokyo is reached only after vip failed or
        // redirected. The redirect is therefore not followed.
        ASSERT_EQ(seen.size() - before, c.origin == shop.vip ? 1u : 2u) << c.name;
        EXPECT_EQ(seen.back().path, session);
        // The last request must have gone to the session path of the origin whose launcher was
        // returned.
        EXPECT_EQ(seen.back().originHeader, c.origin);
    }
    // A 503 on every path of both origins leaves no issuer, and the result is the network error.
    ASSERT_FALSE(shop.faults(R"([{"path":"*","fault":"status","status":503}])"));
    auto none =
        prepareImagegen(s, std::chrono::steady_clock::now() + 35s, newInstallClient(), "windows", "sk-x1");
    EXPECT_TRUE(none.err.is("IMAGEGEN_AUTH_NETWORK")) << none.err.text();
    // Clears the faults so the shop is left without them.
    ASSERT_FALSE(shop.faults("[]"));
}

#ifndef _WIN32
class ImagegenRun : public test::PowerShellStandIn {};

TEST_F(ImagegenRun, LauncherRunsFromAPrivateFolderThatIsRemovedAfterwards) {
    test::ShopClient shop;
    REQUIRE_TEST_SHOP(shop);
    ASSERT_FALSE(shop.faults("[]"));
    ImagegenSources s = sourcesFor(shop.vip, shop.tokyo);
    // A space, a quote and Chinese in the temporary folder's path, and a link
    // among its ancestors (a profile moved to another disk).
    std::filesystem::create_directory(temp_.path + "/other-disk");
    // A symlinked ancestor, so the temporary path stays unresolved through the link.
    std::filesystem::create_directory_symlink(temp_.path + "/other-disk", temp_.path + "/profile");
    const std::string temp = temp_.path + "/profile/Temp 'x' \xE4\xB8\xAD\xE6\x96\x87";
    std::filesystem::create_directory(temp);
    // A file already in the temporary folder. After each run the listing must show only it, so the
    // launcher's private folder is removed and nothing else is touched.
    test::writeFile(temp + "/keep", "");
    test::ScopedEnv tmp("TMPDIR", temp);
    const char* const unfinished = "生图配置未完成，请查看打开的配置窗口中的具体提示后重试。";
    struct Case {
        const char* exit;
        const char* text;
        // The second pair of cases shows that only a read exit code of 0 counts as finished.
        bool lostWait;  // SIGCHLD ignored: the exit code can never be read (PROCESS_WAIT)
    } cases[] = {
        {"0", "生图配置流程已结束，请以打开窗口中的结果为准。", false},
        {"1", unfinished, false},
        // No exit code is no success: killed (PROCESS_SIGNAL), or ended unseen.
        {"signal", unfinished, false},
        {"0", unfinished, true},
    };
    for (const auto& c : cases) {
        std::string text;
        run(c.exit, [&] {
            // With SIGCHLD ignored, exited children are reaped automatically, so waiting cannot
            // obtain the exit code. The old action is restored right after the call.
            struct sigaction ignore {
            }, old{};
            ignore.sa_handler = SIG_IGN;
            if (c.lostWait) ::sigaction(SIGCHLD, &ignore, &old);
            text = runImagegen(s, "windows", "sk-image-0123456789");
            if (c.lostWait) ::sigaction(SIGCHLD, &old, nullptr);
            // The outcome is checked through text, so the callback reports no error of its own.
            return Error();
        });
        EXPECT_EQ(text, c.text) << c.exit;
        EXPECT_EQ(test::listDir(temp), std::vector<std::string>{"keep"}) << c.exit;
    }
    auto runs = seen();
    ASSERT_EQ(runs.size(), std::size(cases));
    // The temp path is regex-escaped and must be followed by the private folder, whose name ends
    // in 16 hex digits.
    const std::regex call("& '" + std::regex_replace(temp, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                          "/Quorvel-ImageGen-[0-9a-f]{16}/imagegen\\.cmd'; exit \\$LASTEXITCODE");
    // Inside the script the path sits in single quotes, with each quote doubled. It is turned back
    // before the whole call is matched.
    const std::string quoted = replaced(temp, "'", "''");
    for (const auto& r : runs) {
        ASSERT_EQ(r.args.size(), 6u);
        std::string script = test::decodeScript(r.args[5]);
        EXPECT_NE(script.find(quoted), std::string::npos) << script;
        EXPECT_TRUE(std::regex_match(replaced(script, quoted, temp), call)) << script;
    }

    // Failures before the launcher: nothing runs.
    ASSERT_FALSE(shop.faults(R"([{"path":"*","fault":"refuse"}])"));
    // A refused connection ends the run before any launcher is written or started.
    EXPECT_EQ(runImagegen(s, "windows", "sk-image-0123456789"),
              "生图配置尚未开始：授权服务暂时不可达，请检查网络后重试。");
    ASSERT_FALSE(shop.faults("[]"));
    // TMPDIR naming a file makes the private folder impossible to create.
    test::ScopedEnv notAFolder("TMPDIR", temp + "/keep");
    EXPECT_EQ(runImagegen(s, "windows", "sk-image-0123456789"), "生图配置尚未开始：无法创建临时目录。");
    // Neither failure added a run.
    EXPECT_EQ(seen().size(), std::size(cases));
}
#endif

}  // namespace
}  // namespace kestrive
