# The main line of each hidden lifecycle run. Their shared function library is
# "app-lifecycle.ps1" of the maintenance set (cmake/Maintenance.cmake).
kestrive_embed(kestrive_core restartCodexMain "${PROJECT_SOURCE_DIR}/src/lifecycle/scripts/restart-codex.ps1")
kestrive_embed(kestrive_core restartVSCodeMain "${PROJECT_SOURCE_DIR}/src/lifecycle/scripts/restart-vscode.ps1")
kestrive_embed(kestrive_core stopCodexMain "${PROJECT_SOURCE_DIR}/src/lifecycle/scripts/stop-codex.ps1")
