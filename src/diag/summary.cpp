// summary.txt and the look for the installed tools behind it.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "diag/bundle.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/paths.h"

namespace kestrive::diag {

namespace {

// One mebibyte, the most regularRead reads of a package.json.
constexpr std::uint64_t kPackageJsonCap = 1u << 20;
constexpr std::size_t kMaxExtensions = 10000;  // names read from the extensions folder

// A version as a tool's own file gives it, shown only when it looks like one.
std::string shownVersion(const std::string& version) {
    // Rejects anything longer than 40 bytes or holding a space before plain() is tried. "0.46.0"
    // shows, while "1.2 beta" gives an empty version.
    return version.size() <= 40 && version.find(' ') == std::string::npos && plain(version) ? version
                                                                                            : std::string();
}

// "version" of a package.json; empty when there is none to read.
std::string packageVersion(const std::string& file) {
    // A read error, a missing file, invalid JSON or a non-string "version" each yield an empty
    // string, shown as an unknown version.
    ReadResult read = regularRead(file, kPackageJsonCap);
    if (read.err || !read.bytes) return {};
    auto parsed = parseJson(decodeFileText(*read.bytes).text);
    if (parsed.err) return {};
    const JsonValue* version = jsonMember(parsed.value, "version");
    return version && version->isString() ? shownVersion(version->text) : std::string();
}

// Dotted versions compared number by number: 2.0.14 is newer than 2.0.9.
bool olderVersion(std::string_view a, std::string_view b) {
    // A missing part counts as 0, so "2.0" equals "2.0.0". Non-digit characters inside a part are
    // skipped, so "0-beta" reads as 0.
    while (!a.empty() || !b.empty()) {
        auto number = [](std::string_view& v) {
            std::size_t end = v.find('.');
            std::string_view part = v.substr(0, end);
            v = end == std::string_view::npos ? std::string_view() : v.substr(end + 1);
            std::uint64_t n = 0;
            for (char c : part)
                if (c >= '0' && c <= '9' && n < (1ull << 60)) n = n * 10 + static_cast<unsigned>(c - '0');
            return n;
        };
        std::uint64_t x = number(a), y = number(b);
        // The first differing number decides. For 2.0.14 against 2.0.9, 14 > 9, so the first is
        // not older.
        if (x != y) return x < y;
    }
    return false;
}

bool isFile(const std::string& path) {
    return inspectEntry(path).kind == EntryKind::file;
}

// The version field of a Store package's full name: name_version_arch__publisher.
ToolPresence storeTool(const char* shown, const char* name, const char* publisher) {
    ToolPresence t;
    t.name = shown;
    std::vector<std::string> found = storePackages(name, publisher);
    if (found.empty()) return t;
    t.present = true;
    // This skips the name and its underscore. For a name of length 6, the version starts at index
    // 7 and runs to the next "_".
    const std::size_t start = std::string(name).size() + 1;
    for (const std::string& full : found) {
        std::size_t end = full.find('_', start);
        std::string version =
            end == std::string::npos ? std::string() : shownVersion(full.substr(start, end - start));
        // The newest version across all matching packages is kept. An empty version compares as 0,
        // so it does not displace one with a nonzero number.
        if (t.version.empty() || olderVersion(t.version, version)) t.version = version;
    }
    return t;
}

// Looks under the npm global prefix in APPDATA. Without that variable, the tool is reported
// absent.
ToolPresence codexCli() {
    ToolPresence t;
    t.name = "Codex CLI";
    std::string appData = getEnv("APPDATA");
    if (appData.empty()) return t;
    std::string prefix = joinPath(appData, "npm");
    std::string package =
        joinPath(joinPath(joinPath(joinPath(prefix, "node_modules"), "@openai"), "codex"), "package.json");
    t.version = packageVersion(package);
    // Either a readable package version or the .cmd launcher counts as installed.
    t.present = !t.version.empty() || isFile(joinPath(prefix, "codex.cmd"));
    return t;
}

// The extension's folders are "anthropic.claude-code-<version>[-<platform>]".
std::string claudeCodeExtension() {
    std::string home = getEnv("USERPROFILE");
    if (home.empty()) home = getEnv("HOME");
    if (home.empty()) return {};
    // The listing is capped at kMaxExtensions names.
    auto names = listFolder(joinPath(joinPath(home, ".vscode"), "extensions"), kMaxExtensions);
    const std::string prefix = "anthropic.claude-code-";
    std::string newest;
    for (const std::string& name : names.value) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::size_t end = prefix.size();
        // Only the leading digits and dots count as the version, so a "-<platform>" suffix is left
        // out. A folder with none becomes "?".
        while (end < name.size() && ((name[end] >= '0' && name[end] <= '9') || name[end] == '.'))
            ++end;
        std::string version = name.substr(prefix.size(), end - prefix.size());
        if (version.empty()) version = "?";
        if (newest.empty() || olderVersion(newest, version)) newest = version;
    }
    return newest;
}

ToolPresence vsCode() {
    ToolPresence t;
    t.name = "VS Code";
    std::vector<std::string> roots;
    // The per-user install is checked first, then the program folders. The first folder holding
    // Code.exe supplies the version.
    if (std::string local = getEnv("LOCALAPPDATA"); !local.empty())
        roots.push_back(joinPath(joinPath(local, "Programs"), "Microsoft VS Code"));
    for (const char* variable : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"})
        if (std::string folder = getEnv(variable); !folder.empty())
            roots.push_back(joinPath(folder, "Microsoft VS Code"));
    for (const std::string& root : roots) {
        if (!isFile(joinPath(root, "Code.exe"))) continue;
        t.present = true;
        t.version = packageVersion(joinPath(joinPath(joinPath(root, "resources"), "app"), "package.json"));
        break;
    }
    std::string extension = claudeCodeExtension();
    // The extension note is set whether or not the editor itself was found.
    t.note = extension.empty() ? "Claude Code 扩展：未检测到" : "Claude Code 扩展 " + extension;
    return t;
}

std::string familyName(std::string_view id) {
    // Only the four known ids get a label. Any other id maps to one fixed label, so the state
    // file's own text never reaches the summary.
    if (id == "default") return "ChatGPT (default)";
    if (id == "claude") return "Claude (claude)";
    if (id == "gemini") return "Gemini (gemini)";
    if (id == "grok") return "Grok (grok)";
    // The state file is the customer's too: an id of no family is not shown.
    return "未知系列";
}

std::string twoDigits(int v) {
    char b[16];  // room for any int, so no build warns of truncation
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

std::string timeWithOffset(const LocalTime& t) {
    // The sign is taken apart from the magnitude. For example, 480 minutes gives "+08:00" and -330
    // gives "-05:30".
    int offset = std::abs(t.offsetMinutes);
    return readableTime(t) + " " + (t.offsetMinutes < 0 ? "-" : "+") + twoDigits(offset / 60) + ":" +
           twoDigits(offset % 60);
}

std::string orUnknown(const std::string& s) {
    return s.empty() ? "未知" : s;
}

}  // namespace

std::string readableTime(const LocalTime& t) {
    char b[80];  // room for six ints of any size
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return b;
}

std::vector<ToolPresence> detectTools() {
    // The order here is the order of the installed-tools lines in the summary.
    return {storeTool("Codex（ChatGPT 桌面版）", "OpenAI.Codex", "2p2nqsd0c76g0"), codexCli(), vsCode(),
            storeTool("Claude Desktop", "Claude", "pzs8sxrjxfjjc")};
}

std::string summaryText(const SummaryInput& in) {
    std::string s = "Kestrive 诊断信息\n";
    s += "生成时间：" + timeWithOffset(in.now) + "\n\n";
    s += "程序版本：" + in.programVersion + "（" + in.programLabel + "，修订 " +
         std::to_string(in.programRevision) + "）\n";
    s += "配置模板：" + orUnknown(in.templateVersion) + "（修订 " + std::to_string(in.templateRevision) +
         "，来源：" + (in.templateFromCache ? "更新缓存" : "程序内置") + "）\n";
    s += "Windows：" + orUnknown(in.system.windows) + "\n";
    s += "界面语言：" + orUnknown(in.system.uiLanguage) + "\n";
    // A code page of 0 is shown as unknown rather than as the number.
    s += "系统代码页：ANSI " + (in.system.ansiCodePage ? std::to_string(in.system.ansiCodePage) : "未知") +
         "，OEM " + (in.system.oemCodePage ? std::to_string(in.system.oemCodePage) : "未知") + "\n";
    char scale[64];
    std::snprintf(scale, sizeof scale, "%.2f", in.scale);
    s += "DPI：" +
         (in.dpi ? std::to_string(in.dpi) + "（系统缩放 " + std::to_string((in.dpi * 100 + 48) / 96) + "%）"
                 : std::string("未知")) +
         "，窗口比例 " + scale + "\n";
    s += "屏幕：" + std::to_string(in.system.screenWidth) + " × " + std::to_string(in.system.screenHeight) +
         "，工作区 " + std::to_string(in.system.workWidth) + " × " + std::to_string(in.system.workHeight) +
         "（左 " + std::to_string(in.system.workLeft) + "，上 " + std::to_string(in.system.workTop) +
         "）\n\n";

    s += "已安装的工具：\n";
    for (const ToolPresence& t : in.tools) {
        s += "  " + t.name + "：";
        if (!t.present)
            s += "未检测到";
        else
            s += t.version.empty() ? std::string("已安装（版本未知）") : "已安装，版本 " + t.version;
        if (!t.note.empty()) s += "；" + t.note;
        s += "\n";
    }

    s += "\n已保存的密钥：\n";
    for (std::string_view family : kFamilies) {
        // A family counts as saved only when the credentials map exists and holds its id. One line
        // is written per entry of kFamilies, whether saved or not.
        bool saved = in.state.Credentials && in.state.Credentials->count(std::string(family));
        s += "  " + familyName(family) + "：" + (saved ? "是" : "否") + "\n";
    }
    s += "上次切换的系列：" + (in.state.Family.empty() ? std::string("无") : familyName(in.state.Family)) +
         "\n\n";

    s += "上次连接检测：";
    // With no checks recorded, one line says so. Otherwise an overall line is followed by one line
    // per check.
    if (in.checks.empty()) {
        s += "未检测\n";
    } else {
        s += keyCheckSummary(in.checks) + "\n";
        for (const KeyCheck& check : in.checks)
            s += "  " + familyName(check.family) + "：" + keyCheckText(check) + "\n";
    }
    return s;
}

}  // namespace kestrive::diag
