#!/usr/bin/env bash
# In-place benchmark: varnok --in-place over a library of real, purchase-tagged songs
# (bench/library_fixture.sh, FILES songs of about 8 MiB) against one mutagen process editing
# every file in place (MP4(path), the apID, purd and ownr items popped, save()), each on a
# fresh copy of the library made outside the timing; with all processors and with two
# (taskset), the copies in /dev/shm and then on the disk, where the flushes cost. Then the
# bytes one run reads and writes (the process's rchar and wchar in /proc/PID/io), and those of
# second runs of --in-place and of --into, which find everything done. Writes
# bench/in_place_results.md.
#
#   bash bench/in_place_bench.sh [RUNS] [FILES]   (after: cmake --preset bench && cmake --build --preset bench)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
files=${2:-200}

. bench/common.sh
install_missing ffmpeg python3-mutagen hyperfine
bench_varnok
data=$PWD/build/bench-library-$files
lib=$data/lib
[ -d "$lib" ] || bash bench/library_fixture.sh "$lib" "$files"
bytes=$(du -sb "$lib" | cut -f1)
shm=/dev/shm/varnok-in-place-bench
disk=$data/disk
results=$data/in-place-results
rm -rf "$shm" "$disk" "$results"
mkdir -p "$shm" "$disk" "$results"
trap 'rm -rf "$shm" "$disk"' EXIT
py=/usr/bin/python3

cat > "$data/mutagen_in_place.py" <<'PY'
# Deletes the purchase items of every song below the folder, in place, in one process.
import os, sys
from mutagen.mp4 import MP4
for folder, _, names in sorted(os.walk(sys.argv[1])):
    for name in sorted(names):
        if name.endswith(".m4a"):
            f = MP4(os.path.join(folder, name))
            for key in ("apID", "purd", "ownr"):
                f.tags.pop(key, None)
            f.save()
PY

# One timing: label, where, processors (all or 2), command on the fresh copy OUT/lib.
time_it() {
  local label=$1 where=$2 cpus=$3 command=$4 out=$shm pin=""
  [ "$where" = disk ] && out=$disk
  [ "$cpus" = 2 ] && pin="taskset -c 0,1 "
  local json="$results/${label//[^A-Za-z0-9]/_}-$where-$cpus.json"
  hyperfine --style none --warmup 1 --runs "$runs" \
    --prepare "rm -rf $out/lib && cp -r $lib $out/lib" --export-json "$json" \
    "$pin${command//OUT/$out}" > /dev/null
  echo "$label|$where|$cpus|$($py -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$json")" >> "$results/medians"
}

cat "$lib"/*/*/*.m4a > /dev/null  # warm cache
for where in shm disk; do
  for cpus in all 2; do
    time_it "varnok --in-place" "$where" "$cpus" "$varnok --in-place OUT/lib"
    time_it "mutagen, one process" "$where" "$cpus" "$py $data/mutagen_in_place.py OUT/lib"
  done
done

# What a run reads and writes, counted by the kernel for the process (taken while it is a
# zombie, before it is reaped): the first run in place, a second one over the same files, and
# a second --into run over the copies of a first.
io() {
  $py - "$@" <<'PY'
import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
counts = dict(l.split(":") for l in open("/proc/%d/io" % p.pid))
p.wait()
print(int(counts["rchar"]), int(counts["wchar"]))
PY
}
rm -rf "$shm/lib" "$shm/out" && cp -r "$lib" "$shm/lib"
first=$(io "$varnok" --in-place "$shm/lib")
second=$(io "$varnok" --in-place "$shm/lib")
"$varnok" --into "$shm/out" "$lib" > /dev/null
into_second=$(io "$varnok" --into "$shm/out" "$lib")
for f in "$lib"/*/*/*.m4a; do
  cmp -s "$f" "$shm/lib/${f#"$lib"/}" && { echo "a song was not changed: $f"; exit 1; }
done

$py - "$results/medians" "$files" "$bytes" "$(nproc)" "$runs" "$first" "$second" "$into_second" \
  "$(uptime | sed 's/.*load average: //')" > bench/in_place_results.md <<'PY'
import sys
medians, files, size, cpus, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
first, second, into_second = ([int(x) for x in a.split()] for a in sys.argv[6:9])
load = sys.argv[9]
t = {}
for line in open(medians):
    label, where, c, m = line.rstrip("\n").split("|")
    t[(label, where, c)] = float(m)
print("# In-place benchmark (bench/in_place_bench.sh)\n")
print("%d files, %d bytes (%.1f MiB each on average); median of %s runs each (hyperfine), warm"
      " cache, each run on a fresh copy of the library. %s processors, or 2 (taskset -c 0,1)."
      " Load average at the end: %s.\n" % (files, size, size / files / 2**20, runs, cpus, load))
print("| where | tool | %s processors, s | 2 processors, s |" % cpus)
print("|---|---|---|---|")
for where, name in (("shm", "/dev/shm"), ("disk", "disk (ext4)")):
    for label in ("varnok --in-place", "mutagen, one process"):
        print("| %s | %s | %.3f | %.3f |" % (name, label, t[(label, where, "all")], t[(label, where, "2")]))
    for c in ("all", "2"):
        pass
print()
for where, name in (("shm", "/dev/shm"), ("disk", "the disk")):
    print("On %s --in-place takes %.2f x mutagen's time with %s processors and %.2f x with two."
          % (name, t[("varnok --in-place", where, "all")] / t[("mutagen, one process", where, "all")], cpus,
             t[("varnok --in-place", where, "2")] / t[("mutagen, one process", where, "2")]))
print()
pct = lambda n: 100.0 * n / size
print("| run | read (rchar) | of the library | written (wchar) | of the library |")
print("|---|---|---|---|---|")
for name, (r, w) in (("--in-place, first run", first), ("--in-place, second run", second),
                     ("--into, second run", into_second)):
    print("| %s | %d | %.3f %% | %d | %.4f %% |" % (name, r, pct(r), w, pct(w)))
PY
cat bench/in_place_results.md
