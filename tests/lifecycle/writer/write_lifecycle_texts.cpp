// Writes the lifecycle texts exactly as the program runs them, one file per
// operation, and the maintenance library as the program writes it out, into
// the folder given as the only argument. The PowerShell tests run these files.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "lifecycle/expected_texts.h"
#include "lifecycle/scripts.h"

namespace {

bool writeText(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (out) return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_lifecycle_texts <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    if (!writeText(folder + "/app-lifecycle.ps1", kestrive::appLifecycleFile())) return 1;
    for (const auto& entry : kestrive::test::kExpectedLifecycleTexts) {
        auto text = kestrive::lifecycleText(entry.operation);
        if (text.err) {
            std::fprintf(stderr, "%s: %s\n", entry.name, text.err.text().c_str());
            return 1;
        }
        if (!writeText(folder + "/" + entry.name + ".ps1", text.value)) return 1;
    }
    return 0;
}
