#!/usr/bin/env bash
# Start-up benchmark: Kestrive.exe against the floor program of its window,
# under Wine on a private Xvfb display with a private Wine prefix, started in
# alternation; prints both times to idle, both working sets and the ratios.
# Usage: bench/startup.sh <windows-build-folder> [runs, default 5] [Kestrive.exe, default the build's]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
runs="${2:-5}"
program="$(realpath "${3:-$build/src/app/Kestrive.exe}")"
for exe in "$program" "$build/bench/kestrive_startup_floor.exe" "$build/bench/kestrive_startup_idle.exe"; do
    [ -f "$exe" ] || { echo "missing $exe: build the Windows tree first" >&2; exit 1; }
done

source "$root/tests/acceptance/wine-session.sh"
# A running wineserver, so that neither program pays for starting it.
wineserver -p 2>/dev/null || true

wine "$build/bench/kestrive_startup_idle.exe" "$(win "$program")" \
    "$(win "$build/bench/kestrive_startup_floor.exe")" "$runs"
