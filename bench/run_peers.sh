#!/usr/bin/env bash
# Whole-process benchmark: `varnok IN OUT` against `cp IN OUT`, against a bare program of the
# same shape (read, memcpy, write), and against the peers a user would otherwise reach for to
# strip the same items, on real M4A files made with ffmpeg (AAC, tagged like a purchase).
# Repeated runs, pair by pair in one run, medians quoted. Writes bench/results.md and
# bench/size.png, which BENCHMARKS.md quotes.
#
#   bash bench/run_peers.sh [RUNS]      (after: cmake --preset bench && cmake --build --preset bench)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

. bench/common.sh
install_missing ffmpeg atomicparsley python3-mutagen libimage-exiftool-perl gnuplot-nox time
bench_varnok
data=$PWD/build/bench-data
mkdir -p "$data"
work=$(mktemp -d -p "$data")
trap 'cp "$work/times" "$data/last-times.txt" 2>/dev/null; rm -rf "$work"' EXIT
cc -O2 -pthread -o "$data/bare_copy" bench/bare_copy.c
tool=$PWD/build/bench-data/fixture_tool
c++ -O2 -std=c++20 -o "$tool" tests/realfiles/fixture_tool.cpp

# One minute of AAC, repeated by stream copy to the size wanted, tagged like a purchase.
make_real() {  # minutes, output
  local minutes=$1 out=$2
  [ -f "$out" ] && return
  [ -f "$data/minute.m4a" ] || ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=d=60:c=pink:r=44100:a=0.3:seed=7" \
    -ac 2 -c:a aac -b:a 256k "$data/minute.m4a"
  for _ in $(seq "$minutes"); do echo "file '$data/minute.m4a'"; done > "$work/list.txt"
  ffmpeg -nostdin -v error -y -f concat -safe 0 -i "$work/list.txt" -c copy -movflags +faststart "$work/joined.m4a"
  /usr/bin/python3 - "$work/joined.m4a" <<'PY'
import sys
from mutagen.mp4 import MP4
f = MP4(sys.argv[1])
f["\xa9nam"] = ["Long Tone"]; f["apID"] = ["jane.buyer@example.invalid"]
f["purd"] = ["2007-05-02 10:11:12"]; f["ownr"] = ["Jane Q. Buyer"]
f.save()
PY
  "$tool" insert "$work/joined.m4a" "$out" moov/trak/mdia/minf/stbl/stsd/mp4a pinf "Jane Q. Buyer"
}
make_real 125 "$data/real200.m4a"
make_real 5 "$data/real8.m4a"

# A timing means something only for a run that converts: each input is checked once first.
must_convert() {  # input
  rm -f "$work/out.m4a"
  "$varnok" "$1" "$work/out.m4a" | tail -n 1 | grep -q "Conversion successful." ||
    { echo "varnok does not convert $1"; exit 1; }
}
must_convert "$data/real200.m4a"
must_convert "$data/real8.m4a"

# Appends "label wall user sys peak_kib" to $work/times. The wall time is taken around the
# command in microseconds; CPU times and peak memory come from GNU time (10 ms steps).
measure() {  # label, command...
  rm -f "$work/out.m4a"
  sync
  # Every command starts from the same memory: compacted, so that huge pages are there to be
  # had. Without it, whichever program follows one that freed many small pages pays for the
  # kernel's compaction (seen here: 0.14 s becoming 0.4 s for the same program).
  [ -w /proc/sys/vm/compact_memory ] && echo 1 > /proc/sys/vm/compact_memory
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M %R" -o "$work/one" "${@:2}" > /dev/null 2>&1 < /dev/null || echo "$1 failed" >&2
  local end=$EPOCHREALTIME
  echo "$1 $(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f", e - s}') $(cat "$work/one")" >> "$work/times"
}

items=(--manualAtomRemove moov.udta.meta.ilst.apID --manualAtomRemove moov.udta.meta.ilst.purd
       --manualAtomRemove moov.udta.meta.ilst.ownr --manualAtomRemove moov.trak.mdia.minf.stbl.stsd.mp4a.pinf)
# mutagen edits in place: a copy first, then the edit, timed together as one command.
cat > "$work/mutagen_strip.sh" <<'SH'
cp "$1" "$2"
/usr/bin/python3 -c 'import sys
from mutagen.mp4 import MP4
f = MP4(sys.argv[1])
for k in ("apID", "purd", "ownr"): f.pop(k, None)
f.save()' "$2"
SH

# The commands of one set; each run takes them in another order (the same orders every time
# the script runs), so that no command always follows the same neighbour: what ran before
# changes the memory the next one finds, and so its time (seen here: any program that follows
# cp's 200 MiB copy takes up to 3 times as long).
commands() {  # index, input, tag
  local in=$2 tag=$3
  case $1 in
    0) measure "$tag:cp" cp "$in" "$work/out.m4a" ;;
    1) measure "$tag:varnok" "$varnok" "$in" "$work/out.m4a" ;;
    2) measure "$tag:bare-malloc" "$data/bare_copy" malloc "$in" "$work/out.m4a" ;;
    3) measure "$tag:bare-hugepage" "$data/bare_copy" hugepage "$in" "$work/out.m4a" ;;
    4) measure "$tag:AtomicParsley" AtomicParsley "$in" "${items[@]}" -o "$work/out.m4a" ;;
    5) measure "$tag:mutagen" bash "$work/mutagen_strip.sh" "$in" "$work/out.m4a" ;;
    6) measure "$tag:ExifTool" exiftool -q -AppleStoreAccount= -PurchaseDate= -Unknown_ownr= -o "$work/out.m4a" "$in" ;;
    8) measure "$tag:bare-helpers" "$data/bare_copy" helpers "$in" "$work/out.m4a" ;;
    7) measure "$tag:ffmpeg" ffmpeg -nostdin -v error -i "$in" -map 0:a -c copy "$work/out.m4a" ;;
  esac
}
run_set() {  # input, tag
  for r in $(seq 0 $((runs - 1))); do
    for k in $(seq 0 8 | shuf --random-source=<(yes "$r")); do commands "$k" "$1" "$2"; done
  done
}
: > "$work/times"
# One warm-up of each, so that every tool reads the input from the page cache.
runs_saved=$runs; runs=1; run_set "$data/real8.m4a" warm; runs=$runs_saved; : > "$work/times"
run_set "$data/real200.m4a" 200
run_set "$data/real8.m4a" 8

# Time against size, 1 MiB to 256 MiB, for varnok and cp.
for mib in 1 2 4 8 16 32 64 128 256; do
  /usr/bin/python3 - "$work/s$mib.m4a" "$mib" <<'PY'
import os, struct, sys
path, mib = sys.argv[1], int(sys.argv[2])
size = mib << 20
ftyp = struct.pack(">I4s4sI4s4s", 24, b"ftyp", b"M4A ", 0, b"M4A ", b"mp42")
apid = struct.pack(">I4s", 8 + 26, b"apID") + b"jane.buyer@example.invalid"
ilst = struct.pack(">I4s", 8 + len(apid), b"ilst") + apid
meta = struct.pack(">I4sI", 12 + len(ilst), b"meta", 0) + ilst
udta = struct.pack(">I4s", 8 + len(meta), b"udta") + meta
head_len = len(ftyp) + 8 + 20 + len(udta)
stco = struct.pack(">I4sIII", 20, b"stco", 0, 1, head_len + 8)
moov = struct.pack(">I4s", 8 + len(stco) + len(udta), b"moov") + stco + udta
mdat = struct.pack(">I4s", size - head_len, b"mdat")
with open(path, "wb") as f:
    f.write(ftyp + moov + mdat)
    f.write(os.urandom(size - head_len - 8))
PY
  cat "$work/s$mib.m4a" > /dev/null
  must_convert "$work/s$mib.m4a"
  for r in $(seq "$runs"); do
    measure "size$mib:cp" cp "$work/s$mib.m4a" "$work/out.m4a"
    measure "size$mib:varnok" "$varnok" "$work/s$mib.m4a" "$work/out.m4a"
  done
  rm -f "$work/s$mib.m4a"
done

# Medians.
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
stat_of() { awk -v k="$1" -v c="$2" '$1==k {print $c}' "$work/times" | median; }
min_of() { awk -v k="$1" -v c="$2" '$1==k {print $c}' "$work/times" | sort -n | head -n 1; }
{
  echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); $runs runs each, medians."
  echo
  for set in 200 8; do
    size=$(stat -c %s "$data/real$set.m4a")
    echo "### Real AAC file, $size bytes"
    echo
    echo "| tool | wall s | fastest s | user s | sys s | peak MiB | x cp | x bare (helpers) | x AtomicParsley |"
    echo "|---|---|---|---|---|---|---|---|---|"
    cp_wall=$(stat_of "$set:cp" 2); bare=$(stat_of "$set:bare-helpers" 2); ap=$(stat_of "$set:AtomicParsley" 2)
    for t in cp varnok bare-malloc bare-hugepage bare-helpers AtomicParsley mutagen ExifTool ffmpeg; do
      w=$(stat_of "$set:$t" 2); f=$(min_of "$set:$t" 2); u=$(stat_of "$set:$t" 3); s=$(stat_of "$set:$t" 4)
      m=$(stat_of "$set:$t" 5)
      awk -v t="$t" -v w="$w" -v f="$f" -v u="$u" -v s="$s" -v m="$m" -v c="$cp_wall" -v b="$bare" -v a="$ap" \
        'BEGIN {printf "| %s | %.4f | %.4f | %.2f | %.2f | %.1f | %.2f | %.2f | %.2f |\n", t, w, f, u, s, m/1024, w/c, w/b, w/a}'
    done
    echo
  done
  echo "### Time against size (synthetic M4A, random media data)"
  echo
  echo "| MiB | cp s | varnok s | varnok peak MiB |"
  echo "|---|---|---|---|"
  for mib in 1 2 4 8 16 32 64 128 256; do
    printf '| %s | %s | %s | %.1f |\n' "$mib" "$(stat_of "size$mib:cp" 2)" "$(stat_of "size$mib:varnok" 2)" \
      "$(awk -v m="$(stat_of "size$mib:varnok" 5)" 'BEGIN {print m/1024}')"
    echo "$mib $(stat_of "size$mib:cp" 2) $(stat_of "size$mib:varnok" 2)" >> "$work/size.dat"
  done
} > bench/results.md
gnuplot <<GP
set terminal png size 720,420
set output "bench/size.png"
set title "Whole run, median wall time against file size"
set xlabel "file size (MiB)"; set ylabel "seconds"; set key left top; set grid
plot "$work/size.dat" using 1:3 with linespoints title "varnok IN OUT", "$work/size.dat" using 1:2 with linespoints title "cp IN OUT"
GP
cat bench/results.md
