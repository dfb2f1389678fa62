#!/usr/bin/env bash
# A release configuration (the shop's signing key given) that still holds a
# development address must stop at configure time, naming the setting.
#   release_settings_test.sh <cmake> <source folder>
set -uo pipefail
cmake="$1"
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
key="$work/shop.key"
printf '%064d\n' 0 >"$key"

# One build folder for every case: the compiler is examined once, and each case
# names every setting it depends on.
configure() { "$cmake" -S "$src" -B "$work/build" -DKESTRIVE_TESTS=OFF -DKESTRIVE_BENCH=OFF "$@" >"$work/out" 2>&1; }
refused() { # message, then configure options
    local want="$1"; shift
    if configure "$@"; then echo "FAILED (configure passed): $*"; failures=$((failures + 1)); return; fi
    # CMake wraps long messages: compare with the lines joined.
    tr '\n' ' ' <"$work/out" | tr -s ' ' | grep -qF -- "$want" || { echo "FAILED (message '$want' missing): $*"; cat "$work/out"; failures=$((failures + 1)); }
}

refused "KESTRIVE_API_BASE_URL holds the development address \"http://127.0.0.1:" -DKESTRIVE_SIGNING_KEY_FILE="$key"

real=(-DKESTRIVE_SIGNING_KEY_FILE="$key" -DKESTRIVE_API_BASE_URL=https://api.shop.test
      -DKESTRIVE_VIP_ORIGIN=https://vip.shop.test -DKESTRIVE_TOKYO_ORIGIN=https://tokyo.shop.test
      "-DKESTRIVE_NODE_HOSTS=https://mirror.test/node/;https://node.test/dist/"
      "-DKESTRIVE_NPM_HOSTS=https://mirror.test/npm/;https://npm.test/"
      "-DKESTRIVE_STORE_HOSTS=https://store.test/;https://resolver.test/;https://delivery.test/"
      -DKESTRIVE_NODE_SHA256_X64="$(printf 'a%.0s' {1..64})" -DKESTRIVE_NODE_SHA256_ARM64="$(printf 'b%.0s' {1..64})"
      -DKESTRIVE_RECOVERY_TOOL_DIR="$work/recovery-tool")
refused "KESTRIVE_TOKYO_ORIGIN holds the development address" "${real[@]}" -DKESTRIVE_TOKYO_ORIGIN=https://127.0.0.1:8443
refused "KESTRIVE_NPM_HOSTS holds the development address \"http://npm.test/\"" "${real[@]}" \
    "-DKESTRIVE_NPM_HOSTS=https://mirror.test/npm/;http://npm.test/"
refused "KESTRIVE_STORE_HOSTS holds the development address" "${real[@]}" \
    "-DKESTRIVE_STORE_HOSTS=https://store.test/;https://LOCALHOST/;https://delivery.test/"
refused "KESTRIVE_STORE_HOSTS must hold three URL prefixes" "${real[@]}" \
    "-DKESTRIVE_STORE_HOSTS=https://store.test/;https://resolver.test/"
refused "KESTRIVE_VIP_ORIGIN holds the development address" "${real[@]}" -DKESTRIVE_VIP_ORIGIN=https://[::1]:443
refused "KESTRIVE_NODE_SHA256_ARM64 still holds the development value" "${real[@]}" \
    -DKESTRIVE_NODE_SHA256_ARM64="$(printf '0%.0s' {1..64})"
refused "KESTRIVE_NODE_SHA256_X64 must be 64 lower-case hex digits" "${real[@]}" -DKESTRIVE_NODE_SHA256_X64=ABC

refused "KESTRIVE_RECOVERY_TOOL_DIR is empty" "${real[@]}" -DKESTRIVE_RECOVERY_TOOL_DIR=
refused "KESTRIVE_INSTALLER_FILES_VIP is empty" "${real[@]}"

# With real addresses the check passes; the missing key file is the next refusal.
refused "does not exist" "${real[@]}" -DKESTRIVE_SIGNING_KEY_FILE="$work/missing.key"
grep -q "development address" "$work/out" && { echo "FAILED: real addresses refused"; cat "$work/out"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "all release settings checks passed"
exit "$failures"
