# The detached updater that replaces the program's executable (Windows PowerShell).
kestrive_embed(kestrive_core programUpdateScript "${PROJECT_SOURCE_DIR}/src/assets/update/program-update.ps1")
