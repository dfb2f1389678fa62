/*
 * Looks up the embedded installer launcher text by launcher folder and product, returning the text
 * of the first matching table entry. The table pairs the folders vip and tokyo with four launcher
 * names, and the lanzou route of codex selects its own launcher.
 */
#include "install/run.h"

namespace kestrive {

// Made at build time from src/assets/installer-launchers (cmake/Installers.cmake).
std::string_view installer_vip_codex();
std::string_view installer_vip_codex_lanzou();
std::string_view installer_vip_vscode();
std::string_view installer_vip_claude();
std::string_view installer_tokyo_codex();
std::string_view installer_tokyo_codex_lanzou();
std::string_view installer_tokyo_vscode();
std::string_view installer_tokyo_claude();

Result<std::string_view> installerLauncher(std::string_view folder, std::string_view product,
                                           std::string_view route, std::string_view platform) {
    struct Entry {
        std::string_view folder;
        std::string_view name;
        std::string_view (*text)();
    };
    static const Entry kLaunchers[] = {
        {"vip", "codex", installer_vip_codex},       {"vip", "codex-lanzou", installer_vip_codex_lanzou},
        {"vip", "vscode", installer_vip_vscode},     {"vip", "claude", installer_vip_claude},
        {"tokyo", "codex", installer_tokyo_codex},   {"tokyo", "codex-lanzou", installer_tokyo_codex_lanzou},
        {"tokyo", "vscode", installer_tokyo_vscode}, {"tokyo", "claude", installer_tokyo_claude},
    };
    Result<std::string_view> out;
    // mac gets its own code. Any other platform except windows matches no entry and ends in
    // INSTALL_LAUNCHER.
    if (platform == "mac") {
        out.err = Error::code("INSTALL_MAC_LAUNCHER");
        return out;
    }
    std::string name(product);
    // Only codex has a lanzou variant. vscode or claude with route lanzou keep their plain name,
    // and an unknown product or folder finds no entry.
    if (product == "codex" && route == "lanzou") name = "codex-lanzou";
    for (const Entry& e : kLaunchers) {
        if (platform == "windows" && e.folder == folder && e.name == name) {
            out.value = e.text();
            return out;
        }
    }
    out.err = Error::code("INSTALL_LAUNCHER");
    return out;
}

}  // namespace kestrive
