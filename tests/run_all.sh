#!/usr/bin/env bash
# Installs what the tests need (when it runs as root and something is missing), then builds
# the plain and the sanitizer builds and runs every test in both.
#
#   bash tests/run_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ libgtest-dev clang-format ffmpeg python3-mutagen libimage-exiftool-perl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "not root, so not installing: ${missing[*]} (tests that need them are skipped)"
  fi
fi

jobs=$(nproc)
for preset in dev asan; do
  echo "=== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done
