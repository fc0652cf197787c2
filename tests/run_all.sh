#!/usr/bin/env bash
# Installs what the tests need (when it runs as root and something is missing), then builds
# the plain and the sanitizer builds and runs every test in both.
#
#   bash tests/run_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ libgtest-dev clang clang-format libclang-rt-14-dev dpkg-dev man-db ffmpeg
  python3-mutagen libimage-exiftool-perl libcli11-dev nlohmann-json3-dev strace)
# The Windows build: the cross compiler, GoogleTest's source, and Wine to run the tests.
packages+=(g++-mingw-w64-x86-64 googletest wine64 wine python3)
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
# windows: the MinGW-w64 cross build, its tests under Wine (after dev, whose binary its
# package test compares output bytes with).
for preset in dev asan windows; do
  echo "=== $preset build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs" | tee "build/$preset-ctest.log"
  total=$((${total:-0} + $(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "build/$preset-ctest.log")))
done

# The tests that start helper threads, under ThreadSanitizer: the platform layer's, and the
# unit tests of conversions on several threads at once. Only their two targets are built. Both
# the build (which lists the tests by running them) and the run go without address
# randomisation where that is allowed: this compiler's ThreadSanitizer cannot start on a kernel
# that randomises with more bits than it knows of.
echo "=== tsan build"
norandom=()
if setarch -R true 2>/dev/null; then norandom=(setarch -R); fi
cmake --preset tsan
"${norandom[@]}" cmake --build --preset tsan -j"$jobs"
"${norandom[@]}" ctest --preset tsan -j"$jobs" | tee build/tsan-ctest.log
total=$((total + $(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' build/tsan-ctest.log)))

# A bounded fuzz run of the conversion under the sanitizers; any finding fails. A crash is
# saved under build/fuzz/findings: add it to tests/fuzz/regressions, which the tests replay.
echo "=== fuzz"
cmake --preset fuzz
cmake --build --preset fuzz -j"$jobs"
mkdir -p build/fuzz/corpus build/fuzz/findings
build/fuzz/tests/walk_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -max_len=65536 \
  -dict=tests/fuzz/atoms.dict -artifact_prefix=build/fuzz/findings/ -print_final_stats=1 \
  build/fuzz/corpus tests/fixtures tests/fuzz/regressions

# Every step above stops the script on a failure, so reaching here means all passed.
echo "the fuzz run found nothing; dev, asan, windows and tsan builds:"
echo "tests: $total passed, 0 failed"
