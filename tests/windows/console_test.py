#!/usr/bin/env python3
"""varnok.exe under Wine on a real pseudo-terminal, which Wine makes its console: what the
console shows (written with WriteConsoleW), keys typed at the prompt (read with
ReadConsoleInputW), and the pause of a console window that exists for this run alone (under
Wine a program started from a terminal is alone on its console). Wine shows no console window
on any screen: SHOWN_EXE is the program built to take its console as shown, and VARNOK_EXE
the program itself, which on such a console neither pauses nor waits at the prompt.

    console_test.py WINE SHOWN_EXE VARNOK_EXE GOLDEN_DIR FIXTURES_DIR
"""
import os
import shutil
import sys
import tempfile
import unittest

from wine_console import PAUSE, PROMPT, Run

WINE, SHOWN, VARNOK, GOLDEN, FIXTURES = sys.argv[1:6]


def start(args, folder, program=SHOWN, **options):
    return Run(WINE, program, args, folder, **options)


class Console(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="varnok-console-")
        shutil.copy(os.path.join(FIXTURES, "sample.m4a"), self.folder)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def closed_by_a_key(self, run):
        """The run ends at the pause: it waits there until a key is pressed."""
        self.assertTrue(run.wait_for(PAUSE), run.screen())
        self.assertTrue(run.running_after(0.5), "waits for the key")
        run.type(b" ")
        return run.finish()

    def test_trace_on_the_console_is_the_golden_text(self):
        run = start(["sample.m4a"], self.folder)
        screen = self.closed_by_a_key(run)
        with open(os.path.join(GOLDEN, "sample_info.txt"), encoding="utf-8",
                  errors="replace") as golden:
            expected = "\n".join(line.rstrip() for line in golden.read().split("\n"))
        self.assertEqual(screen.split(PAUSE)[0].rstrip("\n"), expected.rstrip("\n"))
        self.assertEqual(run.mode_after, run.mode_before, "the terminal left as it was")

    # Ctrl+C is answered in cli_test.cpp, through the console's input: Wine's console drops a
    # ^C from its terminal while Ctrl+C processing is off.
    def test_prompt_answers_typed_on_the_terminal(self):
        cases = [
            ("y", b"y", True),
            ("Y", b"Y", True),
            ("n", b"n", False),
            ("another key", b"x", False),
            ("an arrow key, which gives no character, then y", b"\x1b[Ay", True),
            ("F1, which gives no character, then n", b"\x1bOPn", False),
        ]
        for name, keys, replaced in cases:
            with self.subTest(name):
                with open(self.path("out.m4a"), "wb") as out:
                    out.write(b"old contents")
                run = start(["sample.m4a", "out.m4a"], self.folder)
                self.assertTrue(run.wait_for(PROMPT), run.screen())
                run.type(keys)
                screen = self.closed_by_a_key(run)
                with open(self.path("out.m4a"), "rb") as out:
                    written = out.read()
                if replaced:
                    self.assertEqual(len(written), 27211)
                    self.assertIn("Conversion successful.", screen)
                    self.assertIn(PROMPT + keys[-1:].decode() + "\n", screen)
                else:
                    self.assertEqual(written, b"old contents")
                    self.assertIn("\nexiting...\n", screen)
                self.assertEqual(run.mode_after, run.mode_before)

    # Wine's console takes its keys from the terminal of standard input, so a prompt with
    # standard input redirected is answered in cli_test.cpp, through the console's input.
    def test_no_pause_when_standard_input_is_redirected(self):
        with open(self.path("keys.txt"), "wb") as keys:
            keys.write(b"yyyy\r\n")
        run = start(["sample.m4a"], self.folder, stdin_file=self.path("keys.txt"))
        screen = run.finish()
        self.assertTrue(screen.rstrip("\n").endswith("Analysis complete."), screen[-200:])
        self.assertNotIn(PAUSE, screen)

    def test_no_pause_when_standard_output_is_redirected(self):
        run = start(["sample.m4a"], self.folder, stdout_pipe=True)
        out = run.process.stdout.read()
        run.process.stdout.close()
        screen = run.finish()
        self.assertTrue(out.endswith(b"Analysis complete.\r\n"), out[-100:])
        self.assertNotIn(PAUSE.encode(), out)
        self.assertNotIn(PAUSE, screen)

    def test_no_pause_after_a_library_run(self):
        for args in (["--check", "sample.m4a"], ["--into", "out", "sample.m4a"],
                     ["--frobnicate"]):
            with self.subTest(" ".join(args)):
                run = start(args, self.folder)
                screen = run.finish()
                self.assertNotIn(PAUSE, screen)
                self.assertEqual(run.mode_after, run.mode_before)
        self.assertEqual(os.path.getsize(self.path("out/sample.m4a")), 27211)

    def test_a_console_no_one_sees_neither_pauses_nor_asks(self):
        """Wine's console is on no screen, as a scheduled task's is: varnok.exe itself ends
        without a key, the existing output kept."""
        run = start(["sample.m4a"], self.folder, program=VARNOK)
        screen = run.finish()
        self.assertTrue(screen.rstrip("\n").endswith("Analysis complete."), screen[-200:])
        with open(self.path("out.m4a"), "wb") as out:
            out.write(b"old contents")
        run = start(["sample.m4a", "out.m4a"], self.folder, program=VARNOK)
        screen = run.finish()
        self.assertIn(PROMPT + "\nexiting...", screen)
        self.assertNotIn(PAUSE, screen)
        with open(self.path("out.m4a"), "rb") as out:
            self.assertEqual(out.read(), b"old contents")

    def test_names_beyond_the_ansi_code_page_show_as_themselves(self):
        cyrillic = "\u041f\u0435\u0441\u043d\u044f.m4a"
        cjk = "\u97f3\u697d.m4a"
        shutil.copy(self.path("sample.m4a"), self.path(cyrillic))
        run = start([cyrillic, cjk], self.folder)
        screen = self.closed_by_a_key(run)
        self.assertIn('Output file "%s" has all personally identifiable data removed.' % cjk,
                      screen)
        self.assertEqual(os.path.getsize(self.path(cjk)), 27211)
        run = start([cjk], self.folder)
        screen = self.closed_by_a_key(run)
        self.assertIn("Analysis complete.", screen)
        run = start(["\u97f3.m4a"], self.folder)
        screen = self.closed_by_a_key(run)
        self.assertIn("Error: Unable to open input file \u97f3.m4a: ", screen)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
