#!/usr/bin/env bash
# Runs a test command against a local shop of its own: both origins on free
# ports, test faults on, an empty publish folder that the tests fill. The
# command finds it through KESTRIVE_TEST_SHOP_VIP, _TOKYO and _ROOT.
# Usage: with_shop.sh <kestrive-shop> [--wine] -- <command> [args...]
set -euo pipefail
shop="$1"
shift
wine=""
if [ "${1:-}" = "--wine" ]; then
    wine=1
    shift
fi
[ "${1:-}" = "--" ] && shift

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrive-shop.XXXXXXXX")"
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    case "$work" in */kestrive-shop.*) rm -rf "$work" ;; esac
}
trap cleanup EXIT
mkdir "$work/root"
"$shop" --root "$work/root" --vip-port 0 --tokyo-port 0 --port-file "$work/ports" --test-faults \
    >/dev/null 2>"$work/shop.log" &
pid=$!
for _ in $(seq 100); do
    [ -f "$work/ports" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/shop.log" >&2; exit 1; }
    sleep 0.1
done
[ -f "$work/ports" ] || { echo "the shop did not start" >&2; exit 1; }
KESTRIVE_TEST_SHOP_VIP="$(awk '$1 == "vip" {print $2}' "$work/ports")"
KESTRIVE_TEST_SHOP_TOKYO="$(awk '$1 == "tokyo" {print $2}' "$work/ports")"
KESTRIVE_TEST_SHOP_ROOT="$work/root"
# A Windows program under Wine sees the folder through its drive Z:.
[ -n "$wine" ] && KESTRIVE_TEST_SHOP_ROOT="Z:${work//\//\\}\\root"
export KESTRIVE_TEST_SHOP_VIP KESTRIVE_TEST_SHOP_TOKYO KESTRIVE_TEST_SHOP_ROOT
"$@"
