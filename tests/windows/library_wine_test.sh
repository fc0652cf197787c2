#!/usr/bin/env bash
# Library runs of the Windows program under Wine, as far as Wine goes: names beyond ASCII,
# paths past 260 characters, --in-place's patch of the file itself (with --keep-times the times kept), a
# read-only and hidden file patched and still read-only and hidden, --into's tree, its copies
# found up to date and its refusals, also on drives that keep whole seconds, the JSON read
# back, and the exit statuses.
#
#   library_wine_test.sh WINE VARNOK_EXE FIXTURES_DIR
set -uo pipefail
wine=$1
varnok=$(realpath "$2")
fixtures=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }
check() { local what=$1; shift; if "$@"; then ok; else bad "$what"; fi; }

# A path as the program's lines show it: the names it joins with '\'.
shown() { printf '%s' "${1//\//\\}"; }

# Runs the program; its standard output (line breaks as "\n") in $out, its status in $status.
run() {
  out=$("$wine" "$varnok" "$@" 2> "$work/err" | tr -d '\r')
  status=${PIPESTATUS[0]}
}

accented="lib/Caf€ Ünïcode/Album/01 Sång.m4a"
long=lib/$(printf 'a%.0s' {1..120})/$(printf 'b%.0s' {1..120})/$(printf 'c%.0s' {1..60})
mkdir -p "$(dirname "$accented")" "$long"
cp "$fixtures/sample.m4a" "$accented"
cp "$fixtures/tail_moov.m4a" "$long/song.m4a"
cp "$fixtures/co64.m4a" lib/co64.m4a
cp "$fixtures/two_tracks.m4a" lib/readonly.m4a
touch -d "2001-02-03 04:05:06.1234567" "$long/song.m4a"
chmod a-w lib/readonly.m4a
cp -a lib original

run --check lib
check "check lists every file" test "$(printf '%s\n' "$out" | grep -c '^purchase data ')" -eq 4
check "check: purchase data means status 1" test "$status" -eq 1
check "check names the accented file" grep -qF "purchase data $(shown "$accented"): apID ownr purd pinf" <<< "$out"
check "check: every name joined with '\\'" test -z "$(grep / <<< "$out")"

run --into out lib --json
check "into: one refused, status 1" test "$status" -eq 1
check "into: the JSON reads back" /usr/bin/python3 -c '
import json, sys
objects = [json.loads(line) for line in sys.stdin.read().splitlines()]
assert objects[-1]["summary"]["scrubbed"] == 3, objects[-1]
assert {o["status"] for o in objects[:-1]} == {"scrubbed", "refused"}
paths = [v for o in objects[:-1] for k, v in o.items() if isinstance(v, str) and v.startswith("lib")]
assert len(paths) >= 4 and all("/" not in p and "\\" in p for p in paths), paths
' <<< "$out"
for f in "$accented" "$long/song.m4a" lib/readonly.m4a; do
  "$wine" "$varnok" "$f" "$work/reference.m4a" > /dev/null 2>&1
  check "into: the copy of $f is what the two-argument form writes" cmp -s "out/$f" "$work/reference.m4a"
  rm -f "$work/reference.m4a"
done
check "into: the refused file is not copied" test ! -e out/lib/co64.m4a
printf 'mine' > "out/$accented"
run --into out lib
check "into: a copy made already is up to date" grep -qF "up to date lib\readonly.m4a" <<< "$out"
check "into: any other existing output is never replaced" grep -qF "failed $(shown "$accented"): output exists" <<< "$out"
check "into: and left as it was" test "$(cat "out/$accented")" = mine
cp "lib/readonly.m4a" "$work/plain.m4a"
rm -f out/lib/readonly.m4a
cp -p lib/readonly.m4a out/lib/readonly.m4a
run --into out lib
check "into: a plain copy of the original is replaced by the scrub" grep -qF "scrubbed lib\readonly.m4a" <<< "$out"
"$wine" "$varnok" lib/readonly.m4a "$work/reference.m4a" > /dev/null 2>&1
check "into: the scrub that replaced it is what the two-argument form writes" cmp -s out/lib/readonly.m4a "$work/reference.m4a"
rm -f "$work/reference.m4a" "$work/plain.m4a"
check "into: no temporary file left" test -z "$(find out -name '*.varnok-tmp-*')"
run --into 'lib\inside' 'lib\'
check "into: a folder inside a source is refused" test "$status" -eq 2
check "into: and nothing made" test ! -e lib/inside

# In place: the file itself is patched, a read-only and hidden one too, co64 included.
"$wine" cmd /c attrib +h 'lib\readonly.m4a' > /dev/null 2>&1
run --in-place lib
check "in place: all four scrubbed, status 0" test "$status" -eq 0
check "in place: four scrubbed" grep -q "^4 files: 4 scrubbed" <<< "$out"
check "in place: no bytes saved" grep -qF "scrubbed $(shown "$accented"): apID ownr purd pinf removed" <<< "$out"
for f in "$accented" "$long/song.m4a" lib/readonly.m4a lib/co64.m4a; do
  check "in place: $f keeps its size" test "$(stat -c %s "$f")" = "$(stat -c %s "original/${f#lib/}")"
done
run --check lib
check "in place: nothing left to find" grep -q "^4 files: 0 purchase data, 4 clean" <<< "$out"
check "in place: still read-only" test "$(stat -c %a lib/readonly.m4a)" = 444
check "in place: still hidden" grep -q "H.*readonly.m4a" <<< "$("$wine" cmd /c attrib 'lib\readonly.m4a' 2>/dev/null)"
check "in place: the modification time the writes gave" test "$(stat -c %y "$long/song.m4a")" != "$(stat -c %y "original/${long#lib/}/song.m4a")"
check "in place: no temporary file left" test -z "$(find lib -name '*.varnok-tmp-*')"
run --in-place lib
check "in place again: nothing to change" grep -q "0 scrubbed, 4 unchanged, 0 refused" <<< "$out"
mkdir kept
cp -a "original/${long#lib/}/song.m4a" kept/song.m4a
cp -a original/readonly.m4a kept/readonly.m4a
run --in-place --keep-times kept
check "in place, times kept: both scrubbed, status 0" grep -q "^2 files: 2 scrubbed" <<< "$out"
check "in place, times kept: modification time kept" test "$(stat -c %y kept/song.m4a)" = "$(stat -c %y "original/${long#lib/}/song.m4a")"
check "in place, times kept: still read-only" test "$(stat -c %a kept/readonly.m4a)" = 444

# --into onto drives that keep whole seconds (ext4 with 128-byte inodes, FUSE exFAT), loop-
# mounted where this machine lets root do it: the second run finds every copy up to date.
coarse_drive() {  # NAME MKFS MOUNT-COMMAND...
  local name=$1 mkfs=$2
  shift 2
  if [ "$(id -u)" -ne 0 ] || ! command -v "${mkfs%% *}" > /dev/null || ! command -v "$1" > /dev/null; then
    echo "skipped: $name (needs root, ${mkfs%% *} and $1)"
    return
  fi
  truncate -s 64M "$work/$name.img" && $mkfs "$work/$name.img" > /dev/null 2>&1 || return
  mkdir -p "$work/$name"
  local loop=
  if [ "$1" = mount.exfat-fuse ]; then
    loop=$(losetup -f --show "$work/$name.img" 2> /dev/null) || { echo "skipped: $name (no loop device)"; return; }
    "$@" "$loop" "$work/$name" > /dev/null 2>&1
  else
    "$@" "$work/$name.img" "$work/$name" > /dev/null 2>&1
  fi
  if ! mountpoint -q "$work/$name"; then
    echo "skipped: $name (cannot mount it here)"
    [ -n "$loop" ] && losetup -d "$loop"
    return
  fi
  run --into "$work/$name" original
  check "$name: the first run copies" test "$status" -eq 1 -a -n "$(grep '^scrubbed' <<< "$out")"
  run --into "$work/$name" original
  check "$name: the second finds every copy up to date" grep -q "^4 files: 0 scrubbed, 0 unchanged, 3 up to date, 1 refused, 0 failed" <<< "$out"
  umount "$work/$name"
  [ -n "$loop" ] && losetup -d "$loop"
}
coarse_drive ext4 "mkfs.ext4 -q -F -I 128" mount -o loop
coarse_drive exfat mkfs.exfat mount.exfat-fuse

run --frobnicate lib
check "a usage error: status 2" test "$status" -eq 2
check "a usage error: the short usage" grep -q "Usage: varnok --check PATH..." "$work/err"

echo "library runs under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
