"""A Windows program under Wine on a pseudo-terminal, which Wine makes the program's console:
the terminal's screen as text, and keys typed on it."""
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time

PROMPT = "Overwrite? (y/N):"
PAUSE = "Press any key to close this window."


def render(data):
    """The text a terminal shows for `data`: Wine's console draws with a few control
    sequences (cursor shown and hidden, erase to the end of the line, cursor forward)."""
    lines = [[]]
    column = 0
    text = data.decode("utf-8", errors="replace")
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\x1b":
            m = re.match(r"\x1b\[([?0-9;]*)([A-Za-z])", text[i:])
            if m:
                count = int(m.group(1)) if m.group(1).isdigit() else 1
                line = lines[-1]
                if m.group(2) == "K":
                    del line[column:]
                elif m.group(2) == "C":
                    column += count
                elif m.group(2) == "D":
                    column = max(0, column - count)
                i += len(m.group(0))
                continue
            m = re.match(r"\x1b\][^\x07]*\x07", text[i:])
            i += len(m.group(0)) if m else 1
            continue
        if c == "\r":
            column = 0
        elif c == "\n":
            lines.append([])
            column = 0
        else:
            line = lines[-1]
            while len(line) < column:
                line.append(" ")
            if column < len(line):
                line[column] = c
            else:
                line.append(c)
            column += 1
        i += 1
    return "\n".join("".join(line).rstrip() for line in lines)


class Run:
    """`WINE PROGRAM ARGS` in `folder`, standard error on the terminal; standard input and
    output on it too unless redirected."""

    def __init__(self, wine, program, args, folder, stdout_pipe=False, stdin_file=None):
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 160, 0, 0))
        self.mode_before = termios.tcgetattr(self.slave)
        stdin = open(stdin_file, "rb") if stdin_file else self.slave
        self.process = subprocess.Popen(
            [wine, program] + args, cwd=folder, stdin=stdin, stderr=self.slave,
            stdout=subprocess.PIPE if stdout_pipe else self.slave, start_new_session=True)
        if stdin_file:
            stdin.close()
        self.raw = b""

    def screen(self):
        return render(self.raw)

    def read(self, seconds):
        ready, _, _ = select.select([self.master], [], [], seconds)
        if ready:
            self.raw += os.read(self.master, 65536)
            return True
        return False

    def wait_for(self, text, seconds=10):
        end = time.time() + seconds
        while text not in self.screen():
            if time.time() > end:
                return False
            self.read(0.1)
        return True

    def type(self, keys):
        time.sleep(0.2)  # past the switch of the console's mode
        os.write(self.master, keys)

    def running_after(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            if self.process.poll() is not None:
                return False
            self.read(0.05)
        return True

    def finish(self, seconds=10):
        # The screen is read while the program runs, so that a full terminal never holds it
        # up, and after it ends until the terminal has been quiet for a while: Wine's console
        # may pass the last lines on later, by much on a loaded machine.
        end = time.time() + seconds
        while self.process.poll() is None:
            if time.time() > end:
                self.process.kill()
                self.process.wait()
                raise AssertionError("did not end; the screen:\n" + self.screen())
            self.read(0.05)
        quiet_until = time.time() + (5 if not self.raw else 0.5)
        while time.time() < quiet_until:
            if self.read(0.1):
                quiet_until = time.time() + 0.5
        self.mode_after = termios.tcgetattr(self.slave)
        os.close(self.master)
        os.close(self.slave)
        return self.screen()
