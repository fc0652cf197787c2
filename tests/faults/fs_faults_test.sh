#!/usr/bin/env bash
# File-system faults through the real binary, each with its message and nothing lost: a disk
# that fills mid-write, a file-size limit, a write reported as failed only on close, a lock
# taken by someone else, a read-only directory, an unreadable input, and no memory for the
# buffers. Permission bits do not bind root, so those cases run as an unprivileged user.
#
#   fs_faults_test.sh VARNOK SAMPLE plain|sanitized SHIM
#
# With "sanitized" the memory cases are left out: the sanitizers cannot start under ulimit -v.
# SHIM is the library (fault_shim.cpp) that fails close() and flock() on chosen names.
set -uo pipefail

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# A copy everyone may run, away from a build folder that others may not be able to reach.
cp "$1" "$work/varnok"
cp "$2" "$work/sample.m4a"
chmod 755 "$work/varnok"
chmod 644 "$work/sample.m4a"
sanitized=${3:-}
shim=${4:-}
sample_size=$(stat -c %s "$work/sample.m4a")
sample_sum=$(sha256sum < "$work/sample.m4a")

passed=0
failed=0
# Standard output of a command, its final line breaks kept.
# Sets the variable named first to what the command after it prints, final line breaks kept.
capture() { local text; text=$("${@:2}" 2>&1; echo x); printf -v "$1" '%s' "${text%x}"; }
expect_tail() {  # name, expected end of standard output, actual standard output
  if [[ "$3" == *"$2" ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); printf 'FAIL %s\n--- expected to end with:\n%s\n--- got:\n%s\n' "$1" "$2" "$3"; fi
}
expect() {  # name, command...
  if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $1"; fi
}

nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# A disk that fills mid-write: a 16 KiB tmpfs in a private mount namespace, where mounting is
# allowed.
mkdir "$work/small"
if unshare -m bash -c 'mount -t tmpfs -o size=16k tmpfs "$1/small" && "$1/varnok" "$1/sample.m4a" "$1/small/out.m4a" > "$1/full.txt" && stat -c %s "$1/small/out.m4a" > "$1/written"' _ "$work" < /dev/null; then
  capture out cat "$work/full.txt"
  expect_tail "full disk" "Writing output file...
Error writing output file $work/small/out.m4a:No space left on device
" "$out"
  written=$(cat "$work/written")
  expect "full disk leaves what was written" test "$written" -gt 0 -a "$written" -lt "$sample_size"
fi

# A file-size limit, as a user's shell sets it: the write fails with its message, the run ends
# normally. SIGXFSZ is first put back to its default, where a user's shell leaves it: what runs
# this test may ignore it, and would hide a run that it ends.
capture out env --default-signal=XFSZ bash -c 'ulimit -f 10; "$1/varnok" "$1/sample.m4a" "$1/limited.m4a"; echo "status $?"' _ "$work" < /dev/null
expect_tail "file size limit" "Writing output file...
Error writing output file $work/limited.m4a:File too large
status 0
" "$out"
expect "file size limit leaves what was written" test "$(stat -c %s "$work/limited.m4a")" -eq 10240

# A write that the file system reports as failed only when the file is closed (a quota or a
# network file system), and a lock that someone else takes right after the output's creation.
preload() {
  LD_PRELOAD="$shim" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$@"
}
capture out preload "$work/varnok" "$work/sample.m4a" "$work/close-fails.m4a" < /dev/null
expect_tail "write failed on close" "Writing output file...
Error writing output file $work/close-fails.m4a:Disk quota exceeded
" "$out"
capture out preload "$work/varnok" "$work/sample.m4a" "$work/lock-fails.m4a" < /dev/null
expect_tail "lock taken after the creation" "
Unable to create output file: The file is in use by another process
exiting...
" "$out"
expect "the file that the run created is removed again" test ! -e "$work/lock-fails.m4a"

# A read-only directory, written by someone who may not write there.
mkdir "$work/readonly"
chmod 555 "$work/readonly"
capture out nobody "$work/varnok" "$work/sample.m4a" "$work/readonly/out.m4a" < /dev/null
expect_tail "read-only directory" "
Unable to create output file: Permission denied
exiting...
" "$out"
expect "nothing created in the read-only directory" test ! -e "$work/readonly/out.m4a"

# An input its reader may not read.
cp "$work/sample.m4a" "$work/private.m4a"
chmod 600 "$work/private.m4a"
capture out nobody "$work/varnok" "$work/private.m4a" < /dev/null
expect_tail "unreadable input" "Error: Unable to open input file $work/private.m4a: Permission denied

" "$out"

# No memory for the buffers: the output file is created first and stays empty.
if [ "$sanitized" != sanitized ]; then
  truncate -s 268435456 "$work/big.m4a"
  printf '\0\0\0\x1cftypM4A ' | dd of="$work/big.m4a" conv=notrunc status=none
  for limit in 150000:input 400000:output; do
    kib=${limit%%:*}
    buffer=${limit##*:}
    rm -f "$work/out.m4a"
    capture out bash -c 'ulimit -v "$2"; "$1/varnok" "$1/big.m4a" "$1/out.m4a"' _ "$work" "$kib" < /dev/null
    expect_tail "no memory for the $buffer buffer" "Insufficient system memory for $buffer bfr to process file $work/big.m4a
" "$out"
    expect "empty output after no memory for the $buffer buffer" test -f "$work/out.m4a" -a ! -s "$work/out.m4a"
  done
fi

expect "the sample is unchanged" test "$(sha256sum < "$work/sample.m4a")" = "$sample_sum"
echo "file-system faults: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
