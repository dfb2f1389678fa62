// The three Codex maintenance buttons end to end: Kestrive.exe under Wine with
// the powershell.exe stand-in in place of the console run, so that its exit
// code picks the result text.
#include <gtest/gtest.h>

#include <string>

#include "acceptance/driver.h"
#include "acceptance/standin.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace kestrive::acceptance {
namespace {

struct Button {
    int id;
    const char* action;
    const char* question;
};
const Button kButtons[] = {
    {513, "cli", "此操作只安装或更新 Codex CLI，不改登录和模型配置。是否继续？"},
    {514, "app",
     "将重新下载 Codex App，并以管理员权限安装。安装前会关闭正在运行的 "
     "App，请保存工作。不会写入登录或模型配置。"
     "是否继续？"},
    {515, "redirect",
     "如果更新 Codex App 后仍没有最新模型，请先安装或更新 CLI，再重定向 App 到 CLI。将备份旧指向并重新打开 "
     "App，"
     "请先保存工作。是否继续？"},
};

// The PowerShell text of the last run the stand-in logged ("-EncodedCommand" and its value).
std::string lastCommand(const StandIn& standIn) {
    std::vector<std::string> lines = standIn.lines();
    for (std::size_t i = lines.size(); i-- > 1;) {
        if (lines[i - 1] != "-EncodedCommand") continue;
        auto bytes = base64Decode(lines[i]);
        if (!bytes || bytes->size() % 2) return {};
        std::u16string text;
        for (std::size_t k = 0; k < bytes->size(); k += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[k]) |
                                                 static_cast<unsigned char>((*bytes)[k + 1]) << 8));
        return fromUtf16(text);
    }
    return {};
}

// Files and folders directly inside a folder.
int entries(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    do {
        std::wstring name = data.cFileName;
        n += name != L"." && name != L"..";
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return n;
}

void runButtons(const wchar_t* exitCode, const std::string& result) {
    Profile profile;
    StandIn standIn(exitCode, profile);
    if (!standIn.ready) GTEST_SKIP() << "the stand-in replaces powershell.exe only inside a Wine prefix";
    App app;
    ASSERT_TRUE(app.start(paths().program, profile));
    HWND main = app.waitForWindow();
    ASSERT_TRUE(main);
    click(main, 405);
    const std::wstring parent = profile.localAppData() + L"\\Quorvel\\CodexUpdate";

    for (const Button& button : kButtons) {
        SCOPED_TRACE(button.action);
        // No: nothing starts, nothing is shown.
        const std::string before = statusText(main);
        click(main, button.id);
        MessageBoxInfo box = waitForMessageBox(app.pid());
        ASSERT_TRUE(box.hwnd);
        EXPECT_EQ(box.text, button.question);
        EXPECT_EQ(box.caption, "Kestrive");
        const int runs = standIn.runs();
        answer(box, IDNO);
        settle(main);
        EXPECT_EQ(standIn.runs(), runs);
        EXPECT_EQ(statusText(main), before);

        // Yes: one console run of the launcher in a work folder that is gone afterwards.
        click(main, button.id);
        box = waitForMessageBox(app.pid());
        ASSERT_TRUE(box.hwnd);
        answer(box, IDYES);
        EXPECT_TRUE(waitForStatus(main, result, 60000)) << statusText(main);
        EXPECT_EQ(standIn.runs(), runs + 1);
        const std::string command = lastCommand(standIn);
        const std::string folder = narrow(parent) + "\\Quorvel-CodexUpdate-";
        EXPECT_EQ(command.rfind("& '" + folder, 0), 0u) << command;
        EXPECT_NE(command.find("\\Update.cmd'; exit $LASTEXITCODE"), std::string::npos) << command;
        EXPECT_EQ(entries(parent), 0);
    }
}

TEST(CodexUpdateCommands, QuestionsThenRunsThatSucceed) {
    runButtons(L"0", "Codex 更新操作已完成。登录和模型配置未由更新工具修改。");
}

TEST(CodexUpdateCommands, RunsThatFailOrWereCancelled) {
    runButtons(L"1", "Codex 更新未完成或已取消，请查看更新窗口中的具体错误。");
}

}  // namespace
}  // namespace kestrive::acceptance
