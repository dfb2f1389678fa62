// files.txt: the program's files for this user, looked at without following
// links and without fetching cloud files.
#include <algorithm>

#include "claude/paths.h"
#include "codex/render.h"
#include "diag/bundle.h"
#include "keystore/statefile.h"
#include "platform/crypto.h"
#include "platform/entries.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kestrive::diag {

namespace {

// Program archives and the recovery archive are the largest files listed.
constexpr std::uint64_t kHashCap = 64u << 20;
// Sections start each named entry at depth 1, so folders down to depth 6 get their own line, but a
// folder at depth 6 gets a "…" line instead of its contents.
constexpr int kMaxDepth = 6;
// Only lines written through line() count toward this cap; section headings and the list of copies
// are appended directly and are never cut.
constexpr int kMaxLines = 4000;
constexpr std::size_t kMaxNames = 10000;  // names read from one folder

// `lines` counts every call to line(), including those dropped past the cap.
struct Listing {
    std::string out;
    int lines = 0;
};

std::string sizeText(std::uint64_t size) {
    return std::to_string(size) + " 字节";
}

// Offline cloud files are never read, so listing them does not fetch them. The read is bounded by
// kHashCap, and only the first 16 hex characters (8 bytes) of the digest are shown.
std::string hashText(const std::string& path, const EntryDetails& d) {
    if (d.offline) return "SHA-256 未计算：云端文件不在本机";
    ReadResult read = regularRead(path, kHashCap);
    if (read.err) return "SHA-256 未计算：" + read.err.text();
    if (!read.bytes) return "SHA-256 未计算：读取时已不存在";
    return "SHA-256 " + hexLower(sha256(*read.bytes)).substr(0, 16);
}

// With lines at 3999, this call writes its text and lines becomes 4000. The next call writes the
// omission note once and drops its text. Every later call is dropped silently, because lines is
// past 4000.
void line(Listing& l, const std::string& text) {
    if (l.lines == kMaxLines) l.out += "……其余条目已省略\n";
    if (l.lines++ >= kMaxLines) return;
    l.out += text + "\n";
}

// Each entry is examined without following links. Links and special files are listed but never
// opened, and only directories are descended into.
void walk(Listing& l, const std::string& path, int depth) {
    EntryDetails d = entryDetails(path);
    if (d.err) return line(l, path + "\t无法读取：" + d.err.text());
    const std::string cloud = d.cloud ? "（云文件）" : "";
    switch (d.kind) {
        case EntryKind::missing:
            return line(l, path + "\t不存在");
        case EntryKind::link:
            return line(l, path + "\t链接（未跟随）\t" + readableTime(d.modified));
        case EntryKind::special:
            return line(l, path + "\t特殊文件（未读取）");
        case EntryKind::otherReparse:
            return line(l, path + "\t文件" + (cloud.empty() ? "（重解析点）" : cloud) + "\t" +
                               sizeText(d.size) + "\t" + readableTime(d.modified) + "\t" + hashText(path, d));
        case EntryKind::file:
            return line(l, path + "\t文件" + cloud + "\t" + sizeText(d.size) + "\t" +
                               readableTime(d.modified) + "\t" + hashText(path, d));
        case EntryKind::directory:
            break;
    }
    line(l, path + kPathSeparator + "\t文件夹" + cloud + "\t" + readableTime(d.modified));
    if (depth >= kMaxDepth) return line(l, path + kPathSeparator + "…\t更深的文件夹未列出");
    auto names = listFolder(path, kMaxNames);
    if (names.err) return line(l, path + kPathSeparator + "*\t无法列出：" + names.err.text());
    // Sorting keeps the listing's order the same between runs, whatever order the folder returns.
    std::sort(names.value.begin(), names.value.end());
    for (const std::string& name : names.value)
        walk(l, joinPath(path, name), depth + 1);
}

// An empty name walks the folder itself. If the folder cannot be found, the section holds one line
// with the error and nothing is walked.
void section(Listing& l, const std::string& title, const Result<std::string>& folder,
             const std::vector<std::string>& names) {
    l.out += "\n[" + title + "]\n";
    if (folder.err) return line(l, "文件夹无法确定：" + folder.err.text());
    for (const std::string& name : names)
        walk(l, name.empty() ? folder.value : joinPath(folder.value, name), 1);
}

}  // namespace

std::string filesListing(const std::vector<std::string>& copies) {
    Listing l;
    l.out =
        "Kestrive 为当前用户读写的文件（大小、修改时间、SHA-256 前 16 "
        "位、类型；链接不跟随，云端文件不下载）\n";
    Result<std::string> data;
    auto state = statePath();
    // An error from statePath is passed on, so this section reports it instead of listing a wrong
    // folder.
    if (state.err)
        data.err = state.err;
    else
        data.value = parentPath(state.value);
    // The state file, the update cache and the recovery folder all live here.
    section(l, "Kestrive 数据（状态文件、更新缓存、恢复工具）", data, {""});
    section(l, "Codex", configDir(),
            {"config.toml", "auth.json", "codex-models.json", ".quorvel-config.lock", "quorvel-backups"});
    section(l, "Claude Code", claudeDir(), {"settings.json", ".quorvel-config.lock", "quorvel-backups"});
    section(l, "Claude Desktop", claudeDesktopRoot(),
            {"claude_desktop_config.json", "configLibrary", "quorvel-backups"});
    // Copies are appended word for word, outside the line cap.
    l.out += "\n[诊断包中的副本]\n";
    for (const std::string& c : copies)
        l.out += c + "\n";
    return l.out;
}

}  // namespace kestrive::diag
