#!/usr/bin/env bash
# Library runs of varnok.exe under Wine on the names Windows users have: patterns that the
# shell leaves to the program, folder and file names that the system's rules for typed paths
# would change ("R.E.M.", "Harry Jr.", "Trail ", "aux.m4a"), a drive letter's root (an empty one too) and its
# current folder, a share's root, and files that another program holds for a moment or for long
# (hold_file.cpp).
#
#   library_names_test.sh WINE VARNOK_EXE HOLD_EXE FIXTURES_DIR
set -uo pipefail
wine=$1
varnok=$(realpath "$2")
hold=$(realpath "$3")
fixtures=$(realpath "$4")
: "${WINEPREFIX:?}"
work=$(mktemp -d)
drive_link=
empty_link=
server=
cleanup() {
  [ -n "$drive_link" ] && rm -f "$drive_link"
  [ -n "$empty_link" ] && rm -f "$empty_link"
  [ -n "$server" ] && rm -rf "$server"
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL $*"; }
check() { local what=$1; shift; if "$@"; then ok; else bad "$what"; fi; }
same() { cmp -s "$1" "$2"; }

# Runs the program; its standard output (line breaks as "\n") in $out, its status in $status.
run() {
  out=$("$wine" "$varnok" "$@" 2> "$work/err" | tr -d '\r')
  status=${PIPESTATUS[0]}
}
# The lines of $out but the summary.
records() { printf '%s\n' "$out" | sed '$d'; }

# What the two-argument form writes for the sample: every scrubbed copy of it must equal it.
cp "$fixtures/sample.m4a" sample.m4a
"$wine" "$varnok" sample.m4a reference.m4a > /dev/null 2>&1
check "the reference copy is written" test -s reference.m4a
# And what in place makes of it: every file patched in place must equal it.
cp sample.m4a patched.m4a
"$wine" "$varnok" --in-place patched.m4a > /dev/null 2>&1
check "the reference patch is made, the size kept" test "$(cmp -s patched.m4a sample.m4a; echo $?)" = 1 -a "$(stat -c %s patched.m4a)" = "$(stat -c %s sample.m4a)"

# --- Patterns: the last name's '*' and '?' matched in name order against the names shown,
# folders among them walked.
mkdir -p pat/d.m4a pat/sub
cp sample.m4a pat/b.m4a
cp sample.m4a pat/A.M4A
cp sample.m4a pat/d.m4a/inner.m4a
cp sample.m4a pat/sub/deep.m4a
echo text > pat/c.txt
# Their short names end in ".M4A" (SONG~1.M4A): the system's match alone would take them.
cp sample.m4a "pat/song.m4a~"
cp sample.m4a pat/e.m4abak
cd pat && run --check '*.m4a'; cd "$work"
check "a pattern: status 1 for the purchase data" test "$status" -eq 1
check "a pattern: each match in name order, a matching folder walked" \
  test "$(records)" = "$(printf '%s\n' 'purchase data A.M4A: apID ownr purd pinf' \
    'purchase data b.m4a: apID ownr purd pinf' 'purchase data d.m4a\inner.m4a: apID ownr purd pinf')"
cd pat && run --into ../patcopy '*.m4a'; cd "$work"
check "a pattern into DIR: each file under its name, a matching folder under its own" \
  test "$(cd patcopy && find . -type f | sort | tr '\n' '|')" = "./A.M4A|./b.m4a|./d.m4a/inner.m4a|"
run --check 'pat\?.m4a' 'pat/su*'
check "a pattern after a folder: shown with the folder as typed" \
  test "$(records)" = "$(printf '%s\n' 'purchase data pat\A.M4A: apID ownr purd pinf' \
    'purchase data pat\b.m4a: apID ownr purd pinf' 'purchase data pat\d.m4a\inner.m4a: apID ownr purd pinf' \
    'purchase data pat/sub\deep.m4a: apID ownr purd pinf')"
run --check missing.m4a
not_found=${out%%$'\n'*}
not_found=${not_found#failed missing.m4a: }
run --check 'pat\nothing*.m4a' pat/b.m4a
check "a pattern that matches nothing fails with the system's file-not-found text" \
  test "$(records)" = "$(printf '%s\n' "failed pat\\nothing*.m4a: $not_found" \
    'purchase data pat/b.m4a: apID ownr purd pinf')"
check "and the run goes on to the next PATH, status 1" test "$status" -eq 1

# --- Names as the disk holds them: a trailing dot or blank, a device's name.
names=("R.E.M./a.m4a" "Harry Jr./b.m4a" "Trail /c.m4a" "Album/aux.m4a" "Album/Song. .m4a")
for n in "${names[@]}"; do
  mkdir -p "lib/$(dirname "$n")"
  cp sample.m4a "lib/$n"
done
run --check lib
expected=$(for n in "Album/Song. .m4a" "Album/aux.m4a" "Harry Jr./b.m4a" "R.E.M./a.m4a" "Trail /c.m4a"; do
  echo "purchase data lib\\${n//\//\\}: apID ownr purd pinf"
done)
check "names: every file walked, under its own name" test "$(records)" = "$expected"
run --into out lib
check "names: every file copied" grep -q '^5 files: 5 scrubbed' <<< "$out"
for n in "${names[@]}"; do
  check "names: out/lib/$n is the scrubbed copy" same "out/lib/$n" reference.m4a
done
check "names: no folder made under a trimmed name" \
  test "$(cd out/lib && ls -d R.E.M* Harry* Trail* | tr '\n' '|')" = "Harry Jr.|R.E.M.|Trail |"
run --in-place lib
check "names: every file scrubbed in place" grep -q '^5 files: 5 scrubbed' <<< "$out"
for n in "${names[@]}"; do
  check "names: lib/$n patched in place" same "lib/$n" patched.m4a
done
check "names: no temporary file left" test -z "$(find lib -name '*.varnok-tmp-*')"

# --- A drive letter of the prefix: its root walked and copied into DIR\M, and "M:" naming
# the drive's current folder for every call.
mkdir -p drive/Music/Jazz drive/Other
cp sample.m4a drive/Music/Jazz/j.m4a
cp sample.m4a drive/Other/o.m4a
drive_link=$WINEPREFIX/dosdevices/m:
rm -f "$drive_link"
ln -s "$work/drive" "$drive_link"
run --check 'M:\'
check "a drive's root: walked whole" test "$(records)" = "$(printf '%s\n' \
  'purchase data M:\Music\Jazz\j.m4a: apID ownr purd pinf' 'purchase data M:\Other\o.m4a: apID ownr purd pinf')"
run --into copies 'M:\'
check "a drive's root into DIR: under DIR\\M" test "$(cd copies && find . -type f | sort | tr '\n' '|')" = \
  "./M/Music/Jazz/j.m4a|./M/Other/o.m4a|"
check "a drive's root into DIR: the scrubbed copy" same copies/M/Music/Jazz/j.m4a reference.m4a
run --into 'M:\Music\copies' "$(winepath -w "$work/drive" 2>/dev/null)"
check "DIR inside a source by another name (the drive letter): refused, status 2" test "$status" -eq 2
check "and nothing made" test ! -e drive/Music/copies
printf 'M:\r\ncd Music\r\n"%s" --check M:\r\n' "$(winepath -w "$varnok" 2>/dev/null)" > relative.bat
out=$("$wine" cmd /c relative.bat 2> /dev/null | tr -d '\r' | grep -v '^M:\\\|^Z:\\\|^$')
# The summary's time is whatever the run took (Wine on a loaded machine may take 0.1 s).
check "M: from M:\\Music: that folder alone" test "$(printf '%s\n' "$out" | sed -E '$s/ in [0-9]+\.[0-9] s$/ in T s/')" = \
  "$(printf '%s\n' 'purchase data M:Jazz\j.m4a: apID ownr purd pinf' \
    '1 file: 1 purchase data, 0 clean, 0 refused, 0 failed in T s')"

# An empty drive's root, which lists no entry at all (not even "." and ".."): an empty folder.
mkdir -p empty
empty_link=$WINEPREFIX/dosdevices/q:
rm -f "$empty_link"
ln -s "$work/empty" "$empty_link"
for form in --check --in-place; do
  run $form 'Q:\'
  check "an empty drive's root, $form: status 0" test "$status" -eq 0
  check "an empty drive's root, $form: 0 files" grep -q '^0 files: 0 ' <<< "$out"
  check "an empty drive's root, $form: nothing else said" test "$(wc -l < "$work/err")$(records)" = 0
done

# A share of the prefix (dosdevices/unc/SERVER/SHARE): its root walked and copied into
# DIR\SHARE; a pattern in it.
host=varnok-$$
server=$WINEPREFIX/dosdevices/unc/$host
mkdir -p "$server"
ln -s "$work/drive" "$server/music"
run --check "\\\\$host\\music\\" "\\\\$host\\music\\Oth*"
check "a share's root: walked whole, and a pattern in it" test "$(records)" = "$(printf '%s\n' \
  "purchase data \\\\$host\\music\\Music\\Jazz\\j.m4a: apID ownr purd pinf" \
  "purchase data \\\\$host\\music\\Other\\o.m4a: apID ownr purd pinf" \
  "purchase data \\\\$host\\music\\Other\\o.m4a: apID ownr purd pinf")"
run --into shared "\\\\$host\\music"
check "a share's root into DIR: under DIR\\music" test "$(cd shared && find . -type f | sort | tr '\n' '|')" = \
  "./music/Music/Jazz/j.m4a|./music/Other/o.m4a|"

# --- Files that another program holds with no sharing. With one job the files go in walk
# order, so once a.m4a has been replaced the run is at held.m4a, which hold_file then keeps
# for 0.4 s more: the run waits it out. Held for 20 s, it fails within a few seconds and is
# left as it was.
millis() { echo $(($(date +%s%N) / 1000000)); }
for hold_ms in 400 20000; do
  mkdir -p "held$hold_ms"
  cp sample.m4a "held$hold_ms/a.m4a"
  cp sample.m4a "held$hold_ms/held.m4a"
done
out=$("$wine" "$hold" held400/held.m4a held400/a.m4a 400 "$varnok" --in-place --jobs 1 held400 \
  2> "$work/err" | tr -d '\r')
status=${PIPESTATUS[0]}
check "held for a moment: both scrubbed, status 0" test "$status" -eq 0
check "held for a moment: the held file waited for" test "$(records)" = "$(printf '%s\n' \
  'scrubbed held400\a.m4a: apID ownr purd pinf removed' \
  'scrubbed held400\held.m4a: apID ownr purd pinf removed')"
check "held for a moment: it was held while the run met it" \
  grep -q "the program ended after the file was let go" "$work/err"
check "held for a moment: patched in place" same held400/held.m4a patched.m4a

start=$(millis)
out=$("$wine" "$hold" held20000/held.m4a held20000/a.m4a 20000 "$varnok" --in-place --jobs 1 \
  held20000 2> "$work/err" | tr -d '\r')
status=${PIPESTATUS[0]}
elapsed=$(($(millis) - start))
check "held for long: status 1" test "$status" -eq 1
check "held for long: failed with the system's text" \
  grep -q '^failed held20000\\held.m4a: .' <<< "$out"
check "held for long: the run ended while the file was still held" \
  grep -q "the program ended while the file was held" "$work/err"
check "held for long: ended within a few seconds ($elapsed ms)" test "$elapsed" -lt 10000
check "held for long: untouched" same held20000/held.m4a sample.m4a
check "held for long: no temporary file left" test -z "$(find held20000 -name '*.varnok-tmp-*')"

echo "library names under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
