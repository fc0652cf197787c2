#!/usr/bin/env bash
# What a library run costs where each request to the file system is a round trip (a NAS over
# SMB or NFS, a USB disk): the requests each song gets, and the time of a check when every
# request waits 1 ms, against the floor (bench/floor.c: one thread that walks the folders and,
# for each song, opens it, reads its first 64 KiB once and closes it).
#
#   bash bench/round_trips.sh [RUNS] [BEFORE]
#
# RUNS: timed runs of each command (11 by default), medians reported. BEFORE: another varnok
# binary (an earlier tree's release build) measured beside this tree's, as "before". The
# library is bench/library_fixture.sh's, 200 songs of about 8 MiB in both layouts, made once
# into build/round-trips/library. Writes bench/round_trips_results.md. VARNOK names the binary
# measured as "after" (build/bench/varnok by default).
#
# Requests are counted with strace -f -y: every call that names a song, by path or through a
# descriptor open on it, for --check --jobs 1, --into (a fresh folder) and --in-place (a fresh
# copy of the library). The 1 ms is strace's delay injection on every call that asks the file
# system (open, status, read, close, folder listing), for varnok and the floor alike; strace's
# own cost per call falls on both. Beside them, without a delay: bench/check_reads.c, the
# requests of a check and nothing else (no conversion, no report), on the walking thread and
# on four threads, which tells what of a check's time its reads take. Needs strace, python3, a
# C compiler, and what the fixture needs.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
runs=${1:-11}
before=${2:-}
install_missing strace
if [ -n "${VARNOK:-}" ]; then varnok=$VARNOK; else bench_varnok; fi
work=$PWD/build/round-trips
library=$work/library
mkdir -p "$work"
[ -d "$library" ] || bash bench/library_fixture.sh "$library" 200
cc -O2 -o "$work/floor" bench/floor.c
cc -O2 -pthread -o "$work/check_reads" bench/check_reads.c

python3 - "$work" "$library" "$runs" "$varnok" "$before" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time

work, runs = sys.argv[1], int(sys.argv[3])
# strace names a descriptor's file by its real path.
library = os.path.realpath(sys.argv[2])
binaries = [("after", sys.argv[4])]
if sys.argv[5]:
    binaries.insert(0, ("before", sys.argv[5]))
floor = os.path.join(work, "floor")
reads = os.path.join(work, "check_reads")
songs = sum(1 for _, _, names in os.walk(library) for n in names if n.endswith(".m4a"))
# The calls that ask the file system something: what a share answers with a round trip.
fs_calls = "openat,open,newfstatat,fstat,statx,stat,lstat,pread64,read,readv,preadv,close," \
           "getdents64,lseek,readlink,access,faccessat2"

def quiet(cmd, **kw):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)

def requests(cmd, under):
    """Calls per song and reads per song: each strace line naming a file below `under`."""
    log = os.path.join(work, "strace.log")
    quiet(["strace", "-f", "-y", "-qq", "-o", log] + cmd, cwd=work)
    calls = reads = 0
    pattern = re.compile(r"^\d+\s+(\w+)\(")
    with open(log, errors="replace") as f:
        for line in f:
            m = pattern.match(line)
            if not m or "resumed>" in line or under not in line or ".m4a" not in line:
                continue
            # A listing of a folder, or a temporary file, names no song by itself.
            path = line.split(under, 1)[1].split(">", 1)[0].split('"', 1)[0]
            if not path.endswith(".m4a"):
                continue
            calls += 1
            if m.group(1) in ("pread64", "read", "readv", "preadv"):
                reads += 1
    return calls / songs, reads / songs

def timed(commands, count):
    """The median wall time of each command, run in turn `count` rounds (so that the
    machine's load falls on all alike)."""
    times = [[] for _ in commands]
    for _ in range(count):
        for i, cmd in enumerate(commands):
            start = time.perf_counter()
            quiet(cmd, cwd=work)
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]

def delayed(cmd):
    return ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + fs_calls,
            "-e", "inject=" + fs_calls + ":delay_exit=1000"] + cmd

quiet(["cat"] + [os.path.join(d, n) for d, _, ns in os.walk(library) for n in ns])  # warm
check = ["--check", "--jobs", "1", library]
slow = timed([delayed([floor, library])] + [delayed([b] + check) for _, b in binaries], runs)
plain = timed([[floor, library], [reads, "0", library], [reads, "4", library]] +
              [[b, "--check", library] for _, b in binaries], runs * 3)
floor_delayed, floor_plain = slow[0], plain[0]
reads_alone = plain[1:3]
plain = plain[:1] + plain[3:]
rows = [("floor (bench/floor.c)", requests([floor, library], library), None, None, slow[0],
         plain[0], None)]
for n, (name, binary) in enumerate(binaries):
    calls = requests([binary] + check, library)
    out = os.path.join(work, "into")
    shutil.rmtree(out, ignore_errors=True)
    into = requests([binary, "--into", out, library], library)
    copy = os.path.join(work, "in-place")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(library, copy)
    in_place = requests([binary, "--in-place", copy], copy)
    # The second --into over the copy the first one made, every file up to date, in turn
    # with a check of the library.
    second, again = timed([[binary, "--into", out, library], [binary, "--check", library]], runs)
    rows.append(("varnok " + name, calls, into, in_place, slow[n + 1], plain[n + 1],
                 (second, again)))

def per(pair):
    return "%.1f calls, %.1f reads" % pair if pair else ""

lines = ["| | `--check --jobs 1`: requests per song | `--into` | `--in-place` | "
         "`--check --jobs 1`, every request 1 ms | `--check`, every processor | "
         "second `--into` over a finished copy |", "|---|---|---|---|---|---|---|"]
for name, calls, into, in_place, slow, everyone, second in rows:
    lines.append("| %s | %s | %s | %s | %.3f s (%.2f x floor) | %.1f ms (%.2f x floor) | %s |" % (
        name, per(calls), per(into), per(in_place), slow, slow / floor_delayed,
        everyone * 1000, everyone / floor_plain,
        "%.1f ms (%.2f x the check beside it)" % (second[0] * 1000, second[0] / second[1])
        if second else ""))
reads_calls = requests([reads, "0", library], library)
for threads, alone in zip(("the walking thread", "four threads"), reads_alone):
    lines.append("| a check's reads alone (bench/check_reads.c), on %s | %s | | | | %.1f ms "
                 "(%.2f x floor) | |" % (threads, per(reads_calls), alone * 1000,
                                        alone / floor_plain))
text = "\n".join(lines) + "\n\n%d songs, %d processors, medians of %d runs (%d without delay).\n" % (
    songs, os.cpu_count(), runs, runs * 3)
print(text)
with open("bench/round_trips_results.md", "w") as f:
    f.write(text)
PY
