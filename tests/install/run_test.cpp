// The install page's runs: the button rules, the ticket in every launcher, the
// launchers as built, and prepareInstall / runInstall against the local shop
// (tests/update/with_shop.sh) with the console run replaced.
#include <gtest/gtest.h>

#include "install/run.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/shop_client.h"
#include "support/tempdir.h"
#include "update/release.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrive {
namespace {

using namespace std::chrono_literals;

// The message shown when no installer origin can be reached. It is compared with err.text() and
// used as the tail of runInstall's not-started message, so both must match the production text
// exactly.
const char kUnreachable[] = "安装授权服务暂时不可达，请检查网络后重试。";

// Each case checks only the text of the first rule it breaks. An empty message means
// validateInstall returned no error, because text() of an accepted result is compared with "".
TEST(InstallRules, ValidateInstall) {
    // The case order fixes the precedence: an invalid route is reported before the server-only
    // rule, and the server-only rule before a bad key. Product names are case-sensitive, so
    // "Codex" is refused.
    const char* products = "请选择 ChatGPT、VS Code 或 Claude Desktop。";
    const char* routes = "请选择有效的下载地址。";
    const char* serverOnly = "该安装项当前只有服务器下载地址。";
    const char* key = "请填写完整 API，不能包含空格或换行，最长 4096 字节。";
    struct Case {
        std::string product, route, key;
        const char* message;  // "" = accepted
    } cases[] = {
        {"codex", "server", "", ""},
        {"codex", "lanzou", "sk-1", ""},
        {"vscode", "server", std::string(4096, 'k'), ""},
        {"claude", "server", "\xE5\xAF\x86\xE9\x92\xA5", ""},  // any non-space text
        {"mac", "server", "", products},
        {"Codex", "server", "", products},
        {"codex", "cloud", "", routes},
        {"vscode", "cloud", "", routes},  // the route rule comes first
        {"vscode", "lanzou", "", serverOnly},
        {"claude", "lanzou", "sk-1", serverOnly},
        {"claude", "lanzou", "bad key", serverOnly},
        {"codex", "server", std::string(4097, 'k'), key},
        {"codex", "server", "sk 1", key},
        {"codex", "server", "sk-1\n", key},
        {"codex", "server", "sk-\t1", key},
        {"codex", "server", std::string("sk-\x01", 4), key},
        {"codex", "server",
         "sk-\xE3\x80\x80"
         "1",
         key},                                // ideographic space
        {"codex", "server", "sk-\xFF", key},  // not UTF-8
    };
    // Only the key's size is logged, so a failing case never prints the key text.
    for (const auto& c : cases) {
        EXPECT_EQ(validateInstall(c.product, c.route, c.key).text(), c.message)
            << c.product << " " << c.route << " " << c.key.size();
    }
}

// One launcher kind the tests build. Its strings are fragments expected verbatim in the generated
// batch text.
struct Launcher {
    const char* folder;
    const char* product;
    const char* route;
    // Expected right after "title " and followed directly by CRLF.
    const char* title;
    // Expected after "echo" and three spaces.
    const char* banner;
    // Path appended to %QUORVEL_INSTALLER_ORIGIN% in the download line, closed by a quote and
    // CRLF.
    const char* bootstrap;
    // When null, the launcher is checked for neither a package URL nor a package digest.
    const char* package;  // codex only
};
// Both codex rows share one bootstrap script and differ only in the package path: /packages for
// server, /lanzou-download for lanzou. vscode and claude have server rows only, in line with
// validateInstall's server-only rule.
const Launcher kLaunchers[] = {
    {"vip", "codex", "server", "Quorvel ChatGPT Installer", "Quorvel ChatGPT server installer",
     "/launchers/windows-installer-20261005-codex-acl1.ps1",
     "/packages/codex-windows-20260928-imagegen-skill1.zip"},
    {"vip", "codex", "lanzou", "Quorvel ChatGPT Installer", "Quorvel ChatGPT Lanzou installer",
     "/launchers/windows-installer-20261005-codex-acl1.ps1",
     "/lanzou-download/windows-20260928-imagegen-skill1"},
    {"vip", "vscode", "server", "Quorvel VS Code + Claude Code", "Quorvel VS Code + Claude Code installer",
     "/claude-ide/20260927-lifecycle12/install-windows.ps1", nullptr},
    {"vip", "claude", "server", "Quorvel Claude Desktop", "Quorvel Claude Desktop installer",
     "/claude-ide/20261008-claude19675/install-desktop-windows.ps1", nullptr},
};

// Builds the Windows launcher for one row and folder. A build error is recorded as a non-fatal
// failure and value is still returned, so the caller's checks keep running and fail too.
std::string text(const Launcher& l, const char* folder) {
    auto got = installerLauncher(folder, l.product, l.route, "windows");
    EXPECT_FALSE(got.err) << l.product << " " << l.route << " " << got.err.text();
    return std::string(got.value);
}

// Counts matches, overlapping ones included, because each search resumes one character past the
// last match. For example, "aaa" holds "aa" twice.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Reads a file of the source tree through the KESTRIVE_SOURCE_DIR build define.
std::string sourceFile(const std::string& relative) {
    return test::readFile(std::string(KESTRIVE_SOURCE_DIR) + "/" + relative);
}

// What the launchers carry: their origin, the digests of what the local shop
// serves at their paths, the download step, and batch line ends.
TEST(InstallLaunchers, BuiltForEachOriginWithTheServedDigests) {
    // Computed here from the sample files, so the expected digests follow any change to those
    // samples without editing the test.
    const std::string bootstrap = digest(sourceFile("tools/shop/samples/bootstrap.ps1"));
    const std::string package = digest(sourceFile("tools/shop/samples/codex-package.zip"));
    // The loop below takes origins[0] for vip and origins[1] for tokyo;
    // InstallSession.OriginsAndFolders pins that order.
    const auto origins = installerOrigins();
    for (const auto& l : kLaunchers) {
        // Every row is checked for both folders.
        for (const char* folder : {"vip", "tokyo"}) {
            std::string t = text(l, folder);
            std::string origin = std::string(folder) == "vip" ? origins[0] : origins[1];
            std::string name = std::string(l.product) + " " + l.route + " " + folder;
            // Equal counts mean every LF is part of a CRLF pair, so no line ends in a bare LF.
            EXPECT_EQ(count(t, "\n"), count(t, "\r\n")) << name;
            // chcp 65001 switches the console to the UTF-8 code page.
            EXPECT_NE(t.find("chcp 65001"), std::string::npos) << name;
            EXPECT_NE(t.find(std::string("title ") + l.title + "\r\n"), std::string::npos) << name;
            EXPECT_NE(t.find(std::string("echo   ") + l.banner), std::string::npos) << name;
            EXPECT_NE(t.find("set \"QUORVEL_INSTALLER_ORIGIN=" + origin + "\"\r\n"), std::string::npos)
                << name;
            // The URL is built from the variable, not a literal host, so only the origin set line
            // differs between the two folders.
            EXPECT_NE(t.find(std::string("%QUORVEL_INSTALLER_ORIGIN%") + l.bootstrap + "\"\r\n"),
                      std::string::npos)
                << name;
            // One digest is expected in every row: the shop serves its single bootstrap sample
            // behind each bootstrap path.
            EXPECT_NE(t.find("set \"QUORVEL_BOOTSTRAP_SHA256=" + bootstrap + "\"\r\n"), std::string::npos)
                << name;
            // Only codex rows download a package, so only they are checked for its URL and digest.
            if (l.package) {
                EXPECT_NE(t.find(std::string("%QUORVEL_INSTALLER_ORIGIN%") + l.package + "\"\r\n"),
                          std::string::npos)
                    << name;
                EXPECT_NE(t.find("set \"QUORVEL_PACKAGE_SHA256=" + package + "\"\r\n"), std::string::npos)
                    << name;
            }
            // The download step follows the batch part and runs before the bootstrap.
            auto download = t.rfind("#quorvel-download");
            // rfind takes the last marker, so a mention inside the batch part cannot satisfy this
            // check.
            ASSERT_NE(download, std::string::npos) << name;
            // Comparing with the first exit line places the download step after the point where
            // the batch part returns its exit code.
            EXPECT_GT(download, t.find("exit /b %INSTALLER_RC%")) << name;
        }
    }
    // A mac launcher has its own code. Other unknown platforms and unknown folders such as "eu"
    // share INSTALL_LAUNCHER.
    EXPECT_TRUE(installerLauncher("vip", "codex", "server", "mac").err.is("INSTALL_MAC_LAUNCHER"));
    EXPECT_TRUE(installerLauncher("vip", "vscode", "server", "linux").err.is("INSTALL_LAUNCHER"));
    EXPECT_TRUE(installerLauncher("eu", "vscode", "server", "windows").err.is("INSTALL_LAUNCHER"));
}

// Codex launchers take the ticket as an -InstallTicket argument that replaces their single
// -SkipAuth. vscode and claude launchers hold two empty ticket set lines, and only the first is
// filled.
TEST(InstallLaunchers, PersonalizeEveryLauncher) {
    // 20 and 256 are the shortest and longest accepted ticket lengths; 19 and 257 are refused
    // below.
    const std::string t20(20, 'T'), t256(256, 't');
    for (const auto& l : kLaunchers) {
        for (const char* folder : {"vip", "tokyo"}) {
            const std::string launcher = text(l, folder);
            const bool codex = std::string(l.product) == "codex";
            const std::string marker = codex ? " -SkipAuth" : "set \"QUORVEL_CLAUDE_TICKET=\"";
            const std::string name = std::string(l.product) + " " + l.route + " " + folder;
            // ASSERT ends the test at the first template with the wrong marker count, since every
            // later check depends on that count.
            ASSERT_EQ(count(launcher, marker), codex ? 1u : 2u) << name;

            // No ticket: unchanged.
            auto same = personalizeInstall(launcher, l.product, "windows", "");
            ASSERT_FALSE(same.err) << name;
            EXPECT_TRUE(same.value == launcher) << name;

            // The third ticket mixes a hyphen, an underscore and digits: 5 + 15 = 20 characters,
            // the minimum length.
            for (const std::string& ticket : {t20, t256, std::string("a-b_c") + std::string(15, '9')}) {
                auto got = personalizeInstall(launcher, l.product, "windows", ticket);
                ASSERT_FALSE(got.err) << name << " " << got.err.text();
                // Codex quotes the ticket after -InstallTicket; the other products put it inside
                // the set line's own quotes.
                std::string filled = codex ? " -InstallTicket \"" + ticket + "\""
                                           : "set \"QUORVEL_CLAUDE_TICKET=" + ticket + "\"";
                EXPECT_EQ(count(got.value, filled), 1u) << name;
                // Only the first place: the line that clears it at the end stays.
                EXPECT_EQ(got.value.find(marker) == std::string::npos, codex) << name;
                // Handed to the bootstrap: on its command line, or set before it starts.
                auto run = got.value.find("-File \"%QUORVEL_BOOTSTRAP%\"");
                auto runEnd = got.value.find("\r\n", run);
                if (codex) {
                    // For codex, the argument must lie inside the bootstrap's own command line.
                    EXPECT_TRUE(got.value.find(filled) > run && got.value.find(filled) < runEnd) << name;
                } else {
                    // For the others, the filled line precedes the bootstrap start and the
                    // untouched clearing line follows the end of its line.
                    EXPECT_LT(got.value.find(filled), run) << name;
                    EXPECT_GT(got.value.find(marker), runEnd) << name;
                }
            }
            // 19 and 257 characters break the length rule. The dot, the quote and the space break
            // the character set, each added to a ticket that is otherwise long enough.
            for (const std::string& bad :
                 {std::string(19, 'a'), std::string(257, 'a'), std::string(19, 'a') + ".",
                  std::string(20, 'a') + "\"", std::string(20, 'a') + " x"}) {
                EXPECT_TRUE(personalizeInstall(launcher, l.product, "windows", bad).err.is("INSTALL_TICKET"))
                    << name << " " << bad.size();
            }
            // The marker once too often, or missing: refused, also without a ticket.
            std::string twice = launcher + marker;
            std::string none = launcher;
            while (none.find(marker) != std::string::npos)
                none.erase(none.find(marker), marker.size());
            for (const std::string* wrong : {&twice, &none}) {
                for (const std::string& ticket : {std::string(), t20}) {
                    EXPECT_TRUE(
                        personalizeInstall(*wrong, l.product, "windows", ticket).err.is("INSTALL_TEMPLATE"))
                        << name;
                }
            }
        }
    }
}

// Mac launchers use other markers. Codex swaps QUORVEL_SKIP_AUTH=1 for a single-quoted
// QUORVEL_INSTALL_TICKET assignment and keeps the text around it; the others fill one empty
// single-quoted export. Two export lines are refused here, although the Windows templates carry
// two set lines. Unknown products are refused whatever the template holds.
TEST(InstallLaunchers, PersonalizeMacTextsAndUnknownProducts) {
    // 24 characters, within the 20 to 256 range.
    const std::string t(24, 'm');
    struct Case {
        const char* product;
        std::string launcher;
        std::string expected;  // "" = INSTALL_TEMPLATE
    } cases[] = {
        {"codex", "x QUORVEL_SKIP_AUTH=1 /bin/bash y", "x QUORVEL_INSTALL_TICKET='" + t + "' /bin/bash y"},
        {"vscode", "export QUORVEL_CLAUDE_TICKET=''\n", "export QUORVEL_CLAUDE_TICKET='" + t + "'\n"},
        {"claude", "export QUORVEL_CLAUDE_TICKET=''\nexport QUORVEL_CLAUDE_TICKET=''\n", ""},
        {"codex", "QUORVEL_SKIP_AUTH=1 /bin/bash QUORVEL_SKIP_AUTH=1 /bin/bash", ""},
        {"other", "export QUORVEL_CLAUDE_TICKET=''\n", ""},
    };
    for (const auto& c : cases) {
        auto got = personalizeInstall(c.launcher, c.product, "mac", t);
        // Refusals are checked by code only; accepted cases must equal the whole expected text.
        if (c.expected.empty()) {
            EXPECT_TRUE(got.err.is("INSTALL_TEMPLATE")) << c.launcher;
        } else {
            EXPECT_EQ(got.value, c.expected) << c.launcher;
        }
    }
}

// prepareInstall and runInstall over real sockets.
struct ShopRun {
    test::ShopClient shop;
    // Only origins is set; client, prepareLimit and launch keep their InstallRun defaults unless a
    // test overrides them.
    InstallRun run() const {
        InstallRun r;
        r.origins = {shop.vip, shop.tokyo};
        return r;
    }
    // Built from the folder alone, with no shop address in it, so it carries the real origin line.
    std::string expected(const char* folder, const char* product, const char* route) const {
        return std::string(installerLauncher(folder, product, route, "windows").value);
    }
};

// Each case sets the shop's faults and runs one prepareInstall for vscode on windows over the
// server route. It clears the faults before checking, so a failed check never leaves faults behind
// for the next case.
TEST(InstallShop, PrepareInstallFallsBackToTokyo) {
    ShopRun s;
    REQUIRE_TEST_SHOP(s.shop);
    const std::string key = "sk-install-test-0123456789";
    struct Case {
        const char* name;
        std::string faults;
        std::string key;
        const char* folder;  // the launcher used; null: the error below
        std::string error;
    } cases[] = {
        {"vip answers", "[]", key, "vip", ""},
        {"no key: the launcher unchanged", "[]", "", "vip", ""},
        {"vip redirects",
         R"([{"origin":"vip","path":"*","fault":"redirect","location":"/installer-api/session"}])", key,
         "tokyo", ""},
        {"vip fails", R"([{"origin":"vip","path":"*","fault":"status","status":503}])", key, "tokyo", ""},
        // The stall outlasts the test's time-out: only the 15 s limit moves on to tokyo.
        {"vip stalls", R"([{"origin":"vip","path":"*","fault":"stall","seconds":600}])", key, "tokyo", ""},
        // A body framed by a Content-Length that is no count is never taken
        // (WinHTTP: BAD_CONTENT_LENGTH), even when the connection's end delimits it.
        {"vip's length is not a number",
         R"([{"origin":"vip","path":"/installer-api/session","length":"1x"}])", key, "tokyo", ""},
        {"vip's length is past any count",
         R"([{"origin":"vip","path":"/installer-api/session","length":"99999999999999999999"}])", key,
         "tokyo", ""},
        {"both refuse", R"([{"path":"*","fault":"refuse"}])", key, nullptr, kUnreachable},
        {"both send a length that is not a number", R"([{"path":"/installer-api/session","length":"-1"}])",
         key, nullptr, kUnreachable},
        {"bad key: no request", "[]", "sk 1", nullptr,
         "请填写完整 API，不能包含空格或换行，最长 4096 字节。"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(s.shop.faults(c.faults)) << c.name;
        InstallRun r = s.run();
        auto before = s.shop.requests().size();
        // One deadline, r.prepareLimit from now, covers the attempts at both origins. The vip
        // stall case passes only if time is left for tokyo after vip's per-request limit.
        auto got = prepareInstall(std::chrono::steady_clock::now() + r.prepareLimit, r.client, r.origins,
                                  "vscode", "windows", "server", c.key);
        ASSERT_FALSE(s.shop.faults("[]")) << c.name;
        auto seen = s.shop.requests();
        // Error cases check the text. The request count must stay the same for every error other
        // than unreachable, which shows a bad key is refused before anything is sent.
        if (!c.folder) {
            EXPECT_EQ(got.err.text(), c.error) << c.name;
            if (c.error != kUnreachable) {
                EXPECT_EQ(seen.size(), before) << c.name;
            }
            continue;
        }
        ASSERT_FALSE(got.err) << c.name << " " << got.err.text();
        std::string launcher = s.expected(c.folder, "vscode", "server");
        if (c.key.empty()) {
            // Without a key nothing is personalized: the result is the chosen folder's launcher,
            // byte for byte.
            EXPECT_TRUE(got.value == launcher) << c.name;
        } else {
            // The other origin's launcher differs in its origin line.
            const char* other = std::string(c.folder) == "vip" ? "tokyo" : "vip";
            const std::string set = "set \"QUORVEL_CLAUDE_TICKET=";
            // Takes the issued ticket from the first set line, up to its closing quote.
            auto at = got.value.find(set) + set.size();
            std::string ticket = got.value.substr(at, got.value.find('"', at) - at);
            EXPECT_TRUE(validTicket(ticket)) << c.name;
            // Compared whole, never printed: the texts hold the ticket.
            EXPECT_TRUE(got.value == personalizeInstall(launcher, "vscode", "windows", ticket).value)
                << c.name;
            // The same ticket in the other folder's launcher must give a different text. Since the
            // two differ only in the origin line, this proves which folder's launcher was used.
            EXPECT_TRUE(
                got.value !=
                personalizeInstall(s.expected(other, "vscode", "server"), "vscode", "windows", ticket).value)
                << c.name;
        }
    }
    // The platform cases use their own 35 s deadline. linux gives INSTALL_PLATFORM here, where
    // installerLauncher gave INSTALL_LAUNCHER, and mac keeps INSTALL_MAC_LAUNCHER.
    InstallRun r = s.run();
    auto deadline = std::chrono::steady_clock::now() + 35s;
    EXPECT_TRUE(prepareInstall(deadline, r.client, r.origins, "codex", "linux", "server", "")
                    .err.is("INSTALL_PLATFORM"));
    EXPECT_TRUE(prepareInstall(deadline, r.client, r.origins, "codex", "mac", "server", "")
                    .err.is("INSTALL_MAC_LAUNCHER"));
}

// Field condition: a scanner holds the launcher for a moment, or for good.
// The ticket must not outlive the run either way.
TEST(RemoveTicketFolder, RetriesBrieflyThenBlanksTheTicket) {
    // The ticket line is what must end up blanked when the folder cannot be removed.
    const std::string launcher =
        "@echo off\r\nset \"QUORVEL_CLAUDE_TICKET=tk_0123456789abcdefghij\"\r\nrem end\r\n";
    // With 1 failure, the second removal attempt succeeds. With 100, every attempt fails and the
    // call gives up after five tries.
    for (int failures : {1, 100}) {
        test::TempDir dir;
        const std::string folder = dir.file("Quorvel-Install-0123456789abcdef");
        const std::string file = joinPath(folder, "install.cmd");
        ASSERT_FALSE(makeFolder(folder));
        test::writeFile(file, launcher);
        int calls = 0;
        // The injected remover returns a sharing-violation code for its first failures calls and
        // after that removes the tree for real.
        removeTicketFolder(folder, file, [&](const std::string& path) {
            return ++calls <= failures ? Error::code("REMOVE_TREE: sharing violation") : removeTree(path);
        });
        if (failures == 1) {
            EXPECT_EQ(calls, 2);
            EXPECT_FALSE(test::exists(folder));
        } else {
            // After five failed attempts the file keeps its exact size but holds only spaces and
            // line ends, so no ticket text is left on disk.
            EXPECT_EQ(calls, 5);
            const std::string left = test::readFile(file);
            EXPECT_EQ(left.size(), launcher.size());
            EXPECT_EQ(left.find("tk_"), std::string::npos) << left;
            EXPECT_EQ(left.find_first_not_of(" \r\n"), std::string::npos) << left;
        }
    }
}

#ifndef _WIN32
// Returns the permission bits, including setuid, setgid and sticky, through the 07777 mask. It
// returns 0 when stat fails, which never equals the 0600 or 0700 expected below.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
#endif

// The launch hook stands in for the console run and inspects the launcher while it exists.
// runInstall must remove the private folder afterwards, whether the launch succeeds or reports
// INSTALL_FAILED.
TEST(InstallShop, RunInstallWritesAPrivateLauncherAndRemovesIt) {
    ShopRun s;
    REQUIRE_TEST_SHOP(s.shop);
    ASSERT_FALSE(s.shop.faults("[]"));
    // The user's temporary folder with a space, a quote and Chinese in its path.
    test::TempDir temp;
#ifdef _WIN32
    // TMP and TEMP both name this folder; the test does not create it.
    std::string tmp = joinPath(temp.path, "user 'o\xE4\xB8\xAD");
    test::ScopedEnv tmpEnv("TMP", tmp), tempEnv("TEMP", tmp);
#else
    // Field condition: moved to another disk, with a link among its ancestors.
    ASSERT_FALSE(makeFolder(temp.file("other-disk")));
    // profile is a symlink to other-disk. The later check that the launcher's grandparent equals
    // tmp shows that the path is used as given, not resolved through the link.
    ASSERT_EQ(::symlink(temp.file("other-disk").c_str(), temp.file("profile").c_str()), 0);
    std::string tmp = joinPath(temp.file("profile"), "user 'o\xE4\xB8\xAD");
    test::ScopedEnv tmpEnv("TMPDIR", tmp);
#endif
    // Each pass runs a fresh InstallRun whose hook records what it saw.
    for (bool launchFails : {false, true}) {
        std::string seenPath, seenText;
#ifndef _WIN32
        unsigned fileMode = 0, folderMode = 0;
#endif
        InstallRun r = s.run();
        r.launch = [&](const std::string& path) {
            seenPath = path;
            seenText = test::readFile(path);
#ifndef _WIN32
            fileMode = modeOf(path);
            // The mode of the private folder that holds the launcher.
            folderMode = modeOf(parentPath(path));
#endif
            return launchFails ? Error::code("INSTALL_FAILED") : Error();
        };
        // Codex over lanzou with a key, so a ticket is issued and written into the launcher.
        std::string message = runInstall("codex", "windows", "lanzou", "sk-install-test-0123456789", r);
        EXPECT_EQ(message, launchFails ? "安装未完成或已取消，请查看安装窗口中的具体提示后重试。"
                                       : "安装流程已结束，请以安装窗口中的结果为准。");
        // ASSERT stops here if the hook never ran, since every later check reads what it recorded.
        ASSERT_FALSE(seenPath.empty());
        EXPECT_EQ(baseName(seenPath), "install.cmd");
        // The launcher sits in a fresh folder directly below tmp, and that folder's name must
        // start with the prefix checked next.
        EXPECT_EQ(parentPath(parentPath(seenPath)), tmp);
        EXPECT_EQ(baseName(parentPath(seenPath)).rfind("Quorvel-Install-", 0), 0u);
        // The launcher carries an issued ticket but never the API key itself.
        EXPECT_NE(seenText.find(" -InstallTicket \""), std::string::npos);
        EXPECT_EQ(seenText.find("sk-install-test"), std::string::npos);
#ifndef _WIN32
        // Owner-only: read and write for the file, and full access for its folder.
        EXPECT_EQ(fileMode, 0600u);
        EXPECT_EQ(folderMode, 0700u);
#endif
        // The folder is removed after the launch returns, in both outcomes.
        EXPECT_FALSE(test::exists(parentPath(seenPath)));
    }
    // Nothing prepared: nothing written, nothing started.
    ASSERT_FALSE(s.shop.faults(R"([{"path":"*","fault":"refuse"}])"));
    InstallRun r = s.run();
    bool started = false;
    r.launch = [&](const std::string&) {
        started = true;
        return Error();
    };
    // The not-started message is a fixed prefix plus the prepare error, both for an unreachable
    // service and for the vscode lanzou validation error.
    EXPECT_EQ(runInstall("claude", "windows", "server", "", r), std::string("安装尚未开始：") + kUnreachable);
    EXPECT_EQ(runInstall("vscode", "windows", "lanzou", "", r),
              "安装尚未开始：该安装项当前只有服务器下载地址。");
    ASSERT_FALSE(s.shop.faults("[]"));
    // A ticket but no temporary folder: the user's Temp is a file, so the
    // private folder cannot be made below it (PRIVATE_FOLDER).
    {
        // A regular file named Temp serves as the temporary folder, so the private folder cannot
        // be created below it.
        test::TempDir other;
        const std::string file = other.file("Temp");
        test::writeFile(file, "");
#ifdef _WIN32
        test::ScopedEnv tmpFile("TMP", file), tempFile("TEMP", file);
#else
        test::ScopedEnv tmpFile("TMPDIR", file);
#endif
        EXPECT_EQ(runInstall("claude", "windows", "server", "", r),
                  "无法创建安装临时目录，请检查磁盘空间和权限。");
        // The directory still holds only that file, so nothing was written beside it.
        EXPECT_EQ(test::listDir(other.path), std::vector<std::string>{"Temp"});
    }
#ifndef _WIN32
    // The lookup itself fails (TEMP_FOLDER).
    {
        // A relative TMPDIR makes the lookup fail and gives the same message as a failed create.
        test::ScopedEnv relative("TMPDIR", "relative");
        EXPECT_EQ(runInstall("claude", "windows", "server", "", r),
                  "无法创建安装临时目录，请检查磁盘空间和权限。");
    }
#endif
    // None of the failure paths reached the launch hook.
    EXPECT_FALSE(started);
}

}  // namespace
}  // namespace kestrive
