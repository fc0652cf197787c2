#!/usr/bin/env bash
# Installs what the tests need (when it runs as root and something is missing), then builds
# the release build, the plain, sanitizer and Windows builds with every test of each, the
# ThreadSanitizer build with the tests labelled threads, and a bounded fuzz run.
#
#   bash tests/run_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ libgtest-dev clang clang-format libclang-rt-14-dev dpkg-dev man-db ffmpeg
  python3-mutagen libimage-exiftool-perl libcli11-dev nlohmann-json3-dev strace rsync)
# The Windows build: the cross compiler, GoogleTest's source, and Wine to run the tests.
packages+=(g++-mingw-w64-x86-64 googletest wine64 wine python3)
# The drives that --into is tried on: loop-mounted FAT, exFAT through FUSE, ext4 with small
# inodes; and rsync for plain copies of a library.
packages+=(dosfstools exfatprogs exfat-fuse e2fsprogs rsync)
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

# Every build and its tests run as the workflow presets of CMakePresets.json (configure, build,
# test), as many compilers and tests at once as there are processors.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}
mkdir -p build
workflow() {
  echo "=== $1"
  "${@:2}" cmake --workflow --preset "$1" 2>&1 | tee "build/$1-workflow.log"
}

workflow dev
workflow asan

# windows: the MinGW-w64 cross build, its tests under Wine (after dev, whose binary its
# package test compares output bytes with). Its tests wait on Wine more than they compute, so
# the whole of it runs beside the ThreadSanitizer and fuzz builds; its output follows theirs.
workflow windows > build/windows-run.log 2>&1 &
windows_run=$!

# The tests of work on several threads at once (labelled threads), under ThreadSanitizer (the
# preset builds their programs and runs only those). Both the build (which lists the tests by
# running them) and the run go without address randomisation where that is allowed: this
# compiler's ThreadSanitizer cannot start on a kernel that randomises with more bits than it
# knows of.
norandom=()
if setarch -R true 2>/dev/null; then norandom=(setarch -R); fi
workflow tsan "${norandom[@]}"

# A bounded fuzz run of the conversion under the sanitizers; any finding fails. A crash is
# saved under build/fuzz/findings: add it to tests/fuzz/regressions, which the tests replay.
echo "=== fuzz"
cmake --workflow --preset fuzz
mkdir -p build/fuzz/corpus build/fuzz/findings
# The README's first command meanwhile, on the processors the fuzz run leaves free: the
# release build lists the bundled sample's atom tree, exactly as the golden trace holds it.
release() {
  cmake --workflow --preset release &&
    build/release/varnok tests/fixtures/sample.m4a | cmp - tests/golden/sample_info.txt
}
release > build/release-workflow.log 2>&1 &
release_run=$!
build/fuzz/tests/fuzz/walk_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -max_len=65536 \
  -dict=tests/fuzz/atoms.dict -artifact_prefix=build/fuzz/findings/ -print_final_stats=1 \
  build/fuzz/corpus tests/fixtures tests/fuzz/regressions
echo "=== release"
wait "$release_run" || { cat build/release-workflow.log; echo "the release build failed"; exit 1; }
echo "the release build lists the sample as its golden trace holds it"
windows_ok=0
wait "$windows_run" || windows_ok=$?
cat build/windows-run.log
[ "$windows_ok" -eq 0 ] || { echo "the windows build or its tests failed"; exit 1; }

# Each preset's tests as CTest counted them: all it ran, less those it skipped (a test that
# finds a tool, a kernel feature or root missing says why and is skipped, not passed). Every
# step above stops the script on a failure, so reaching here means none failed.
passed=0
skipped=0
for preset in dev asan windows tsan; do
  log="build/$preset-workflow.log"
  ran=$(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "$log")
  skips=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
  echo "$preset tests: $((ran - skips)) passed, $skips skipped, 0 failed"
  passed=$((passed + ran - skips))
  skipped=$((skipped + skips))
done

echo "the fuzz run found nothing; dev, asan, windows and tsan builds:"
echo "tests: $passed passed, $skipped skipped, 0 failed"
