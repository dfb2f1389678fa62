// A private user profile in a temporary folder, laid out as the bundle finds
// one (Codex, Claude Code, Claude Desktop and Kestrive's own folders), with
// the environment pointing at it for the life of the object.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace kestrive::diag::test_profile {

inline std::string utf16le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii)
        out += std::string{c, '\0'};
    return out;
}

inline void mkdirs(const std::string& path) {
    for (std::size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
}

struct Profile {
    std::string user;
    test::TempDir root;
    std::string home = root.path + "/Users/" + user;
    std::string local = home + "/AppData/Local";
    std::string roaming = home + "/AppData/Roaming";
    std::string desktop = home + "/Desktop";
    std::string temp = local + "/Temp";
    std::vector<test::ScopedEnv> env;

    explicit Profile(std::string name) : user(std::move(name)) {
        for (const std::string& d :
             {desktop, temp, home + "/.codex/quorvel-backups/20261201-101010-0011223344556677",
              home + "/.claude", local + "/Claude-3p/configLibrary", local + "/Quorvel/Kestrive/updates"})
            mkdirs(d);
        env.reserve(9);  // a moved ScopedEnv would put the old value back
        env.emplace_back("HOME", home);
        env.emplace_back("LOCALAPPDATA", local);
        env.emplace_back("APPDATA", roaming);
        env.emplace_back("TEMP", temp);
        env.emplace_back("USERNAME", user);
        env.emplace_back("USER", user);
        env.emplace_back("CODEX_HOME", "");
        env.emplace_back("CLAUDE_CONFIG_DIR", "");
        env.emplace_back("CLAUDE_USER_DATA_DIR", "");
    }
};

}  // namespace kestrive::diag::test_profile
