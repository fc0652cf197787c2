#!/usr/bin/env bash
# Library benchmark: varnok --check, --into and --in-place over a library of real, purchase-
# tagged songs (bench/library_fixture.sh: 240 files of about 8 MiB in ARTIST/ALBUM folders),
# against `cp -r` of the same library, a shell loop of the two-argument form, and the peers
# doing the same job: ExifTool -r deleting the items, AtomicParsley once per file, one mutagen
# process over all files. Warm cache; every contender writes to the same RAM-backed folder
# (/dev/shm) so that the figures measure the tools, not the disk's writeback; hyperfine takes
# RUNS runs of each and the medians are quoted, with all processors and with two (taskset).
# Then the same on the disk, where the flushes cost, and the bytes that a
# check reads. Writes bench/library_results.md and bench/library.png.
#
#   bash bench/library_bench.sh [RUNS]    (after: cmake --preset bench && cmake --build --preset bench)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

. bench/common.sh
install_missing ffmpeg atomicparsley python3-mutagen libimage-exiftool-perl gnuplot-nox hyperfine
bench_varnok
data=$PWD/build/bench-library
lib=$data/lib
[ -d "$lib" ] || bash bench/library_fixture.sh "$lib"
files=$(find "$lib" -name '*.m4a' | wc -l)
bytes=$(du -sb "$lib" | cut -f1)
shm=/dev/shm/varnok-library-bench
disk=$data/disk
results=$data/results
rm -rf "$shm" "$disk" "$results"
mkdir -p "$shm" "$disk" "$results"
trap 'rm -rf "$shm" "$disk"' EXIT
cd "$data"  # the contenders name the library as "lib", so their outputs mirror it below OUT

items=(--manualAtomRemove moov.udta.meta.ilst.apID --manualAtomRemove moov.udta.meta.ilst.purd
  --manualAtomRemove moov.udta.meta.ilst.ownr --manualAtomRemove moov.trak.mdia.minf.stbl.stsd.mp4a.pinf)

# The shell loops and the mutagen program, as scripts that hyperfine runs: OUT is their first
# argument. The two-argument form and AtomicParsley are given the same folder tree.
cat > "$data/loop_varnok.sh" <<SH
cd "$data" && find lib -name '*.m4a' -print0 | while IFS= read -r -d '' f; do
  mkdir -p "\$1/\$(dirname "\$f")" && "$varnok" "\$f" "\$1/\$f" > /dev/null; done
SH
cat > "$data/loop_atomicparsley.sh" <<SH
cd "$data" && find lib -name '*.m4a' -print0 | while IFS= read -r -d '' f; do
  mkdir -p "\$1/\$(dirname "\$f")" && AtomicParsley "\$f" ${items[*]} -o "\$1/\$f" > /dev/null; done
SH
cat > "$data/loop_atomicparsley_read.sh" <<SH
cd "$data" && find lib -name '*.m4a' -print0 | while IFS= read -r -d '' f; do
  AtomicParsley "\$f" -t > /dev/null; done
SH
cat > "$data/mutagen_lib.py" <<'PY'
# mode out: copy each song below OUT and delete the purchase items there; inplace: delete them
# in the songs below OUT; read: list each song's purchase items.
import os, shutil, sys
from mutagen.mp4 import MP4
mode, root = sys.argv[1], sys.argv[2]
for folder, _, names in sorted(os.walk("lib" if mode != "inplace" else root)):
    for name in sorted(names):
        if not name.endswith(".m4a"):
            continue
        path = os.path.join(folder, name)
        if mode == "out":
            target = os.path.join(root, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(path, target)
            path = target
        f = MP4(path)
        found = [k for k in ("apID", "purd", "ownr") if k in f.tags]
        if mode == "read":
            print(path, *found)
            continue
        for k in found:
            del f.tags[k]
        f.save()
PY
py=/usr/bin/python3
exif_items=(-AppleStoreAccount= -PurchaseDate= -Unknown_ownr=)

# One timing: label, where (shm or disk), processors (all or 2), prepare command, command.
# Appends "job label where processors median_s" to $results/medians.
time_it() {
  local job=$1 label=$2 where=$3 cpus=$4 prepare=$5 command=$6 pin=""
  [ "$cpus" = 2 ] && pin="taskset -c 0,1 "
  local name="$job-$label-$where-$cpus"
  local json="$results/${name//[^A-Za-z0-9-]/_}.json"
  hyperfine --style none --warmup 1 --runs "$runs" --prepare "$prepare" \
    --export-json "$json" --ignore-failure "$pin$command" > /dev/null
  echo "$job|$label|$where|$cpus|$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$json")" >> "$results/medians"
}

cat lib/*/*/*.m4a > /dev/null  # warm cache
root=$shm
for cpus in all 2; do
  for where in shm disk; do
    out=$shm
    [ "$where" = disk ] && out=$disk
    clear="rm -rf $out/o"
    fresh="rm -rf $out/o && mkdir -p $out/o && cp -r lib $out/o/lib"  # a copy to scrub in place
    time_it into "cp -r" "$where" "$cpus" "$clear" "cp -r lib $out/o"
    time_it into "varnok --into" "$where" "$cpus" "$clear" "$varnok --into $out/o lib"
    [ "$where" = disk ] && { time_it inplace "varnok --in-place" disk "$cpus" "$fresh" "$varnok --in-place $out/o/lib"; continue; }
    time_it into "varnok IN OUT, shell loop" "$where" "$cpus" "$clear" "bash $data/loop_varnok.sh $out/o"
    time_it into "ExifTool -r" "$where" "$cpus" "$clear" "exiftool -q -r -ext m4a -o $out/o/%d/ ${exif_items[*]} lib"
    time_it into "AtomicParsley, shell loop" "$where" "$cpus" "$clear" "bash $data/loop_atomicparsley.sh $out/o"
    time_it into "mutagen, one process" "$where" "$cpus" "$clear" "$py $data/mutagen_lib.py out $out/o"
    time_it inplace "varnok --in-place" "$where" "$cpus" "$fresh" "$varnok --in-place $out/o/lib"
    time_it inplace "ExifTool -r -overwrite_original" "$where" "$cpus" "$fresh" "exiftool -q -r -ext m4a -overwrite_original ${exif_items[*]} $out/o/lib"
    time_it inplace "mutagen, one process" "$where" "$cpus" "$fresh" "$py $data/mutagen_lib.py inplace $out/o/lib"
    time_it check "varnok --check" "$where" "$cpus" "true" "$varnok --check lib"
    time_it check "cat > /dev/null" "$where" "$cpus" "true" "sh -c 'cat lib/*/*/*.m4a > /dev/null'"
    time_it check "ExifTool -r, the three tags" "$where" "$cpus" "true" "exiftool -q -r -ext m4a -AppleStoreAccount -PurchaseDate -Unknown_ownr lib"
    time_it check "AtomicParsley -t, shell loop" "$where" "$cpus" "true" "bash $data/loop_atomicparsley_read.sh"
    time_it check "mutagen, one process" "$where" "$cpus" "true" "$py $data/mutagen_lib.py read -"
  done
done

# The bytes a check reads, against the library's: the process's read count (/proc/PID/io,
# taken while it is a zombie, before it is reaped).
read_bytes=$($py - "$varnok" <<'PY'
import os, subprocess, sys
p = subprocess.Popen([sys.argv[1], "--check", "lib"], stdout=subprocess.DEVNULL)
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
rchar = [l.split()[1] for l in open("/proc/%d/io" % p.pid) if l.startswith("rchar:")][0]
p.wait()
print(rchar)
PY
)

cd - > /dev/null
$py - "$results/medians" "$files" "$bytes" "$read_bytes" "$(nproc)" "$runs" > bench/library_results.md <<'PY'
import sys
medians, files, size, read, cpus, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
rows = [line.rstrip("\n").split("|") for line in open(medians)]
t = {(j, l, w, c): float(m) for j, l, w, c, m in rows}
print("# Library benchmark (bench/library_bench.sh)\n")
print("%d files, %d bytes (%.1f MiB each on average), in ARTIST/ALBUM folders; median of %s runs each"
      " (hyperfine), warm cache; outputs in /dev/shm unless said. %s processors, or 2 (taskset -c 0,1).\n"
      % (files, size, size / files / 2**20, runs, cpus))
names = {"into": "Scrubbed copies into a folder", "inplace": "Scrubbed in place (a copy of the library)",
         "check": "Report which files carry purchase data"}
for job in ("into", "inplace", "check"):
    base = ("into", "cp -r") if job != "check" else ("check", "cat > /dev/null")
    print("## %s\n" % names[job])
    print("| tool | %s processors, s | x %s | 2 processors, s | x %s |" % (cpus, base[1], base[1]))
    print("|---|---|---|---|---|")
    labels = []
    for j, l, w, c, m in rows:
        if j == job and w == "shm" and l not in labels:
            labels.append(l)
    for l in labels:
        cells = []
        for c in ("all", "2"):
            v, b = t.get((job, l, "shm", c)), t.get((base[0], base[1], "shm", c))
            cells += ["%.3f" % v, "%.2f" % (v / b)]
        bold = "**" if l.startswith("varnok --") else ""
        print("| %s%s%s | %s |" % (bold, l, bold, " | ".join(cells)))
    print()
print("## On the disk (ext4, warm cache; --into flushes each copy, --in-place each file twice)\n")
print("| tool | %s processors, s | 2 processors, s |" % cpus)
print("|---|---|---|")
for job, l in (("into", "cp -r"), ("into", "varnok --into"), ("inplace", "varnok --in-place")):
    print("| %s | %.3f | %.3f |" % (l, t[(job, l, "disk", "all")], t[(job, l, "disk", "2")]))
print()
print("--check read %d of the library's %d bytes (%.3f %%), as the process's read count shows."
      % (read, size, 100.0 * read / size))
PY

# The plot: each job's contenders at all processors and at two, in /dev/shm.
$py - "$results/medians" > "$results/plot.dat" <<'PY'
import sys
for line in open(sys.argv[1]):
    j, l, w, c, m = line.rstrip("\n").split("|")
    if w == "shm" and c == "all":
        two = [x.rstrip("\n").split("|")[4] for x in open(sys.argv[1]) if x.split("|")[:4] == [j, l, w, "2"]]
        print('"%s: %s" %s %s' % ({"into": "into", "inplace": "in place", "check": "check"}[j], l, m, two[0]))
PY
gnuplot <<GP
set terminal pngcairo size 1200,720 font "sans,9" noenhanced
set output "bench/library.png"
set rmargin 14
set title "Library of $files songs ($((bytes >> 20)) MiB): median wall time, outputs in /dev/shm"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set ylabel "seconds (log scale)"
set xtics rotate by -40 left
set bmargin 14
set key top left
plot "$results/plot.dat" using 2:xtic(1) title "$(nproc) processors", "" using 3 title "2 processors"
GP
cat bench/library_results.md
