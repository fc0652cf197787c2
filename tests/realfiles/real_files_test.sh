#!/usr/bin/env bash
# Runs the tool on every real-file fixture in both modes and has programs nobody here wrote
# judge the results: ffmpeg and ffprobe (audio packets, decoding, structure), ExifTool
# (validation, the metadata handler) and mutagen (tags kept), plus fixture_tool's own atom
# parser (sizes nest, offsets point into the media data, header times).
#
#   real_files_test.sh VARNOK FIXTURE_TOOL FIXTURES_DIR
#
# A missing reader skips the test (exit 77), except under CI=true, where it fails.
set -uo pipefail

varnok=$(realpath "$1")
tool=$(realpath "$2")
fixtures=$(realpath "$3")
python=/usr/bin/python3  # Debian's own, which has python3-mutagen

missing=()
for cmd in ffmpeg ffprobe exiftool; do command -v "$cmd" >/dev/null || missing+=("$cmd"); done
"$python" -c "import mutagen" 2>/dev/null || missing+=("python3-mutagen")
if [ ${#missing[@]} -gt 0 ]; then
  echo "real-file readers missing: ${missing[*]}"
  [ "${CI:-}" = "true" ] && { echo "under CI a missing reader is a failure"; exit 1; }
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
fixture=""

ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL [$fixture] $*"; }
check() { local what=$1; shift; if "$@"; then ok; else bad "$what"; fi; }

email="jane.buyer@example.invalid"
name="Jane Q. Buyer"
date="2007-05-02 10:11:12"
fixed_time=3263256000

# What a reader prints to standard error, as sorted unique lines with the file's name cut.
complaints() { "$@" 2>&1 >/dev/null | sed "s#$work/[a-z_]*\.m4a#FILE#g; s#$fixtures/[a-z_]*\.m4a#FILE#g" | sort -u; }

# Lines of $2 that $1 does not have.
new_lines() { comm -13 <(printf '%s\n' "$1") <(printf '%s\n' "$2") | grep -v '^$'; }

packets() { ffmpeg -nostdin -v error -i "$1" -map 0:a -c copy -f framemd5 - 2>/dev/null | grep -v '^#'; }

tags_kept() {
  "$python" - "$1" "$2" <<'PY'
import sys
from mutagen.mp4 import MP4
dropped = {"apID", "purd", "ownr"}
before, after = MP4(sys.argv[1]).tags, MP4(sys.argv[2]).tags
want = {k: v for k, v in before.items() if k not in dropped}
have = dict(after.items())
if want != have or dropped & set(have):
    print("tags differ: before", sorted(want), "after", sorted(have))
    sys.exit(1)
PY
}

no_personal_data() {
  local f=$1 s
  for s in "$email" "$name" "$date"; do
    if LC_ALL=C grep -q -a -F "$s" "$f"; then echo "'$s' still in $f"; return 1; fi
  done
}

no_purchase_atoms() { ! "$tool" types "$1" | awk '{print $3}' | grep -E '(^|/)(apID|purd|ownr|pinf)$'; }

# Every atom that fixture_tool finds is listed in the trace at its offset with its size, the
# atoms inside the AAC and the ALAC sample entries included, its type's 0xA9 byte (as in the
# item names) shown as the sign in UTF-8.
lists_whole_tree() {
  local trace=$1 input=$2 offset size path type
  while read -r offset size path; do
    type=$(printf '%s' "${path##*/}" | LC_ALL=C sed 's/\xa9/\xc2\xa9/g')
    LC_ALL=C grep -q -a -F -- "$(printf ' %8d/%-8d:' "$offset" "$offset")" <(LC_ALL=C grep -a -F -- "[$type] size = $size" "$trace") ||
      { echo "atom $path at $offset ($size bytes) not listed"; return 1; }
  done < <("$tool" types "$input")
}

# Has the readers judge the scrubbed file $2 against its original $1.
judge() {
  # 1. Audio untouched.
  check "same audio packets" test "$(packets "$1")" = "$(packets "$2")"
  check "audio packets present" test -n "$(packets "$2")"
  if [ "$fixture" = sample ] || [ "$fixture" = alac ] || [ "$fixture" = alac_pinf ]; then
    pcm() { ffmpeg -nostdin -v error -i "$1" -map 0:a -f md5 - 2>/dev/null; }
    check "same decoded audio" test "$(pcm "$1")" = "$(pcm "$2")"
  fi

  # 2. Valid to real readers: nothing they say of the output that they do not say of the input.
  probe() { ffprobe -v error -show_packets -show_streams -show_format "$1"; }
  decode() { ffmpeg -nostdin -v error -i "$1" -f null -; }
  for reader in probe decode; do
    extra=$(new_lines "$(complaints $reader "$1")" "$(complaints $reader "$2")")
    check "$reader has nothing new to say: $extra" test -z "$extra"
  done
  a=$(exiftool -validate -warning -a -s "$1" | sed 's/^\[[^]]*\] *//' | sort -u)
  b=$(exiftool -validate -warning -a -s "$2" | sed 's/^\[[^]]*\] *//' | sort -u)
  extra=$(new_lines "$a" "$b" | grep -v '^Validate')
  check "exiftool gives no new warning: $extra" test -z "$extra"
  check "metadata handler reads as Metadata" grep -q 'Metadata$' <(exiftool -a -s -HandlerType "$2")

  # 3. Tags kept (cover art included), the purchase items gone.
  check "mutagen reads the same tags but the purchase items" tags_kept "$1" "$2"

  # 4. Personal data gone, header times fixed.
  check "personal data gone from the bytes" no_personal_data "$2"
  check "purchase atoms absent" no_purchase_atoms "$2"
  check "sizes nest, offsets in the media data, fixed header times" "$tool" check "$2" "$fixed_time"
}

for input in "$fixtures"/*.m4a; do
  fixture=$(basename "$input" .m4a)
  out="$work/$fixture.m4a"
  before=$(sha256sum < "$input")

  # Information mode lists the whole tree and changes nothing.
  "$varnok" "$input" > "$work/info.txt" 2>&1
  check "information mode ends with Analysis complete." test "$(tail -c 19 "$work/info.txt")" = "Analysis complete."
  check "information mode lists every atom" lists_whole_tree "$work/info.txt" "$input"

  "$varnok" "$input" "$out" > "$work/run.txt" 2>&1 < /dev/null
  check "input unchanged" test "$(sha256sum < "$input")" = "$before"

  if [ "$fixture" = co64 ]; then
    check "co64 refused" test "$(tail -n 1 "$work/run.txt")" = "Missing chunk offset table - aborting..."
    check "co64 output left empty" test -f "$out" -a ! -s "$out"
    continue
  fi
  check "conversion successful" grep -q "Conversion successful." "$work/run.txt"
  judge "$input" "$out"
done

# In place: each purchase atom becomes free space of its own size, co64 files included, and
# the same readers judge the patched file.
mkdir -p "$work/in-place"
for input in "$fixtures"/*.m4a; do
  fixture=$(basename "$input" .m4a)
  patched="$work/in-place/$fixture.m4a"
  cp "$input" "$patched"
  "$varnok" --in-place "$patched" > "$work/run.txt" 2>&1
  fixture="$fixture in place"
  check "in place: scrubbed" grep -q "^scrubbed $patched: .* removed$" "$work/run.txt"
  check "in place: the same size" test "$(stat -c %s "$patched")" -eq "$(stat -c %s "$input")"
  check "in place: purchase atoms are free space now" test "$("$tool" types "$patched" | grep -c '/free$')" -gt "$("$tool" types "$input" | grep -c '/free$')"
  judge "$input" "$patched"
done

# A fragmented file as ffmpeg writes one for streaming: every track fragment header holds the
# absolute offset of its media data, and an index of the fragments ends the file. mutagen tags
# it in the room that a long comment left, so that nothing moves. A copy would move the
# fragments and is refused; the patch in place scrubs it, its audio untouched.
fixture=fragmented
frag="$work/fragmented.m4a"
ffmpeg -nostdin -v error -y -fflags +bitexact -f lavfi -i "sine=frequency=440:duration=2:sample_rate=8000" \
  -c:a aac -b:a 16k -flags:a +bitexact -metadata comment="$(printf '%01500d' 0)" \
  -movflags frag_keyframe+empty_moov -frag_duration 500000 -brand "M4A " -f mp4 "$frag"
"$python" - "$frag" "$email" "$name" "$date" <<'PY'
import sys
from mutagen.mp4 import MP4
path, email, name, date = sys.argv[1:]
f = MP4(path)
del f["\xa9cmt"]
f["\xa9nam"] = ["Test Tone"]
f["apID"] = [email]
f["purd"] = [date]
f["ownr"] = [name]
f.save()
PY
decodes_cleanly() { test -z "$(ffmpeg -nostdin -v error -i "$1" -f null - 2>&1)"; }
format_tags() { ffprobe -v error -show_entries format_tags "$1"; }
check "fragments: the input has moof and mfra" grep -q -E '^[0-9]+ [0-9]+ (moof|mfra)$' <("$tool" types "$frag")
check "fragments: the input decodes cleanly" decodes_cleanly "$frag"
check "fragments: ffprobe reads the account in the input" grep -q -F "account_id=$email" <(format_tags "$frag")
before=$(sha256sum < "$frag")
"$varnok" "$frag" > "$work/info.txt" 2>&1
check "fragments: information mode lists every atom" lists_whole_tree "$work/info.txt" "$frag"
"$varnok" "$frag" "$work/fragmented_copy.m4a" > "$work/run.txt" 2>&1 < /dev/null
check "fragments: the copy is refused on a line of its own" test "$(tail -n 2 "$work/run.txt")" = "$(printf '\nFragmented files are not supported - aborting...')"
check "fragments: no success line" test -z "$(grep -e 'Conversion successful' -e 'identifiable data removed' "$work/run.txt")"
check "fragments: the copy left empty" test -f "$work/fragmented_copy.m4a" -a ! -s "$work/fragmented_copy.m4a"
"$varnok" --into "$work/fragmented_into" "$frag" > "$work/run.txt" 2>&1
check "fragments: --into refuses it" grep -q -x -F "refused $frag: fragmented" "$work/run.txt"
check "fragments: --into writes nothing" test -z "$(find "$work/fragmented_into" -type f 2>/dev/null)"
"$varnok" --check "$frag" > "$work/run.txt" 2>&1
check "fragments: --check finds the purchase data" grep -q -x -F "purchase data $frag: apID ownr purd" "$work/run.txt"
check "fragments: input unchanged" test "$(sha256sum < "$frag")" = "$before"
patched="$work/in-place/fragmented.m4a"
cp "$frag" "$patched"
"$varnok" --in-place "$patched" > "$work/run.txt" 2>&1
fixture="fragmented in place"
check "in place: scrubbed" grep -q "^scrubbed $patched: .* removed$" "$work/run.txt"
check "in place: the same size" test "$(stat -c %s "$patched")" -eq "$(stat -c %s "$frag")"
check "in place: the same framemd5" test "$(ffmpeg -nostdin -v error -i "$frag" -f framemd5 - 2>/dev/null | grep -v '^#')" = "$(ffmpeg -nostdin -v error -i "$patched" -f framemd5 - 2>/dev/null | grep -v '^#')"
check "in place: decodes cleanly" decodes_cleanly "$patched"
check "in place: ffprobe reads no purchase item" test -z "$(format_tags "$patched" | grep -i -e account_id -e purchase -e owner -e "$email" -e "$name")"
check "in place: --check finds it clean" grep -q -x -F "clean $patched" <("$varnok" --check "$patched" 2>&1)
judge "$frag" "$patched"

echo "real files: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
