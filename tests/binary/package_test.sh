#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a temporary root, and runs
# the installed binary on the sample and the installed manual page through man.
#
#   package_test.sh BUILD_DIR SAMPLE
set -euo pipefail

build=$(realpath "$1")
sample=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" > cpack.log) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/varnok_*.deb)
dpkg-deb --contents "$deb"
dpkg -x "$deb" "$work/root"

test -x "$work/root/usr/bin/varnok"
test -f "$work/root/usr/share/man/man1/varnok.1"
grep -q "MIT License" "$work/root/usr/share/doc/varnok/copyright" || { echo "no license in the package"; exit 1; }

out=$("$work/root/usr/bin/varnok" "$sample")
[[ "$out" == *"Analysis complete." ]] || { echo "installed binary failed: $out"; exit 1; }
out=$("$work/root/usr/bin/varnok" "$sample" "$work/clean.m4a" < /dev/null)
[[ "$out" == *"Conversion successful." ]] || { echo "installed binary failed to scrub: $out"; exit 1; }

warnings=$(MANWIDTH=80 man --warnings=all -l "$work/root/usr/share/man/man1/varnok.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man page warnings: $warnings"; exit 1; }
page=$(MANWIDTH=80 man -l "$work/root/usr/share/man/man1/varnok.1" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -q "^$section" <<< "$page" || { echo "man page lacks $section"; exit 1; }
done
echo "package: $(basename "$deb") installs and works"
