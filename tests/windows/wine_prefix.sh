#!/usr/bin/env bash
# The throwaway Wine prefix of one test run, in the build folder (WINEPREFIX names it).
#
#   wine_prefix.sh boot   # a fresh prefix, and a server that stays up between the tests
#   wine_prefix.sh stop   # the server stopped; the prefix stays for a look after a failure
set -euo pipefail
: "${WINEPREFIX:?}"

case "$1" in
  boot)
    # A boot that fails (seen now and then when another prefix boots at the same moment) is
    # tried again on a fresh prefix; the last attempt's messages are shown.
    for attempt in 1 2 3; do
      wineserver -k 2>/dev/null || true
      rm -rf "$WINEPREFIX"
      if wineboot --init > "$WINEPREFIX.boot.log" 2>&1 && wineserver -w; then
        break
      fi
      if [ "$attempt" = 3 ]; then
        cat "$WINEPREFIX.boot.log" >&2
        exit 1
      fi
      sleep 2
    done
    # Up to two minutes after its last program ends, so each test's programs start at once
    # (about 0.1 s instead of 0.7 s) without outliving the run by long if the cleanup is lost.
    wineserver -p120 < /dev/null > /dev/null 2>&1
    # The prefix's services start with the first program and stay up with the server. Started
    # by a test, they would hold its output open, and ctest would wait for them to end.
    wine cmd.exe /c exit < /dev/null > /dev/null 2>&1
    test -f "$WINEPREFIX/system.reg"
    echo "Wine prefix ready: $WINEPREFIX"
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
esac
