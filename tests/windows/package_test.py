#!/usr/bin/env python3
"""The Windows zip: made by cpack from a build folder, unpacked, and its program run under
Wine on the sample as a user would run it: the trace, the output bytes (the same as the POSIX
build's, when one is given), the input named as its own output, and names in Cyrillic and CJK
letters on the console.

    package_test.py WINE OBJDUMP BUILD_DIR VERSION GOLDEN_DIR SAMPLE [POSIX_VARNOK]
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from wine_console import PAUSE, Run

WINE, OBJDUMP, BUILD, VERSION, GOLDEN, SAMPLE = sys.argv[1:7]
POSIX_VARNOK = sys.argv[7] if len(sys.argv) > 7 else ""

# DLLs that every Windows system has; the C and C++ run-times are linked in.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "shell32.dll"}


def crlf(text):
    return text.replace(b"\n", b"\r\n")


class Zip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="varnok-zip-")
        made = subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                               "-B", os.path.join(cls.work, "out")],
                              cwd=cls.work, capture_output=True, text=True)
        if made.returncode != 0:
            raise AssertionError("cpack failed:\n" + made.stdout + made.stderr)
        cls.zip = os.path.join(cls.work, "out", "varnok-%s-win64.zip" % VERSION)
        with zipfile.ZipFile(cls.zip) as z:
            cls.names = sorted(z.namelist())
            z.extractall(cls.work)
        cls.program = os.path.join(cls.work, "varnok-%s-win64" % VERSION, "varnok.exe")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="run-", dir=self.work)
        shutil.copy(SAMPLE, os.path.join(self.folder, "sample.m4a"))

    def path(self, name):
        return os.path.join(self.folder, name)

    def redirected(self, args):
        """The program with standard output to a pipe and no console."""
        done = subprocess.run([WINE, self.program] + args, cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return done.stdout

    def on_console(self, args):
        """The program on Wine's console, which no screen shows: it ends without a pause, and
        its prompt answers No unasked (console_test.py types keys into the program built to
        take its console as shown)."""
        run = Run(WINE, self.program, args, self.folder)
        screen = run.finish()
        self.assertNotIn(PAUSE, screen)
        return screen

    def test_contents(self):
        top = "varnok-%s-win64/" % VERSION
        self.assertEqual(self.names, sorted(top + n for n in
                                            ["LICENSE.txt", "README.md", "varnok-manual.txt",
                                             "varnok.exe"]))
        folder = os.path.dirname(self.program)
        with open(os.path.join(folder, "LICENSE.txt"), encoding="utf-8") as license_text:
            self.assertIn("MIT License", license_text.read())
        with open(os.path.join(folder, "varnok-manual.txt"), encoding="utf-8") as manual:
            page = manual.read()
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS"]:
            self.assertRegex(page, "(?m)^" + section)
        self.assertNotIn("\b", page, "plain text, no overstruck bold")

    def test_needs_only_system_dlls(self):
        dump = subprocess.run([OBJDUMP, "-p", self.program], capture_output=True, text=True,
                              check=True).stdout
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
        self.assertIn("kernel32.dll", dlls)
        self.assertLessEqual(dlls, SYSTEM_DLLS)
        # Loaded at the start, user32 would keep a log-off or a shut-down from reaching the
        # console control handler that stops a library run with its files whole.
        self.assertNotIn("user32.dll", dlls)

    def test_sample_trace_and_output_bytes(self):
        with open(os.path.join(GOLDEN, "sample_info.txt"), "rb") as golden:
            self.assertEqual(self.redirected(["sample.m4a"]), crlf(golden.read()))
        with open(os.path.join(GOLDEN, "sample_output.txt"), "rb") as golden:
            self.assertEqual(self.redirected(["sample.m4a", "clean.m4a"]), crlf(golden.read()))
        with open(self.path("clean.m4a"), "rb") as clean:
            written = clean.read()
        self.assertEqual(len(written), 27211)
        if not os.path.exists(POSIX_VARNOK):
            self.skipTest("no POSIX build to compare the output bytes with")
        subprocess.run([POSIX_VARNOK, "sample.m4a", "posix.m4a"], cwd=self.folder,
                       stdin=subprocess.DEVNULL, capture_output=True, check=True)
        with open(self.path("posix.m4a"), "rb") as posix:
            self.assertEqual(written, posix.read(), "the same bytes as the POSIX build")

    def test_input_named_as_its_output_is_refused(self):
        with open(SAMPLE, "rb") as sample:
            before = hashlib.sha256(sample.read()).hexdigest()
        screen = self.on_console(["sample.m4a", "sample.m4a"])
        self.assertIn("Output file sample.m4a already exists - Overwrite? (y/N):\nexiting...\n",
                      screen)
        with open(self.path("sample.m4a"), "rb") as sample:
            self.assertEqual(hashlib.sha256(sample.read()).hexdigest(), before)

    def test_cyrillic_and_cjk_names(self):
        cyrillic = "\u041f\u0435\u0441\u043d\u044f.m4a"
        cjk = "\u97f3\u697d.m4a"
        shutil.copy(SAMPLE, self.path(cyrillic))
        screen = self.on_console([cyrillic, cjk])
        self.assertIn('Output file "%s" has all personally identifiable data removed.\n'
                      "27211 bytes written (151 bytes saved). Conversion successful." % cjk,
                      screen)
        self.assertEqual(os.path.getsize(self.path(cjk)), 27211)
        screen = self.on_console(["\u041d\u0435\u0442.m4a"])
        self.assertIn("Error: Unable to open input file \u041d\u0435\u0442.m4a: ", screen)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
