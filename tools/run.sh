#!/usr/bin/env bash
# Builds Kestrive.exe and starts it under Wine (with Xvfb when there is no
# display), with the local shop service on 127.0.0.1 when it is built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash tools/deps.sh
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64.cmake -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build build/win -j2
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIVE_TESTS=OFF -DKESTRIVE_BENCH=OFF >/dev/null
cmake --build build/native -j2

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -x build/native/tools/shop/kestrive-shop ]; then
    # The Windows build's publish folder is signed with the key compiled into Kestrive.exe;
    # the two origins listen on the ports that build was configured with.
    setting() { sed -n "s/^$1:[A-Z]*=//p" build/win/CMakeCache.txt; }
    build/native/tools/shop/kestrive-shop --root build/win/assets/publish --db build/shop-tickets.db \
        --vip-port "$(setting KESTRIVE_VIP_PORT)" --tokyo-port "$(setting KESTRIVE_TOKYO_PORT)" &
    pids+=($!)
fi
if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=:77
    Xvfb "$DISPLAY" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    sleep 1
    echo "No display: Kestrive runs on Xvfb $DISPLAY"
fi
export KESTRIVE_WINEPREFIX="$root/build/wineprefix"
bash tools/wine-prefix.sh
bash tools/wine-run.sh build/win/src/app/Kestrive.exe
