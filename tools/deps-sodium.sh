#!/usr/bin/env bash
# libsodium for the Windows build: Debian packages none for MinGW, so its
# Debian source package is fetched with apt-get and built here as a static
# MinGW library, installed under /usr/local/x86_64-w64-mingw32 (the folder
# cmake/Sodium.cmake looks in). Quick when it is there already.
set -euo pipefail
version="1.0.18"
prefix="/usr/local/x86_64-w64-mingw32"
marker="$prefix/share/kestrive-libsodium-$version"
[ -f "$marker" ] && [ -f "$prefix/lib/libsodium.a" ] && exit 0

root="$(cd "$(dirname "$0")/.." && pwd)"
work="$root/build/deps/libsodium"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# A deb-src entry beside each Debian entry the machine has, made from that entry,
# so that apt-get source reaches the same archive.
list="/etc/apt/sources.list.d/kestrive-deb-src.sources"
# Debian's release of that version, with its patches.
debian_version() { apt-cache showsrc libsodium 2>/dev/null | awk -v v="$version" '$1 == "Version:" && index($2, v "-") == 1 { print $2; exit }'; }
if [ -z "$(debian_version)" ]; then
    entries=""
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] && [ "$file" != "$list" ] || continue
        # deb822 stanzas signed with the Debian archive's keyring.
        entries+="$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
            /(^|\n)Types:[^\n]*deb/ && /debian-archive-keyring/ {
                sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$file")"$'\n'
    done
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        # One-line entries of a Debian archive, whose path ends in /debian or /debian-security.
        while read -r line; do
            entries+="$(echo "$line" | awk '{
                for (i = 2; i <= NF && ($i ~ /^\[/ || $i ~ /=/ || $i ~ /\]$/); i++) {}
                if (i + 2 > NF || $i !~ /\/debian(-security)?\/?$/) next
                c = ""; for (j = i + 2; j <= NF; j++) c = c " " $j
                print "Types: deb-src\nURIs: " $i "\nSuites: " $(i + 1) "\nComponents:" c "\n" }')"$'\n'
        done < <(grep -E '^deb[[:space:]]' "$file" || true)
    done
    if [ -z "${entries//[[:space:]]/}" ]; then
        echo "deps-sodium.sh: no Debian entry in the apt sources to make a deb-src entry from" >&2
        exit 1
    fi
    printf '%s' "$entries" | $sudo tee "$list" >/dev/null
    $sudo apt-get update -qq
fi

rm -rf "$work"
mkdir -p "$work"
cd "$work"
echo "Building libsodium $version for MinGW (static) in $work"
release="$(debian_version)"
[ -n "$release" ] || { echo "deps-sodium.sh: apt has no source of libsodium $version" >&2; exit 1; }
apt-get source -qq "libsodium=$release" >/dev/null
cd libsodium-"$version"
# Debian's source carries no generated configure script: its build makes one.
autoreconf -fi >/dev/null 2>&1
# The minimal build holds Ed25519 and SHA-256, all the program needs, in a
# fraction of the full build's time.
./configure -q --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$work/prefix" \
    --disable-shared --enable-static --enable-minimal --disable-ssp --disable-pie --disable-dependency-tracking \
    --without-pthreads CFLAGS="-O2 -ffunction-sections -fdata-sections"
make -s -j"$(nproc)" >/dev/null
make -s install >/dev/null
$sudo mkdir -p "$prefix/lib" "$prefix/include" "$prefix/share"
$sudo cp "$work/prefix/lib/libsodium.a" "$prefix/lib/"
$sudo cp -r "$work/prefix/include/." "$prefix/include/"
$sudo cp LICENSE "$prefix/share/libsodium-LICENSE"
$sudo touch "$marker"
echo "libsodium $version installed in $prefix"
