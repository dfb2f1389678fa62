# Sourced by tests/acceptance/run.sh and bench/startup.sh: a private Wine
# prefix (in the build folder unless KESTRIVE_ACCEPTANCE_PREFIX says) and a
# private Xvfb display (KESTRIVE_ACCEPTANCE_DISPLAY), both stopped when the
# sourcing script ends, after the script's own session_cleanup when it has
# one. Needs $build, the Windows build folder.
session_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export WINEPREFIX="${KESTRIVE_ACCEPTANCE_PREFIX:-$build/acceptance-prefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
display="${KESTRIVE_ACCEPTANCE_DISPLAY:-:91}"
export DISPLAY="$display"

Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
stop() {
    if declare -F session_cleanup >/dev/null; then session_cleanup; fi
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
    wine regedit "$(winepath -w "$session_here/fonts.reg")" >/dev/null 2>&1
    wineserver -w
fi
win() { winepath -w "$1"; }
