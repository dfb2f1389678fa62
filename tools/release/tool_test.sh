#!/usr/bin/env bash
# Drives kestrive-release through a release and its refusals:
#   tool_test.sh <kestrive-release> <catalogue sources>
set -uo pipefail
tool="$1"
sources="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

ok() { # command must succeed
    if ! "$@" >"$work/out" 2>&1; then echo "FAILED (expected success): $*"; cat "$work/out"; failures=$((failures + 1)); fi
}
refused() { # message, then a command that must fail and print the message
    local want="$1"; shift
    if "$@" >"$work/out" 2>&1; then echo "FAILED (expected refusal): $*"; failures=$((failures + 1)); return; fi
    grep -qF -- "$want" "$work/out" || { echo "FAILED (message '$want' missing): $*"; cat "$work/out"; failures=$((failures + 1)); }
}

key="$work/k.key"
ok "$tool" keygen --out "$key"
refused "never replaced" "$tool" keygen --out "$key"
ok "$tool" keygen --out "$key" --keep-existing
[ "$(stat -c %a "$key")" = 600 ] || { echo "FAILED: key file mode $(stat -c %a "$key")"; failures=$((failures + 1)); }
ok "$tool" public-key --key "$key" --out "$work/k.pub"
ok "$tool" catalogue --sources "$sources" --api-base-url https://api.example.test --out "$work/p.gz"
refused "trailing slash" "$tool" catalogue --sources "$sources" --api-base-url https://api.example.test/ --out "$work/x"
refused "cannot read" "$tool" catalogue --sources "$work/none" --api-base-url https://a.test --out "$work/x"
# Catalogues that Codex would refuse: a member it requires missing, a value it does not know.
broken() { # what to break (a command run in a copy of the sources), message expected
    rm -rf "$work/src" && cp -r "$sources" "$work/src"
    (cd "$work/src" && eval "$1")
    refused "$2" "$tool" catalogue --sources "$work/src" --api-base-url https://a.test --out "$work/x"
}
broken "sed -i '/\"shell_type\"/d' claude-models.json" 'model claude-opus-4-8 lacks "shell_type"'
broken "rm instructions.md" 'lacks "base_instructions" or "model_messages.instructions_template"'
broken "sed -i 's/\"visibility\": \"list\",/&\"apply_patch_tool_type\": \"function\",/' grok-models.json" \
    '"apply_patch_tool_type" must be one of freeform'
broken "rm codex-model-members.txt" "cannot read"
[ ! -e "$work/x" ] || { echo "FAILED: a refused catalogue was written"; failures=$((failures + 1)); }
ok "$tool" placeholder-recovery --platform windows --zip "$work/r.zip" --exe "$work/r.exe"
refused "--platform must be" "$tool" placeholder-recovery --platform linux --zip "$work/x" --exe "$work/y"

sign=("$tool" sign --key "$key" --profiles "$work/p.gz" --recovery "$work/r.zip" --recovery-exe "$work/r.exe")
ok "${sign[@]}" --revision 2026100901 --version 20261009-1 --out "$work/stable.json"
ok "$tool" verify --envelope "$work/stable.json" --public-key "$work/k.pub"
grep -q "versions/20261009-1/profiles.json.gz" "$work/out" || { echo "FAILED: verify output"; failures=$((failures + 1)); }
refused "UPDATE_VERSION" "${sign[@]}" --revision 2026093001 --version v --out "$work/x.json"
refused "UPDATE_VERSION" "${sign[@]}" --revision 2026100901 --version v --application-revision 5 --out "$work/x.json"
refused "not both" "${sign[@]}" --revision 2026100901 --version v --recovery-exe-sha256 ABC --out "$work/x.json"
refused "UPDATE_ASSET" "$tool" sign --key "$key" --profiles "$work/p.gz" --recovery "$work/r.zip" \
    --recovery-exe-sha256 ABC --revision 2026100901 --version v --out "$work/x.json"
refused "one folder name" "${sign[@]}" --revision 2026100901 --version a/b --out "$work/x.json"
refused "whole number" "${sign[@]}" --revision 12x --version v --out "$work/x.json"
refused "unknown option --revison" "$tool" sign --revison 1
refused "does not validate" "$tool" sign --key "$key" --profiles "$work/r.zip" --recovery "$work/r.zip" \
    --recovery-exe "$work/r.exe" --revision 2026100901 --version v --out "$work/x.json"
[ ! -e "$work/x.json" ] || { echo "FAILED: a refused record was written"; failures=$((failures + 1)); }

# A recovery archive from a tool folder: the four files, every name flagged UTF-8,
# and the record's executable digest read from it.
mkdir "$work/tool"
printf 'MZ tool' > "$work/tool/codex-session-recovery.exe"
for f in LICENSE NOTICE README.md; do printf '%s text' "$f" > "$work/tool/$f"; done
ok "$tool" recovery-archive --folder "$work/tool" --out "$work/tool.zip"
python3 - "$work/tool.zip" >"$work/out" 2>&1 <<'PY' || { echo "FAILED: recovery archive contents"; cat "$work/out"; failures=$((failures + 1)); }
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = sorted(i.filename for i in z.infolist())
assert names == ["LICENSE", "NOTICE", "README.md", "codex-session-recovery.exe"], names
assert all(i.flag_bits & 0x800 for i in z.infolist()), "bit 11 missing"
assert z.read("codex-session-recovery.exe") == b"MZ tool"
PY
ok "$tool" sign --key "$key" --profiles "$work/p.gz" --recovery "$work/tool.zip" --revision 2026100901 \
    --version 20261009-2 --out "$work/tool.json"
ok "$tool" verify --envelope "$work/tool.json" --key "$key"
grep -q "recovery exe    sha256 $(printf 'MZ tool' | sha256sum | cut -c1-64)" "$work/out" ||
    { echo "FAILED: recovery exe digest from the archive"; cat "$work/out"; failures=$((failures + 1)); }
printf 'x' > "$work/tool/extra.txt"
refused "holds more than the recovery tool: extra.txt" "$tool" recovery-archive --folder "$work/tool" --out "$work/x.zip"
rm "$work/tool/extra.txt" "$work/tool/NOTICE"
refused "cannot read" "$tool" recovery-archive --folder "$work/tool" --out "$work/x.zip"
[ ! -e "$work/x.zip" ] || { echo "FAILED: a refused recovery archive was written"; failures=$((failures + 1)); }
python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for n in ["codex-session-recovery.exe", "LICENSE", "NOTICE", "README.md", "docs/LICENSE"]: z.writestr(n, n)' "$work/five.zip"
refused "repeats LICENSE" "$tool" sign --key "$key" --profiles "$work/p.gz" --recovery "$work/five.zip" \
    --revision 2026100901 --version v --out "$work/x.json"

"$tool" keygen --out "$work/other.key" >/dev/null 2>&1
refused "UPDATE_SIGNATURE" "$tool" verify --envelope "$work/stable.json" --key "$work/other.key"

ok "$tool" publish --envelope "$work/stable.json" --key "$key" --out "$work/pub" --file "$work/p.gz" --file "$work/r.zip"
root="$work/pub/config-tool/windows"
cmp -s "$root/stable.json" "$work/stable.json" || { echo "FAILED: published stable.json"; failures=$((failures + 1)); }
cmp -s "$root/versions/20261009-1/profiles.json.gz" "$work/p.gz" || { echo "FAILED: published catalogue"; failures=$((failures + 1)); }
cmp -s "$root/recovery/$(sha256sum "$work/r.zip" | cut -c1-64).zip" "$work/r.zip" || { echo "FAILED: published recovery"; failures=$((failures + 1)); }
refused "no --file" "$tool" publish --envelope "$work/stable.json" --key "$key" --out "$work/pub2" --file "$work/p.gz"
printf 'x' > "$root/versions/20261009-1/profiles.json.gz"
refused "other bytes" "$tool" publish --envelope "$work/stable.json" --key "$key" --out "$work/pub" --file "$work/p.gz" --file "$work/r.zip"

printf 'boot' > "$work/boot.ps1"
printf '{"packages":{}}' > "$work/links.json"
ok "$tool" publish-file --out "$work/pub" --at /launchers/boot.ps1 --file "$work/boot.ps1" \
    --at /packages/codex-app/msix-links.json --file "$work/links.json"
cmp -s "$work/pub/launchers/boot.ps1" "$work/boot.ps1" || { echo "FAILED: published launcher"; failures=$((failures + 1)); }
cmp -s "$work/pub/packages/codex-app/msix-links.json" "$work/links.json" || { echo "FAILED: published manifest"; failures=$((failures + 1)); }
ok "$tool" publish-file --out "$work/pub" --at /launchers/boot.ps1 --file "$work/boot.ps1"
refused "other bytes" "$tool" publish-file --out "$work/pub" --at /launchers/boot.ps1 --file "$work/links.json"
for at in /config-tool/windows/stable.json /secret.txt /packages/../secret.txt /packages//x /packages/./x \
    /packages/ '/packages/a\b' /packages/a%2e /launchersx/a; do
    refused "not a plain path" "$tool" publish-file --out "$work/pub" --at "$at" --file "$work/boot.ps1"
done
refused "one --file for each --at" "$tool" publish-file --out "$work/pub" --at /launchers/a --at /launchers/b --file "$work/boot.ps1"
[ ! -e "$work/secret.txt" ] && [ ! -e "$work/pub/secret.txt" ] || { echo "FAILED: a refused path was written"; failures=$((failures + 1)); }

# A newer program: its archive, signed into a record as "windowsAmd64" and published.
printf 'MZ newer program' > "$work/Kestrive.exe"
printf '使用说明' > "$work/note.txt"
ok "$tool" program-archive --exe "$work/Kestrive.exe" --note "$work/note.txt" --out "$work/program.zip"
python3 - "$work/program.zip" > "$work/out" 2>&1 <<'PY' || { echo "FAILED: program archive"; cat "$work/out"; failures=$((failures + 1)); }
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert [i.filename for i in z.infolist()] == ["Kestrive.exe", "使用说明.txt"], z.namelist()
assert all(i.flag_bits & 0x800 for i in z.infolist()), "bit 11 missing"
assert z.read("Kestrive.exe") == b"MZ newer program" and z.read("使用说明.txt") == "使用说明".encode()
PY
: > "$work/empty.exe"
refused "is empty" "$tool" program-archive --exe "$work/empty.exe" --note "$work/note.txt" --out "$work/x.zip"
refused "cannot read" "$tool" program-archive --exe "$work/none.exe" --note "$work/note.txt" --out "$work/x.zip"
[ ! -e "$work/x.zip" ] || { echo "FAILED: a refused program archive was written"; failures=$((failures + 1)); }
ok "${sign[@]}" --revision 2026100902 --version 20261009-2 --application-revision 2026100902 \
    --application-version 20261009-2 --windows-amd64 "$work/program.zip" --out "$work/program.json"
ok "$tool" publish --envelope "$work/program.json" --key "$key" --out "$work/pub3" --file "$work/p.gz" \
    --file "$work/r.zip" --file "$work/program.zip"
program_digest="$(sha256sum "$work/program.zip" | cut -c1-64)"
cmp -s "$work/pub3/config-tool/windows/program/$program_digest.zip" "$work/program.zip" ||
    { echo "FAILED: published program archive"; failures=$((failures + 1)); }
ok "$tool" verify --envelope "$work/program.json" --key "$key"
grep -q "windowsAmd64    program/$program_digest.zip  $(stat -c %s "$work/program.zip") bytes  sha256 $program_digest" "$work/out" ||
    { echo "FAILED: windowsAmd64 in the record"; cat "$work/out"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "all release tool checks passed"
exit "$failures"
