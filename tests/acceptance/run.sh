#!/usr/bin/env bash
# Runs the window's acceptance suite: Kestrive.exe under Wine on a private Xvfb
# display with a private Wine prefix, driven by kestrive_acceptance.exe.
# Usage: tests/acceptance/run.sh <windows-build-folder> <artifacts-folder>
#        tests/acceptance/run.sh <windows-build-folder> --bench [runs]
#        (start-up time to an idle window and idle working set, median of runs)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
bench=""
if [ "${2:-}" = "--bench" ]; then
    bench="${3:-7}"
else
    mkdir -p "$2"
    artifacts="$(cd "$2" && pwd)"
fi

export WINEPREFIX="${KESTRIVE_ACCEPTANCE_PREFIX:-$build/acceptance-prefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
display="${KESTRIVE_ACCEPTANCE_DISPLAY:-:91}"
export DISPLAY="$display"

Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
stop() {
    wineserver -k 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
}
trap stop EXIT
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
done

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wine wineboot --init >/dev/null 2>&1 || true
    wine regedit "$(winepath -w "$here/fonts.reg")" >/dev/null 2>&1
    wineserver -w
fi

win() { winepath -w "$1"; }
if [ -n "$bench" ]; then
    # One start first so that the prefix's own first-run work is not measured.
    wine "$build/tests/acceptance/kestrive_acceptance.exe" --bench "$(win "$build/src/app/Kestrive.exe")" 1 >/dev/null
    wine "$build/tests/acceptance/kestrive_acceptance.exe" --bench "$(win "$build/src/app/Kestrive.exe")" "$bench"
    exit 0
fi
wine "$build/tests/acceptance/kestrive_acceptance.exe" \
    "$(win "$build/src/app/Kestrive.exe")" "$(win "$build/src/app/Kestrive-test.exe")" "$(win "$artifacts")" \
    "$(win "$here/controls.tsv")"
