// What each lifecycle operation must run, written out by hand: the library, the
// stop line and the operation's main line. A wrong composition or derivation of
// the texts differs from these.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "lifecycle/scripts.h"

namespace kestrive::test {

struct ExpectedLifecycleText {
    const char* name;  // also the file name the text writer gives it
    LifecycleOperation operation;
    std::string_view mainLine;
};

inline constexpr ExpectedLifecycleText kExpectedLifecycleTexts[] = {
    {"restart-codex", LifecycleOperation::restartApp,
     "try { $app = Find-QuorvelApp 'codex'; if ($null -eq $app) { exit 2 }; Stop-QuorvelApp @($app.Root); "
     "Start-QuorvelApp $app; exit 0 } catch { exit 1 }\n"},
    {"stop-codex", LifecycleOperation::stopCodex,
     "try { $app = Find-QuorvelApp 'codex'; if ($null -ne $app) { Stop-QuorvelApp @($app.Root) }; exit 0 } "
     "catch { exit 1 }\n"},
    {"restart-vscode", LifecycleOperation::restartVSCode,
     "try { $app = Find-QuorvelApp 'claude'; if ($null -eq $app) { exit 2 }; Stop-QuorvelApp @($app.Root); "
     "Start-QuorvelApp $app; exit 0 } catch { exit 1 }\n"},
    {"stop-vscode", LifecycleOperation::stopVSCode,
     "try { $app = Find-QuorvelApp 'claude'; if ($null -eq $app) { exit 2 }; Stop-QuorvelApp @($app.Root); "
     "exit 0 } catch { exit 1 }\n"},
    {"restart-desktop", LifecycleOperation::restartClaudeDesktop,
     "try { $app = Find-QuorvelApp 'desktop'; if ($null -eq $app) { exit 2 }; Stop-QuorvelApp @($app.Root); "
     "Start-QuorvelApp $app; exit 0 } catch { exit 1 }\n"},
};

// The embedded library file without its byte-order mark, then the two lines.
inline std::string expectedLifecycleText(std::string_view mainLine) {
    std::string_view library = appLifecycleFile();
    library.remove_prefix(3);
    return std::string(library) + "$ErrorActionPreference='Stop'\n" + std::string(mainLine);
}

// Equal texts, or where they part, with a little of each around it: the texts
// are several kilobytes long.
inline ::testing::AssertionResult sameText(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    std::size_t at = static_cast<std::size_t>(parted.first - actual.begin());
    std::size_t from = at > 60 ? at - 60 : 0;
    return ::testing::AssertionFailure()
           << "the texts part at byte " << at << " (lengths " << actual.size() << " and " << expected.size()
           << ")\n  actual:   ..." << actual.substr(from, 160) << "\n  expected: ..."
           << expected.substr(from, 160);
}

}  // namespace kestrive::test
