// Writes what Kestrive writes for Codex and Claude Code into a private folder,
// with the API base URL pointed at a local stub, so that the real programs can
// be run on it (tests/clients/judges.py). Native only.
//
//   clients_render models
//       one line per built-in profile: id, default model, another model or "-"
//   clients_render codex <profile> <model> <key> <folder> <stub origin>
//   clients_render claude <key> <folder> <stub origin>
//       write the files (keeping the settings of files already there, as
//       Kestrive does), then print the path the client must POST to
//   clients_render codex-undo ... / claude-undo ...
//       the same, then another change and its undo, so that the client reads
//       the files the undo restored
#include "platform/toml.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "assets/builtin.h"
#include "claude/code.h"
#include "codex/carry.h"
#include "codex/catalogue.h"
#include "codex/guarded.h"
#include "codex/render.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "restore/plan.h"
#include "restore/run.h"

namespace kestrive {
namespace {

bool undoAfter = false;

int fail(const std::string& what) {
    std::fprintf(stderr, "clients_render: %s\n", what.c_str());
    return 1;
}

struct Pointed {
    std::string text;
    std::string path;  // the base URL's path, to which the client appends its own
    Error err;
};

// Replaces the one quoted occurrence of `url` by the stub's origin followed by
// the URL's own path, so that only where the request goes changes.
Pointed pointAtStub(const std::string& text, const std::string& url, const std::string& stubOrigin) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {{}, {}, Error::code("base URL without a scheme: " + url)};
    std::size_t slash = url.find('/', scheme + 3);
    std::string path = slash == std::string::npos ? "" : url.substr(slash);
    const std::string quoted = jsonQuote(url);
    std::size_t at = text.find(quoted);
    if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos)
        return {{}, {}, Error::code("the base URL does not stand exactly once in the file")};
    std::string out = text;
    out.replace(at, quoted.size(), jsonQuote(stubOrigin + path));
    return {std::move(out), std::move(path), {}};
}

Result<std::vector<Profile>> builtin() {
    return validateProfiles(builtinProfilesGz());
}

std::map<std::string, std::optional<std::string>> snapshot(const std::string& folder) {
    std::map<std::string, std::optional<std::string>> out;
    for (const char* name : {"codex-models.json", "auth.json", "config.toml", "settings.json"})
        out[name] = regularRead(joinPath(folder, name), kConfigFileMaxBytes).bytes;
    return out;
}

// Another change made through `change`, then undone as the window's "还原"
// does; the folder must hold exactly what it held before the change.
int changeAndUndo(RestoreTool tool, const std::string& folder, const std::function<Error()>& change) {
    const auto before = snapshot(folder);
    if (Error err = change()) return fail("second change: " + err.text());
    if (snapshot(folder) == before) return fail("the second change changed nothing");
    RestoreFolders folders;
    (tool == RestoreTool::codex ? folders.codex : folders.claudeCode) = folder;
    auto profiles = builtin();
    RestorePlan plan = planUndo(readRestoreHistory(folders), profiles.value);
    if (plan.tools.size() != 1 || plan.conflicted()) return fail("no clean undo of the second change");
    RestoreOps ops;
    ops.codex.restart = ops.stopVSCode = ops.restartVSCode = ops.restartDesktop = [] { return Error(); };
    ops.codex.notInstalled = ops.notInstalled = [](const Error&) { return false; };
    ops.save = [](const State&) { return Error(); };
    JobOutcome out = runRestore(plan, State{}, profiles.value, ops);
    if (snapshot(folder) != before) return fail("the undo did not restore the files: " + out.text);
    return 0;
}

int models() {
    auto profiles = builtin();
    if (profiles.err) return fail("built-in catalogue: " + profiles.err.text());
    for (const Profile& p : profiles.value) {
        std::string other = "-";
        for (const Model& m : p.Models) {
            if (m.Slug != p.Default) {
                other = m.Slug;
                break;
            }
        }
        std::printf("%s %s %s\n", p.ID.c_str(), p.Default.c_str(), other.c_str());
    }
    return 0;
}

int codex(const std::string& id, const std::string& model, const std::string& key, const std::string& folder,
          const std::string& stub) {
    auto profiles = builtin();
    if (profiles.err) return fail("built-in catalogue: " + profiles.err.text());
    const Profile* profile = nullptr;
    for (const Profile& p : profiles.value)
        if (p.ID == id) profile = &p;
    if (!profile) return fail("no profile " + id);
    auto files = render(model, key, folder, *profile);
    if (files.err) return fail("render: " + files.err.text());

    std::string& config = files.value.at(kCodexConfigFile);
    toml::parse_result parsed = toml::parse(config);
    if (!parsed) return fail("rendered config.toml does not parse");
    auto provider = parsed.table()["model_provider"].value<std::string>();
    auto url = provider ? parsed.table()["model_providers"][*provider]["base_url"].value<std::string>()
                        : std::nullopt;
    if (!url) return fail("rendered config.toml names no provider base URL");
    Pointed pointed = pointAtStub(config, *url, stub);
    if (pointed.err) return fail(pointed.err.text());
    config = pointed.text;

    // As a switch does: the settings of a config.toml already there are kept.
    SwitchCarry carried = carryIntoSwitch(folder, files.value, profiles.value);
    if (carried.err) return fail("read config.toml: " + carried.err.text());
    if (carried.notKept) return fail("the existing config.toml was not kept");
    if (Error err = applyConfigurationExpected(folder, files.value, carried.expected))
        return fail("write: " + err.text());
    if (undoAfter) {
        const Profile& other = profiles.value[profile->ID == "default" ? 1 : 0];
        int rc = changeAndUndo(RestoreTool::codex, folder, [&]() -> Error {
            auto second = render(other.Default, "sk-second-change-0123456789", folder, other);
            if (second.err) return second.err;
            return applyConfigurationExpected(folder, second.value, std::nullopt);
        });
        if (rc) return rc;
    }
    std::printf("%s/responses\n", pointed.path.c_str());
    return 0;
}

int claude(const std::string& key, const std::string& folder, const std::string& stub) {
    if (setenv("CLAUDE_CONFIG_DIR", folder.c_str(), 1) != 0) return fail("cannot set CLAUDE_CONFIG_DIR");
    std::string note;
    if (Error err = applyClaude(key, atomicReplace, &note)) return fail("applyClaude: " + err.text());
    if (!note.empty()) return fail("the existing settings.json was not kept whole: " + note);

    const std::string file = joinPath(folder, "settings.json");
    ReadResult written = regularRead(file, kConfigFileMaxBytes);
    if (written.err || !written.bytes) return fail("settings.json was not written");
    auto json = parseJson(*written.bytes);
    const JsonValue* env = json.err ? nullptr : jsonMember(json.value, "env");
    const JsonValue* url = env ? jsonMember(*env, "ANTHROPIC_BASE_URL") : nullptr;
    if (!url || !url->isString()) return fail("settings.json holds no ANTHROPIC_BASE_URL");
    Pointed pointed = pointAtStub(*written.bytes, url->text, stub);
    if (pointed.err) return fail(pointed.err.text());
    if (Error err = applyConfigurationExpected(folder, {{"settings.json", pointed.text}},
                                               ExpectedFiles{{"settings.json", written.bytes}}))
        return fail("rewrite: " + err.text());
    if (undoAfter) {
        int rc = changeAndUndo(RestoreTool::claudeCode, folder,
                               [] { return applyClaude("sk-second-change-0123456789"); });
        if (rc) return rc;
    }
    std::printf("%s/v1/messages\n", pointed.path.c_str());
    return 0;
}

}  // namespace
}  // namespace kestrive

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "codex-undo" || command == "claude-undo") {
        kestrive::undoAfter = true;
        command.resize(command.size() - 5);
    }
    if (command == "models" && argc == 2) return kestrive::models();
    if (command == "codex" && argc == 7) return kestrive::codex(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (command == "claude" && argc == 5) return kestrive::claude(argv[2], argv[3], argv[4]);
    return kestrive::fail(
        "usage: models | codex[-undo] <profile> <model> <key> <folder> <stub> | "
        "claude[-undo] <key> <folder> <stub>");
}
