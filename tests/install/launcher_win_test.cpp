// The batch part of the installer launchers under Wine's cmd.exe, with the
// powershell.exe stand-in in place of both PowerShell runs (the download
// step, then the bootstrap): what the bootstrap is handed, and that nothing
// runs after a failed download.
#include <gtest/gtest.h>

#include "install/run.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/standin.h"

namespace kestrive {
namespace {

class LauncherBatch : public test::PowerShellStandIn {
  protected:
    // Runs the personalized launcher with cmd.exe, its input the null device
    // (so the closing key press returns at once); the exit code.
    std::uint32_t runLauncher(const char* product, const char* route, const std::string& ticket) {
        auto launcher = installerLauncher("vip", product, route, "windows");
        EXPECT_FALSE(launcher.err);
        auto text = personalizeInstall(launcher.value, product, "windows", ticket);
        EXPECT_FALSE(text.err);
        std::string path = temp_.file("install.cmd");
        test::writeFile(path, text.value);
        ProcessRequest request;
        request.program = joinPath(joinPath(getEnv("SystemRoot"), "System32"), "cmd.exe");
        request.args = {"/c", path};
        request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Error err = runProcess(request);
        return err ? exitCodeOf(err).value_or(0xFFFF) : 0;
    }
};

TEST_F(LauncherBatch, HandsTheTicketToTheBootstrap) {
    const std::string ticket = "Ticket_0123456789abcdefXYZ";
    std::uint32_t code = 0xFFFF;
    run("0", [&] {
        code = runLauncher("codex", "lanzou", ticket);
        return Error();
    });
    EXPECT_EQ(code, 0u);
    auto runs = seen();
    ASSERT_EQ(runs.size(), 2u);
    // First the download step, read from the launcher itself.
    ASSERT_EQ(runs[0].args.size(), 6u);
    EXPECT_EQ(runs[0].args[4], "-Command");
    // Then the verified bootstrap with the package and the ticket.
    const auto& args = runs[1].args;
    ASSERT_EQ(args.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File"}));
    EXPECT_EQ(baseName(args[5]).rfind("Quorvel-Bootstrap-20261005-codex-acl1-", 0), 0u) << args[5];
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.begin() + 10),
              (std::vector<std::string>{"-Mode", "codex", "-ProductName", "ChatGPT"}));
    EXPECT_EQ(args[11], installerOrigins()[0] + "/lanzou-download/windows-20260928-imagegen-skill1");
    EXPECT_EQ(args[12], "-ExpectedSha256");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 14, args.end()),
              (std::vector<std::string>{"-InstallTicket", ticket}));
}

// Without a ticket: a failed download (the stand-in's code 3) ends the
// launcher with 1 before anything else runs; a good one runs the bootstrap
// without a ticket argument.
TEST_F(LauncherBatch, WithoutATicket) {
    struct Case {
        const char* behaviour;
        std::uint32_t code;
        std::size_t runs;
    } cases[] = {{"3", 1, 1}, {"0", 0, 2}};
    for (const auto& c : cases) {
        for (const char* product : {"codex", "vscode", "claude"}) {
            if (test::exists(log_)) {
                ASSERT_FALSE(removeFile(log_));
            }
            std::uint32_t code = 0xFFFF;
            run(c.behaviour, [&] {
                code = runLauncher(product, "server", "");
                return Error();
            });
            EXPECT_EQ(code, c.code) << product << " " << c.behaviour;
            auto runs = seen();
            ASSERT_EQ(runs.size(), c.runs) << product << " " << c.behaviour;
            if (c.runs == 2) {
                // The bootstrap's arguments end with the codex switch, or with its own path.
                EXPECT_EQ(runs[1].args.back(),
                          std::string(product) == "codex" ? "-SkipAuth" : runs[1].args[5])
                    << product;
            }
        }
    }
}

}  // namespace
}  // namespace kestrive
