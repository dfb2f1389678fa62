// The bundle's copies, its assembly and the zip on the Desktop.
#include "diag/bundle.h"

#include <algorithm>

#include "claude/paths.h"
#include "codex/render.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/zip_write.h"
#include "update/cache.h"

namespace kestrive::diag {

namespace {

// Configuration files are small; a log that grew past this is not copied.
constexpr std::uint64_t kCopyCap = 4u << 20;
constexpr std::size_t kMaxDesktopEntries = 16;
constexpr std::size_t kMaxLibraryNames = 10000;  // names read from the library folder

enum class Kind { toml, json, members, log };

struct Source {
    std::string entry;  // name in the zip
    Result<std::string> file;
    Kind kind;
    Document document = Document::codexConfig;
};

Result<std::string> inFolder(const Result<std::string>& folder, std::initializer_list<const char*> names) {
    if (folder.err) return folder;
    std::string path = folder.value;
    for (const char* name : names)
        path = joinPath(path, name);
    return {path, {}};
}

// Entry files of Claude Desktop's library are named by their id.
bool entryFileName(const std::string& name) {
    if (name.size() != 41 || name.compare(36, 5, ".json") != 0) return false;
    return std::all_of(name.begin(), name.begin() + 36,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

std::vector<Source> sources() {
    std::vector<Source> out;
    auto codex = configDir();
    out.push_back({"codex/config.toml", inFolder(codex, {"config.toml"}), Kind::toml});
    out.push_back({"codex/auth.json.txt", inFolder(codex, {"auth.json"}), Kind::members});
    out.push_back({"claude/settings.json", inFolder(claudeDir(), {"settings.json"}), Kind::json,
                   Document::claudeSettings});
    auto desktop = claudeDesktopRoot();
    out.push_back({"claude-desktop/claude_desktop_config.json",
                   inFolder(desktop, {"claude_desktop_config.json"}), Kind::json, Document::claudeDesktop});
    out.push_back({"claude-desktop/configLibrary/_meta.json",
                   inFolder(desktop, {"configLibrary", "_meta.json"}), Kind::json, Document::claudeDesktop});
    if (!desktop.err) {
        auto names = listFolder(joinPath(desktop.value, "configLibrary"), kMaxLibraryNames);
        std::sort(names.value.begin(), names.value.end());
        std::size_t taken = 0;
        for (const std::string& name : names.value) {
            if (!entryFileName(name) || taken++ == kMaxDesktopEntries) continue;
            out.push_back({"claude-desktop/configLibrary/" + name,
                           {joinPath(joinPath(desktop.value, "configLibrary"), name), {}},
                           Kind::json,
                           Document::claudeDesktop});
        }
    }
    auto cache = cacheDirectory();
    out.push_back({"update/program-update.log", inFolder(cache, {"program-update.log"}), Kind::log});
    out.push_back(
        {"update/program-update-result.txt", inFolder(cache, {"program-update-result.txt"}), Kind::log});
    return out;
}

// One copy; `note` tells files.txt what became of it.
std::optional<BundleEntry> copyOf(const Source& s, const std::vector<std::string>& keys,
                                  const UserPaths& paths, std::string& note) {
    note = s.entry + "：";
    if (s.file.err) {
        note += "位置无法确定（" + s.file.err.text() + "）";
        return std::nullopt;
    }
    note += s.file.value + "，";
    ReadResult read = regularRead(s.file.value, kCopyCap);
    if (read.err) {
        note += "无法读取（" + read.err.text() + "），未复制";
        return std::nullopt;
    }
    if (!read.bytes) {
        note += "不存在";
        return std::nullopt;
    }
    DecodedText decoded = decodeFileText(*read.bytes);
    Redacted r;
    switch (s.kind) {
        // The user's folders are replaced before a path is judged element by element.
        case Kind::toml:
            r = redactToml(replaceUserPaths(decoded.text, paths), keys);
            break;
        case Kind::json:
            r = redactJson(replaceUserPaths(decoded.text, paths), s.document, keys);
            break;
        case Kind::members:
            r = memberList(decoded.text);
            break;
        case Kind::log:
            r.text = decoded.text;
            break;
    }
    if (r.err) {
        note += "无法解析（" + r.err.text() + "，编码 " + decoded.encoding + "），未复制";
        return std::nullopt;
    }
    note += s.kind == Kind::members ? "只列出成员名"
            : s.kind == Kind::log   ? "已复制，凭据已隐藏"
                                    : "已复制，字符串值已隐藏";
    if (decoded.encoding != "UTF-8") note += "（原文件编码 " + decoded.encoding + "）";
    return BundleEntry{s.entry, std::move(r.text)};
}

std::vector<std::string> savedKeys(const State& state) {
    std::vector<std::string> keys;
    if (state.Credentials)
        for (const auto& [family, credential] : *state.Credentials)
            if (!credential.API.empty()) keys.push_back(credential.API);
    if (!state.API.empty()) keys.push_back(state.API);
    return keys;
}

}  // namespace

std::vector<BundleEntry> bundleEntries(const SummaryInput& input, const UserPaths& paths) {
    const std::vector<std::string> keys = savedKeys(input.state);
    std::vector<BundleEntry> copies;
    std::vector<std::string> notes;
    std::vector<bool> logs;
    for (const Source& s : sources()) {
        std::string note;
        if (auto entry = copyOf(s, keys, paths, note)) {
            copies.push_back(std::move(*entry));
            logs.push_back(s.kind == Kind::log);
        }
        notes.push_back(std::move(note));
    }
    std::vector<BundleEntry> out;
    out.push_back({"summary.txt", summaryText(input)});
    out.push_back({"files.txt", filesListing(notes)});
    std::vector<bool> freeText = {false, false};
    for (std::size_t i = 0; i < copies.size(); ++i) {
        out.push_back(std::move(copies[i]));
        freeText.push_back(logs[i]);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        BundleEntry& e = out[i];
        e.text = freeText[i] ? freeTextCopy(e.text, keys, paths)
                             : replaceUserPaths(scrubSecrets(e.text, keys), paths);
        // The rules above leave no key; should one still stand, in any
        // encoding, the text goes.
        if (holdsKey(e.text, keys)) e.text = kWithheldText;
    }
    return out;
}

std::string bundleName(const LocalTime& t) {
    return "Kestrive-诊断-" + backupStamp(t) + ".zip";
}

ExportOps systemExportOps() {
    return {desktopFolder, tempDirectory, showInFolder};
}

namespace {

// The zip under a temporary name in the folder, then moved to the first of
// its names that is free.
ExportResult writeInto(const std::string& folder, const std::string& name, const std::string& bytes) {
    ExportResult result;
    const std::string temporary = joinPath(folder, name + "." + hexLower(randomBytes(8)) + ".tmp");
    if ((result.err = createPrivate(temporary, bytes))) return result;
    // A second export within the same second gets a number, never the first one's place.
    for (int n = 1; n <= 20; ++n) {
        std::string target = joinPath(
            folder, n == 1 ? name : name.substr(0, name.size() - 4) + "-" + std::to_string(n) + ".zip");
        result.err = moveNew(temporary, target);
        if (!result.err) {
            result.path = target;
            return result;
        }
        if (!isExistsError(result.err)) break;
    }
    removeFile(temporary);
    return result;
}

}  // namespace

ExportResult writeBundle(const std::vector<BundleEntry>& entries, const LocalTime& now,
                         const ExportOps& ops) {
    std::vector<ZipRecord> records;
    for (const BundleEntry& e : entries)
        records.push_back(zipRecord(e.name, e.text));
    const std::string bytes = writeZip(records);
    const std::string name = bundleName(now);

    // A Desktop that refuses the file (a protected folder, a full cloud drive)
    // leaves the temporary folder.
    ExportResult result;
    auto desktop = ops.desktop();
    if (!desktop.err && inspectEntry(desktop.value).kind == EntryKind::directory) {
        result = writeInto(desktop.value, name, bytes);
        result.onDesktop = !result.err;
        if (!result.err) return result;
    }
    auto temp = ops.temp();
    if (temp.err) {
        if (!result.err) result.err = temp.err;
        return result;
    }
    return writeInto(temp.value, name, bytes);
}

std::string runDiagnosticExport(const SummaryInput& input, const ExportOps& ops) {
    const std::vector<BundleEntry> entries = bundleEntries(input, userPathsFromEnvironment());
    ExportResult written = writeBundle(entries, input.now, ops);
    if (written.err) return kExportFailedText;
    // Not being able to show it changes nothing about where it is.
    ops.show(written.path);
    if (written.onDesktop) return "诊断包已保存到桌面：" + written.path;
    return "桌面不可用，诊断包已保存到：" + written.path;
}

}  // namespace kestrive::diag
