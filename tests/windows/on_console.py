#!/usr/bin/env python3
"""Runs a Windows program under Wine with a pseudo-terminal of its own as standard input,
which Wine makes the program's console; standard output and error stay this script's, so a
test program's report reaches ctest as it is. Relays whatever the console itself shows. Ends
with the program's exit status.

    on_console.py WINE PROGRAM [ARGUMENT...]
"""
import os
import pty
import select
import subprocess
import sys


def main():
    master, slave = pty.openpty()
    process = subprocess.Popen(sys.argv[1:], stdin=slave,
                               start_new_session=True)
    os.close(slave)
    while True:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal's last holder has gone
                break
            if not data:
                break
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        elif process.poll() is not None:
            break
    os.close(master)
    return process.wait()


if __name__ == "__main__":
    sys.exit(main())
