#!/usr/bin/env bash
# Library runs of varnok.exe under Wine as a user without root's privileges, in a Wine prefix
# of his own: files he may not read and a folder he may not write, which Wine refuses with
# access denied, as an ACL or Controlled Folder Access does on Windows. Each such file fails
# at once rather than after the wait for a file held, while a file that another program holds
# for a moment (hold_file.cpp) is still waited for and scrubbed.
#
#   library_denied_test.sh WINE VARNOK_EXE HOLD_EXE FIXTURES_DIR
#
# Needs root (to run as another user, uid 65534, through setpriv); ends with 77, which the
# test counts as skipped, without it.
set -uo pipefail
wine=$1
varnok=$(realpath "$2")
hold=$(realpath "$3")
fixtures=$(realpath "$4")
if [ "$(id -u)" != 0 ] || ! command -v setpriv > /dev/null; then
  echo "skipped: running Wine as another user takes root and setpriv"
  exit 77
fi
user=65534
work=$(mktemp -d)
chmod 755 "$work"
as_user() {
  setpriv --reuid=$user --regid=$user --clear-groups env HOME="$work/home" \
    WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= "$@"
}
cleanup() {
  as_user wineserver -k 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }
check() { local what=$1; shift; if "$@"; then ok; else bad "$what"; fi; }
millis() { echo $(($(date +%s%N) / 1000000)); }

# The programs, where that user may run them; a prefix and a home of his own.
cp "$varnok" varnok.exe
cp "$hold" hold_file.exe
mkdir home prefix
chown $user:$user home prefix
if ! as_user "$wine" wineboot --init > boot.log 2>&1 || ! as_user wineserver -w; then
  cat boot.log
  exit 1
fi
as_user wineserver -p60 < /dev/null > /dev/null 2>&1

# His library: two songs he may patch, the second held by another program for 0.4 s once the
# first is patched (one job: the files go in name order), and ten songs he may not read.
mkdir lib
for name in a held u0 u1 u2 u3 u4 u5 u6 u7 u8 u9; do cp "$fixtures/sample.m4a" "lib/$name.m4a"; done
chown -R $user:$user lib
chmod 000 lib/u*.m4a
start=$(millis)
out=$(as_user "$wine" hold_file.exe 'lib\held.m4a' 'lib\a.m4a' 400 varnok.exe --in-place --jobs 1 \
  lib 2> err | tr -d '\r')
status=${PIPESTATUS[0]}
elapsed=$(($(millis) - start))
check "in place: status 1" test "$status" -eq 1
check "in place: the held file waited for, both scrubbed" test "$(printf '%s\n' "$out" | sed -n 1,2p)" = \
  "$(printf '%s\n' 'scrubbed lib\a.m4a: apID ownr purd pinf removed' \
    'scrubbed lib\held.m4a: apID ownr purd pinf removed')"
check "in place: it was held while the run met it" \
  grep -q "the program ended after the file was let go" err
check "in place: each unreadable file failed" \
  test "$(grep -c '^failed lib\\u[0-9].m4a: .' <<< "$out")" -eq 10
check "in place: ten unreadable files, then the end within a few seconds ($elapsed ms)" \
  test "$elapsed" -lt 5000
echo "in place, two songs (one held for 0.4 s) and ten unreadable ones: $elapsed ms"

# A folder of copies that he may not write into: each copy fails at once.
mkdir -p songs copies/songs
for i in 0 1 2 3 4 5 6 7 8 9; do cp "$fixtures/sample.m4a" "songs/s$i.m4a"; done
chmod -R a+rX songs copies
start=$(millis)
out=$(as_user "$wine" varnok.exe --into copies --jobs 1 songs 2> err | tr -d '\r')
status=${PIPESTATUS[0]}
elapsed=$(($(millis) - start))
check "into a folder he may not write: status 1" test "$status" -eq 1
check "into a folder he may not write: each copy failed" \
  test "$(grep -c '^failed songs\\s[0-9].m4a: .' <<< "$out")" -eq 10
check "into a folder he may not write: within a few seconds ($elapsed ms)" test "$elapsed" -lt 5000
echo "into a folder he may not write, ten songs: $elapsed ms"

echo "library runs as another user under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
