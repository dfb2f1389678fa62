// The diagnostic bundle: a zip of UTF-8 texts that a customer sends to the
// shop's support — a summary of the machine and the program, a listing of
// every file the program reads or writes for the user, redacted copies of the
// tools' configuration and the program updater's log. It never holds a key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diag/redact.h"
#include "keycheck/keycheck.h"
#include "keystore/state.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/system.h"

namespace kestrive::diag {

inline constexpr char kExportBusyText[] = "正在导出诊断信息...";
inline constexpr char kExportFailedText[] = "诊断包未能保存，请检查桌面和临时文件夹的写入权限。";
// An entry in which a saved key still stands after every rule.
inline constexpr char kWithheldText[] = "此文件未能确认不含密钥，内容已省略。\n";

struct ToolPresence {
    std::string name;  // as the summary shows it
    bool present = false;
    std::string version;  // empty when no file says
    std::string note;     // what else was found (the Claude Code extension)
};
// Codex (the ChatGPT desktop app), the Codex CLI, VS Code with the Claude
// Code extension, Claude Desktop: where they install for the current user.
std::vector<ToolPresence> detectTools();

struct SummaryInput {
    std::string programVersion;  // "V18-r7"
    std::string programLabel;    // the build's version label
    std::int64_t programRevision = 0;
    std::string templateVersion;
    std::int64_t templateRevision = 0;
    bool templateFromCache = false;
    SystemInfo system;
    unsigned dpi = 0;
    double scale = 1.0;  // the window's scale factor
    std::vector<ToolPresence> tools;
    // Which families have a saved key and the last family switched to; the
    // keys themselves never reach the text.
    State state;
    // The last connection check's results (they hold no key); empty when no
    // check ran in this session.
    std::vector<KeyCheck> checks;
    LocalTime now;
};
std::string summaryText(const SummaryInput& input);

// "YYYY-MM-DD hh:mm:ss", the form in which the bundle's texts show a time.
std::string readableTime(const LocalTime& t);

// files.txt: every file of the program's data folder, the Codex folder, the
// Claude Code folder and the Claude Desktop data folder that the program
// reads or writes, with the backup folders, each with size, time, SHA-256
// prefix and kind. `copies` is appended: what became of each copied file.
std::string filesListing(const std::vector<std::string>& copies);

struct BundleEntry {
    std::string name;  // inside the zip, "/"-separated
    std::string text;
};
// Everything the bundle holds, scrubbed and with the user's folders replaced.
std::vector<BundleEntry> bundleEntries(const SummaryInput& input, const UserPaths& paths);

// "Kestrive-诊断-YYYYMMDD-HHMMSS.zip".
std::string bundleName(const LocalTime& t);

struct ExportOps {
    std::function<Result<std::string>()> desktop;   // desktopFolder
    std::function<Result<std::string>()> temp;      // tempDirectory
    std::function<Error(const std::string&)> show;  // showInFolder
};
// The platform's own lookups and file manager.
ExportOps systemExportOps();

struct ExportResult {
    std::string path;
    bool onDesktop = false;
    Error err;
};
// Writes the zip owner-only under a temporary name beside its place, then
// moves it to a name that is not taken yet: the Desktop, or the temporary
// folder when there is no Desktop.
ExportResult writeBundle(const std::vector<BundleEntry>& entries, const LocalTime& now, const ExportOps& ops);

// The job: gathers, writes, shows the file; returns the status line text.
std::string runDiagnosticExport(const SummaryInput& input, const ExportOps& ops);

}  // namespace kestrive::diag
