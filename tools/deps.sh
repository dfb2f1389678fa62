#!/usr/bin/env bash
# Installs what the builds and tests need on Debian (as root, or with sudo).
# Quick when everything is already there.
set -euo pipefail
packages=(
    cmake ninja-build g++ clang libclang-rt-14-dev python3 pkg-config
    libgtest-dev libbenchmark-dev zlib1g-dev libsodium-dev libcurl4-openssl-dev
    nlohmann-json3-dev libtomlplusplus-dev libstb-dev libcpp-httplib-dev libsqlite3-dev
    g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev autoconf automake libtool
    wine wine64 xvfb xauth fonts-wqy-microhei
)
# npm installs the published Codex CLI and Claude Code for the clients tier; a
# Node.js that brings its own npm is kept (Debian's npm would replace it).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# Further set-up steps (PowerShell, Pester, libsodium for MinGW) live in tools/deps-*.sh.
for extra in "$(dirname "$0")"/deps-*.sh; do
    [ -f "$extra" ] && bash "$extra"
done
exit 0
