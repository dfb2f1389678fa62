// Carries every customer file of a folder into one template, for the
// differential test (carry_oracle.py), which judges the results with readers
// that are not ours. Native only.
//
//   carry_driver codex <template> <template in force or -> <folder>
//       for each NAME.toml: NAME.switch (what a switch writes) and
//       NAME.login (what the account-login reset leaves), each with a
//       NAME.<form>.note beside it when the note is shown
//   carry_driver claude <generated settings> <folder>
//       for each NAME.json: NAME.carried and NAME.carried.note (the note, or empty)
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "claude/carry.h"
#include "codex/carry.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace kestrive {
namespace {

std::optional<std::string> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool spill(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

bool result(const std::string& base, const std::string& text, bool notKept) {
    std::remove((base + ".note").c_str());
    return spill(base, text) && (!notKept || spill(base + ".note", kConfigNotKeptNote));
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool codex = mode == "codex" && argc == 5;
    if (!codex && !(mode == "claude" && argc == 4)) {
        std::fprintf(
            stderr,
            "usage: carry_driver codex <template> <in force|-> <folder> | claude <settings> <folder>\n");
        return 2;
    }
    std::optional<std::string> base = slurp(argv[2]);
    std::optional<std::string> inForce =
        codex && std::string(argv[3]) != "-" ? slurp(argv[3]) : std::string();
    const std::string folder = argv[codex ? 4 : 3];
    Result<std::vector<std::string>> names = listFolder(folder, 1000000);
    if (!base || !inForce || names.err) {
        std::fprintf(stderr, "carry_driver: cannot read the template or the folder\n");
        return 2;
    }
    std::sort(names.value.begin(), names.value.end());
    const std::string suffix = codex ? ".toml" : ".json";
    for (const std::string& name : names.value) {
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix))
            continue;
        const std::string path = joinPath(folder, name);
        const std::string stem = path.substr(0, path.size() - suffix.size());
        std::optional<std::string> existing = slurp(path);
        bool ok = existing.has_value();
        if (ok && codex) {
            CarriedConfig carried = carryCodexConfig(*base, existing, *inForce);
            ok = result(stem + ".switch", carried.text, carried.notKept);
            CarriedConfig only = codexCarriedOnly(*existing, *inForce);
            ok = ok && result(stem + ".login", only.text, only.notKept);
        } else if (ok) {
            CarriedSettings carried = carryClaudeSettings(*base, existing);
            ok = spill(stem + ".carried", carried.text) &&
                 spill(stem + ".carried.note", carriedSettingsNote(carried));
        }
        if (!ok) {
            std::fprintf(stderr, "carry_driver: cannot carry %s\n", path.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace
}  // namespace kestrive

int main(int argc, char** argv) {
    return kestrive::run(argc, argv);
}
