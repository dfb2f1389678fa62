#!/usr/bin/env bash
# Builds Kestrive.exe and starts it under Wine, with the local shop service on
# 127.0.0.1 when it is built. Without a display the window runs on Xvfb where
# nobody can see it: a screenshot of it, once idle, goes to the build folder.
# KESTRIVE_RUN_DISPLAY picks the Xvfb display (default: the first free one).
#
# tools/run.sh --docs-picture remakes the README's picture, docs/kestrive-window.png:
# the install page of a fresh start, always on a private Xvfb. Run it when the
# window changes, look at the picture, and commit it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
mode="${1:-}"
case "$mode" in
    "" | --docs-picture) ;;
    *)
        echo "usage: tools/run.sh [--docs-picture]" >&2
        exit 2
        ;;
esac
bash tools/deps.sh
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build build/win -j2
if [ -z "$mode" ]; then
    cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIVE_TESTS=OFF -DKESTRIVE_BENCH=OFF >/dev/null
    cmake --build build/native -j2
fi

pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "$mode" ] && [ -x build/native/tools/shop/kestrive-shop ]; then
    # The Windows build's publish folder is signed with the key compiled into Kestrive.exe;
    # the two origins listen on the ports that build was configured with.
    setting() { sed -n "s/^$1:[A-Z]*=//p" build/win/CMakeCache.txt; }
    build/native/tools/shop/kestrive-shop --root build/win/assets/publish --db build/shop-tickets.db \
        --vip-port "$(setting KESTRIVE_VIP_PORT)" --tokyo-port "$(setting KESTRIVE_TOKYO_PORT)" &
    pids+=($!)
fi
export KESTRIVE_WINEPREFIX="$root/build/wineprefix"
bash tools/wine-prefix.sh

if [ -z "$mode" ] && [ -n "${DISPLAY:-}" ]; then
    bash tools/wine-run.sh build/win/src/app/Kestrive.exe
    exit 0
fi

# No display: a private Xvfb, then the window's picture once it is idle.
if [ -n "${KESTRIVE_RUN_DISPLAY:-}" ]; then
    Xvfb "$KESTRIVE_RUN_DISPLAY" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY="$KESTRIVE_RUN_DISPLAY"
    for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break
        sleep 0.1
    done
else
    # Xvfb takes a free display and writes its number once it accepts clients.
    numberFile="$(mktemp)"
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$numberFile" >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
        [ -s "$numberFile" ] && break
        sleep 0.1
    done
    export DISPLAY=":$(head -n 1 "$numberFile")"
    rm -f "$numberFile"
fi
if [ "$mode" = --docs-picture ]; then
    # Scale 1.0 on this screen; the driver starts the program with a private profile and ends it.
    picture="$root/build/kestrive-window-docs.png"
    rm -f "$picture"
    bash tools/wine-run.sh build/win/tests/acceptance/kestrive_acceptance.exe --picture \
        "$(WINEPREFIX="$KESTRIVE_WINEPREFIX" winepath -w "$picture" 2>/dev/null)" \
        "$(WINEPREFIX="$KESTRIVE_WINEPREFIX" winepath -w build/win/src/app/Kestrive.exe 2>/dev/null)" \
        >/dev/null 2>&1 || true
    if [ ! -s "$picture" ]; then
        echo "no picture of the window could be taken" >&2
        exit 1
    fi
    mkdir -p docs
    mv "$picture" docs/kestrive-window.png
    echo "docs/kestrive-window.png remade ($(stat -c %s docs/kestrive-window.png) bytes): look at it, then commit it."
    exit 0
fi

# The program's output would keep this script's terminal busy: it goes to a log.
log="$root/build/kestrive-run.log"
bash tools/wine-run.sh build/win/src/app/Kestrive.exe >"$log" 2>&1 &
program=$!
pids+=("$program")

shot="$root/build/kestrive-window.png"
rm -f "$shot"
if bash tools/wine-run.sh build/win/tests/acceptance/kestrive_acceptance.exe --screenshot \
    "$(WINEPREFIX="$KESTRIVE_WINEPREFIX" winepath -w "$shot" 2>/dev/null)" >/dev/null 2>&1 && [ -s "$shot" ]; then
    echo "Kestrive runs on Xvfb $DISPLAY, where nobody can see it. Screenshot of the idle window: $shot"
else
    echo "Kestrive runs on Xvfb $DISPLAY, but no screenshot could be taken; the program's output: $log"
fi
echo "To stop it: press Ctrl+C here (or kill $$); Xvfb and the shop service stop with it."
wait "$program" || true
