#!/usr/bin/env bash
# Makes the real-file fixtures in tests/fixtures: short M4A files from ffmpeg's encoders
# (bit-exact, fixed sine inputs), tagged through mutagen like store purchases with made-up
# data, and edited with fixture_tool where no encoder writes what a variant needs.
#
#   tests/realfiles/make_fixtures.sh build/dev/tests/realfiles/fixture_tool tests/fixtures
#
# Needs ffmpeg and Debian's python3-mutagen. The same inputs give the same bytes.
set -euo pipefail

tool=$1
out=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The buyer's made-up personal data; the tests look for these strings in every output.
email="jane.buyer@example.invalid"
name="Jane Q. Buyer"
date="2007-05-02 10:11:12"

encode() { ffmpeg -nostdin -v error -y -fflags +bitexact "$@"; }
sine() { printf 'sine=frequency=%s:duration=%s:sample_rate=%s' "$1" "$2" "$3"; }

# Tags a file as a store would: title, artist, album, track number, cover art, a freeform
# loudness item, and the purchase items (account e-mail, purchase date, owner's name).
tag() {
  /usr/bin/python3 - "$1" "$work/cover.png" "$email" "$name" "$date" <<'PY'
import sys
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
path, cover, email, name, date = sys.argv[1:]
f = MP4(path)
f["\xa9nam"] = ["Test Tone"]
f["\xa9ART"] = ["The Sine Waves"]
f["\xa9alb"] = ["Fixtures"]
f["trkn"] = [(3, 12)]
f["covr"] = [MP4Cover(open(cover, "rb").read(), imageformat=MP4Cover.FORMAT_PNG)]
f["----:com.apple.iTunes:iTunNORM"] = [MP4FreeForm(b" 00000A2B 00000A2B")]
f["apID"] = [email]
f["purd"] = [date]
f["ownr"] = [name]
f.save()
PY
}

# Purchase info inside the audio sample entry, after its esds, as stores write it.
with_pinf() { "$tool" insert "$1" "$2" moov/trak/mdia/minf/stbl/stsd/mp4a pinf "$name"; }

mkdir -p "$out"
encode -f lavfi -i "color=c=0x3366cc:s=16x16" -frames:v 1 -flags +bitexact "$work/cover.png"

# Metadata before the media data.
encode -f lavfi -i "$(sine 440 3 44100)" -c:a aac -b:a 64k -flags:a +bitexact -movflags +faststart "$work/front.m4a"
tag "$work/front.m4a"
with_pinf "$work/front.m4a" "$out/sample.m4a"

# ffmpeg's default layout: the movie atom after the media data.
encode -f lavfi -i "$(sine 523 3 44100)" -c:a aac -b:a 64k -flags:a +bitexact "$work/tail.m4a"
tag "$work/tail.m4a"
with_pinf "$work/tail.m4a" "$out/tail_moov.m4a"

# Two audio tracks, one chunk offset table each.
encode -f lavfi -i "$(sine 330 2 44100)" -f lavfi -i "$(sine 660 2 22050)" -map 0:a -map 1:a \
  -c:a aac -b:a 48k -flags:a +bitexact -movflags +faststart "$work/two.m4a"
tag "$work/two.m4a"
cp "$work/two.m4a" "$out/two_tracks.m4a"

# 64-bit chunk offsets, which ffmpeg writes only past 4 GiB: converted by hand.
"$tool" co64 "$out/sample.m4a" "$out/co64.m4a"

# Lossless audio.
encode -f lavfi -i "$(sine 440 1 8000)" -c:a alac -movflags +faststart "$work/alac.m4a"
tag "$work/alac.m4a"
cp "$work/alac.m4a" "$out/alac.m4a"

# Lossless audio with purchase info in its sample entry, after the codec's own atom.
"$tool" insert "$out/alac.m4a" "$out/alac_pinf.m4a" moov/trak/mdia/minf/stbl/stsd/alac pinf "$name"

# Header times that are not the fixed one (2021-03-04 05:06:07 UTC), so the reset shows.
"$tool" times "$out/sample.m4a" "$out/dated.m4a" 3697679167

for f in "$out"/*.m4a; do
  brand=$(head -c 12 "$f" | tail -c 4)
  [ "$brand" = "M4A " ] || { echo "$f: major brand is '$brand'" >&2; exit 1; }
  "$tool" check "$f"
done
ls -l "$out"/*.m4a
