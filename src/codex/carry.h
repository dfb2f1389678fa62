// The customer's own settings in an existing "config.toml" that a switch and
// the account-login reset keep. Only settings that shape the customer's own
// machine are kept, by name; what decides where requests go and with which key
// always comes from the template.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/guarded.h"
#include "codex/profile.h"
#include "codex/render.h"

namespace kestrive {

// Settings that only shape the customer's machine, never what is sent to the
// relay. The active `profile` is left out on purpose: it would override the
// template's model and provider.
inline constexpr std::string_view kCodexCarriedKeys[] = {
    "mcp_servers",
    "projects",
    "profiles",
    "approval_policy",
    "sandbox_mode",
    "sandbox_workspace_write",
    "windows",
    "notice",
    "windows_wsl_setup_acknowledged",
    "shell_environment_policy",
    "tui",
    "notify",
    "history",
    "file_opener",
    "hide_agent_reasoning",
    "show_raw_agent_reasoning",
};

// Added to a success text when the existing file could not be kept.
inline constexpr char kConfigNotKeptNote[] = "（原配置无法解析，未保留自定义设置，已备份。）";

// Larger files are not parsed: they count as unreadable and are replaced
// whole (the backup keeps them).
inline constexpr std::size_t kCarryMaxBytes = 4u * 1024 * 1024;

struct CarriedConfig {
    std::string text;
    // The existing file could not be parsed (or its settings could not be
    // written back with the same meaning): nothing of it was kept.
    bool notKept = false;
};

// The rendered template, byte for byte, plus the existing file's allow-listed
// settings that the template does not set (key by key inside a table both
// define). Top-level values go before the template, since TOML has no way back
// to the root table after a table header; tables go after it. The result is
// parsed again and must mean the template plus exactly what was kept.
// A setting equal to what `inForce` (the template that wrote the existing file,
// placeholders and all; empty when none is known) sets there is that
// template's, not the customer's, and is not kept.
CarriedConfig carryCodexConfig(std::string_view rendered, const std::optional<std::string>& existing,
                               std::string_view inForce = {});

// Only the allow-listed settings of an existing file, as TOML; an empty text
// when it has none, or when it cannot be parsed (then `notKept`).
CarriedConfig codexCarriedOnly(std::string_view existing, std::string_view inForce = {});

// The current template of the family that the newest switch recorded in the
// folder's backups named: what wrote the settings that stand there now. Empty
// when no switch is recorded or its family is not in the catalogue.
std::string templateInForce(const std::string& folder, const std::vector<Profile>& catalogue);

// For a switch: reads the folder's "config.toml" now and carries its settings
// into the rendered files. `expected` holds the bytes the merge was made from,
// so that the guarded writer refuses a file changed in between.
struct SwitchCarry {
    ExpectedFiles expected;
    bool notKept = false;
    Error err;  // reading the existing file failed; nothing may be written
};
SwitchCarry carryIntoSwitch(const std::string& folder, FileMap& files,
                            const std::vector<Profile>& catalogue = {});

}  // namespace kestrive
