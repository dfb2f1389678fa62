#!/usr/bin/env bash
# Runs the window's acceptance suite: Kestrive.exe under Wine on a private Xvfb
# display with a private Wine prefix, driven by kestrive_acceptance.exe.
# Usage: tests/acceptance/run.sh <windows-build-folder> <artifacts-folder>
#        tests/acceptance/run.sh <windows-build-folder> --bench [runs]
#        (the start-up benchmark, bench/startup.sh)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${2:-}" = "--bench" ]; then
    exec bash "$here/../../bench/startup.sh" "$1" "${3:-5}"
fi
build="$(cd "$1" && pwd)"
mkdir -p "$2"
artifacts="$(cd "$2" && pwd)"

shop_pid=""
shop_dir=""
# Run by the session's clean-up on exit, before Wine and Xvfb stop.
session_cleanup() {
    if [ -n "$shop_pid" ]; then
        kill "$shop_pid" 2>/dev/null || true
        wait "$shop_pid" 2>/dev/null || true
    fi
    case "$shop_dir" in */kestrive-update.*) rm -rf "$shop_dir" ;; esac
}
source "$here/wine-session.sh"

# The update case: the local shop (KESTRIVE_SHOP_EXE, a native build's) on the
# origins compiled into Kestrive.exe, offering a record newer than the built-in one;
# its "/v1/models" knows the connection check's keys (check-keys.json).
if [ -n "${KESTRIVE_SHOP_EXE:-}" ]; then
    setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
    tool="$build/host-release/kestrive-release"
    assets="$build/assets"
    key="$(setting KESTRIVE_SIGNING_KEY_FILE)"
    version="$(setting KESTRIVE_VERSION_LABEL)-update"
    shop_dir="$(mktemp -d "${TMPDIR:-/tmp}/kestrive-update.XXXXXXXX")"
    "$tool" sign --key "$key" --revision "$(($(setting KESTRIVE_RELEASE_REVISION) + 1))" --version "$version" \
        --profiles "$assets/profiles.json.gz" --recovery "$assets/recovery.zip" \
        --recovery-exe "$assets/recovery.exe" --out "$shop_dir/stable.json" >/dev/null
    "$tool" publish --envelope "$shop_dir/stable.json" --key "$key" --out "$shop_dir/publish" \
        --file "$assets/profiles.json.gz" --file "$assets/recovery.zip" >/dev/null
    # Two records that offer a newer program, for the self-update cases: one
    # with a good archive, one whose archive holds other entries. The test
    # serves each in turn as stable.json; the record above is published last.
    printf 'Kestrive usage note\r\n' >"$shop_dir/note.txt"
    "$tool" program-archive --exe "$build/src/app/Kestrive.exe" --note "$shop_dir/note.txt" \
        --out "$shop_dir/program.zip" >/dev/null
    for kind in good broken; do
        archive="$shop_dir/program.zip"
        [ "$kind" = broken ] && archive="$assets/recovery.zip"
        "$tool" sign --key "$key" --revision "$(($(setting KESTRIVE_RELEASE_REVISION) + 1))" --version "$version" \
            --profiles "$assets/profiles.json.gz" --recovery "$assets/recovery.zip" \
            --recovery-exe "$assets/recovery.exe" \
            --application-revision "$(($(setting KESTRIVE_APPLICATION_REVISION) + 1))" \
            --application-version "$version" --windows-amd64 "$archive" --out "$shop_dir/program-$kind.json" >/dev/null
        "$tool" publish --envelope "$shop_dir/program-$kind.json" --key "$key" --out "$shop_dir/publish" \
            --file "$assets/profiles.json.gz" --file "$assets/recovery.zip" --file "$archive" >/dev/null
    done
    "$tool" publish --envelope "$shop_dir/stable.json" --key "$key" --out "$shop_dir/publish" \
        --file "$assets/profiles.json.gz" --file "$assets/recovery.zip" >/dev/null
    "$KESTRIVE_SHOP_EXE" --root "$shop_dir/publish" --vip-port "$(setting KESTRIVE_VIP_PORT)" \
        --tokyo-port "$(setting KESTRIVE_TOKYO_PORT)" --port-file "$shop_dir/ports" \
        --faults "$here/check-keys.json" >/dev/null 2>"$shop_dir/shop.log" &
    shop_pid=$!
    for _ in $(seq 100); do
        [ -f "$shop_dir/ports" ] && break
        kill -0 "$shop_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -f "$shop_dir/ports" ]; then
        export KESTRIVE_ACCEPTANCE_UPDATE_VERSION="$version"
        export KESTRIVE_ACCEPTANCE_SHOP=1
        export KESTRIVE_ACCEPTANCE_PROGRAM_RECORDS="$(win "$shop_dir")"
    else
        echo "the local shop did not start; the update case is skipped:" >&2
        cat "$shop_dir/shop.log" >&2
    fi
fi
wine "$build/tests/acceptance/kestrive_acceptance.exe" \
    "$(win "$build/src/app/Kestrive.exe")" "$(win "$build/src/app/Kestrive-test.exe")" "$(win "$artifacts")" \
    "$(win "$here/controls.tsv")"
