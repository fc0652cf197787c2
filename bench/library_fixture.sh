#!/usr/bin/env bash
# Makes the library that bench/library_bench.sh runs on: FILES songs of about 8 MiB in
# ARTIST/ALBUM folders, each real AAC from ffmpeg (a few different encodes, half with the movie
# atom first and half after the media data, as ffmpeg writes by default), tagged one by one
# through mutagen like a store purchase with the buyer's (made-up) account, name and date, and
# a pinf in the sample entry added by the tests' fixture tool.
#
#   bash bench/library_fixture.sh OUT_DIR [FILES]     (FILES: 240 by default)
#
# Needs ffmpeg, python3-mutagen and a C++ compiler. The same arguments give the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$1
files=${2:-240}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tool=$work/fixture_tool
c++ -O2 -std=c++20 -o "$tool" tests/realfiles/fixture_tool.cpp

encode() { ffmpeg -nostdin -v error -y -fflags +bitexact "$@"; }

# Six albums' worth of audio: one minute of pink noise each (different seeds, so different
# packets), joined by stream copy to five minutes, about 8 MiB at 256 kb/s.
for album in 0 1 2 3 4 5; do
  encode -f lavfi -i "anoisesrc=d=60:c=pink:r=44100:a=0.3:seed=$((album + 11))" -ac 2 \
    -c:a aac -b:a 256k -flags:a +bitexact "$work/minute$album.m4a"
  for _ in 1 2 3 4 5; do echo "file '$work/minute$album.m4a'"; done > "$work/list.txt"
  layout=()
  [ $((album % 2)) -eq 0 ] && layout=(-movflags +faststart)
  encode -f concat -safe 0 -i "$work/list.txt" -c copy "${layout[@]}" "$work/album$album.m4a"
done

rm -rf "$out"
mkdir -p "$out"
# Every song is its own purchase: its own title, track number and buyer's data.
/usr/bin/python3 - "$work" "$out" "$files" <<'PY'
import os, shutil, sys
from mutagen.mp4 import MP4
work, out, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(files):
    artist, album, track = i // 24, (i // 12) % 2, i % 12 + 1
    folder = os.path.join(out, "Artist %02d" % artist, "Album %d" % album)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "%02d Song %d.m4a" % (track, i))
    shutil.copyfile(os.path.join(work, "album%d.m4a" % (i % 6)), path)
    f = MP4(path)
    f["\xa9nam"] = ["Song %d" % i]
    f["\xa9ART"] = ["Artist %02d" % artist]
    f["\xa9alb"] = ["Album %d" % album]
    f["trkn"] = [(track, 12)]
    f["apID"] = ["buyer%d@example.invalid" % i]
    f["purd"] = ["2007-05-%02d 10:11:12" % (i % 28 + 1)]
    f["ownr"] = ["Buyer Number %d" % i]
    f.save()
PY
# The purchase information inside the audio sample entry, as stores write it.
find "$out" -name '*.m4a' -print0 | sort -z | while IFS= read -r -d '' song; do
  "$tool" insert "$song" "$work/with_pinf.m4a" moov/trak/mdia/minf/stbl/stsd/mp4a pinf "Buyer"
  mv "$work/with_pinf.m4a" "$song"
done
echo "$(find "$out" -name '*.m4a' | wc -l) files, $(du -sb "$out" | cut -f1) bytes in $out"
