// Small catalogue profiles shaped like the built-in ones, and a snapshot of a
// configuration folder for byte-for-byte comparisons.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codex/change_record.h"
#include "codex/profile.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/tempdir.h"

namespace kestrive::test {

inline Profile defaultProfile() {
    Profile p;
    p.ID = "default";
    p.Label = "OpenAI";
    p.Default = "gpt-5.2";
    p.Template =
        "model_provider = \"Open\"\n"
        "model = \"gpt-5.2\"\n"
        "review_model = \"gpt-5.2\"\n"
        "disable_response_storage = true\n"
        "\n"
        "[model_providers.Open]\n"
        "name = \"Open\"\n"
        "base_url = \"http://127.0.0.1:8080\"\n"
        "wire_api = \"responses\"\n"
        "requires_openai_auth = true\n";
    p.Models = {{"gpt-5.2", "GPT-5.2"}};
    return p;
}

inline Profile relayProfile(const std::string& id = "claude", const std::string& label = "Claude") {
    Profile p;
    p.ID = id;
    p.Label = label;
    p.Default = "claude-sonnet-4-5";
    p.Template =
        "model_provider = \"Open\"\n"
        "model = \"__QV_MODEL__\"\n"
        "review_model = \"__QV_MODEL__\"\n"
        "model_catalog_json = \"__QV_CATALOG_PATH__\"\n"
        "\n"
        "[model_providers.Open]\n"
        "name = \"Open\"\n"
        "base_url = \"http://127.0.0.1:8080/v1\"\n"
        "experimental_bearer_token = \"__QV_KEY__\"\n"
        "wire_api = \"responses\"\n"
        "requires_openai_auth = false\n"
        "supports_websockets = false\n";
    p.Catalog =
        "{\"models\":[{\"slug\":\"claude-sonnet-4-5\",\"context_window\":200000},{\"slug\":\"claude-opus\"}]"
        "}";
    p.Models = {{"claude-sonnet-4-5", "Claude Sonnet 4.5"}, {"claude-opus", "Claude Opus"}};
    return p;
}

// Top-level entries of a folder by name with their bytes, the backup folder
// and a backup's change record (tested on its own) aside; anything but a
// plain file shows as a marker, so a stray one counts.
inline std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const std::string& name : listDir(folder)) {
        if (name == "quorvel-backups" || name == kChangeRecordFile) continue;
        std::string path = joinPath(folder, name);
        ReadResult r = regularRead(path);
        out[name] = r.bytes ? *r.bytes : std::string("<not a plain file>");
    }
    return out;
}

// Writes a file when bytes are given, leaves it absent otherwise.
inline void place(const std::string& folder, const std::string& name,
                  const std::optional<std::string>& bytes) {
    if (bytes) writeFile(joinPath(folder, name), *bytes);
}

}  // namespace kestrive::test
