#include "maintenance/windows_error.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrive {
namespace {

TEST(WindowsError, ExitCodesWithTheTopBitAreWindowsErrorsInWords) {
    struct Case {
        std::int64_t code;
        const char* want;
    } cases[] = {
        {0x80073CF3, "Windows 错误：0x80073CF3（缺少依赖包，或依赖包的版本不符）"},
        {0x80073D02, "Windows 错误：0x80073D02（Codex 仍在运行，文件被占用）"},
        {0x80070005, "Windows 错误：0x80070005（拒绝访问）"},
        // The last row of the table, and codes it does not know.
        {0x800B0109, "Windows 错误：0x800B0109（安装包的签名证书不受此电脑信任）"},
        {0x80073CF1, "Windows 错误：0x80073CF1"},
        {0x80000000, "Windows 错误：0x80000000"},
        {0xFFFFFFFF, "Windows 错误：0xFFFFFFFF"},
        {0xC000013A, "Windows 错误：0xC000013A"},
        // The worker's own codes and ordinary exit codes carry none.
        {0, ""},
        {1, ""},
        {201, ""},
        {209, ""},
        {3010, ""},
        {0x7FFFFFFF, ""},
        {0x100000000LL, ""},
        {-2147009293, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windowsErrorText(c.code), c.want) << std::hex << c.code;
        EXPECT_EQ(isWindowsError(c.code), std::string(c.want) != "") << std::hex << c.code;
    }
}

TEST(WindowsError, EveryRowOfTheTableIsFound) {
    std::string_view table = windowsErrorTable();
    ASSERT_FALSE(table.empty());
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        if (line.empty()) continue;
        std::int64_t code = std::stoll(std::string(line.substr(2, 8)), nullptr, 16);
        EXPECT_EQ(windowsErrorText(code), "Windows 错误：" + std::string(line.substr(0, 10)) + "（" +
                                              std::string(line.substr(11)) + "）")
            << line;
    }
}

}  // namespace
}  // namespace kestrive
