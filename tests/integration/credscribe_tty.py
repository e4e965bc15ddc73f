#!/usr/bin/env python3
"""credscribe2 at a real terminal (a pseudo-terminal): no echo, the newline
echoed, two prompts, the terminal's settings back afterwards, a mismatch
exiting 7 before anything is written, end of file without a newline."""
import fcntl
import os
import select
import subprocess
import sys
import tempfile
import termios
import time
import unittest

SCRIBE = os.environ["CREDSCRIBE_BIN"]
DUMP = "db5.3_dump"
ENV = dict(os.environ, MECHKIT_PLUGIN_PATH=os.environ["MECHKIT_TEST_PLUGIN_DIR"])


class Terminal:
    """One run of credscribe2 with a pseudo-terminal as its input and output."""

    def __init__(self, args):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.master)
        self.proc = subprocess.Popen([SCRIBE] + args, stdin=self.slave, stdout=self.slave,
                                     stderr=subprocess.PIPE, env=ENV, close_fds=True,
                                     start_new_session=True)
        self.seen = b""

    def read_until(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in %r" % (text, self.seen))
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        return self.seen

    def type(self, text):
        # Typed before the tool turned echo off, it would be echoed (and then
        # flushed): wait for the prompt's terminal settings first.
        deadline = time.monotonic() + 10
        while termios.tcgetattr(self.master)[3] & termios.ECHO:
            if time.monotonic() > deadline:
                raise AssertionError("echo never went off")
            time.sleep(0.005)
        os.write(self.master, text.encode())

    def finish(self, keep_slave=False):
        try:
            code = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
            raise
        # Whatever is still queued on the terminal.
        while select.select([self.master], [], [], 0.1)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.seen += chunk
        err = self.proc.stderr.read().decode()
        self.proc.stderr.close()
        after = termios.tcgetattr(self.master)
        if not keep_slave:
            os.close(self.slave)
            os.close(self.master)
        return code, err, after


def stored(db, user):
    """The userPassword record of user@lab, or None."""
    if not os.path.exists(db):
        return None
    out = subprocess.run([DUMP, "-p", db], capture_output=True, text=True, check=True).stdout
    lines = [l[1:] for l in out.splitlines() if l.startswith(" ")]
    records = dict(zip(lines[0::2], lines[1::2]))
    return records.get(user + "\\00lab\\00userPassword")


class CredscribeAtATerminal(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="cstty", dir=os.environ.get("CREDGATED_TEST_TMP") or None)
        self.db = os.path.join(self.dir.name, "credvault2")

    def tearDown(self):
        self.dir.cleanup()

    def test_prompts_twice_without_echo_and_restores_the_terminal(self):
        t = Terminal(["-f", self.db, "-u", "lab", "alice"])
        t.read_until("Password: ")
        t.type("s3cret!\n")
        t.read_until("Again (for verification): ")
        t.type("s3cret!\n")
        code, err, after = t.finish()
        self.assertEqual(code, 0, err)
        # The password never comes back; only the newline after each does.
        self.assertEqual(t.seen, b"Password: \r\nAgain (for verification): \r\n")
        self.assertEqual(after, t.before)
        self.assertEqual(stored(self.db, "alice"), "s3cret!")

    def test_mismatch_exits_7_before_anything_is_written(self):
        # The confirmation may differ anywhere, also by being the first
        # reading with more after it, or less.
        for first, again in [("one", "two"), ("secret", "secret2"), ("secret", "secre"),
                             ("secret", "secret ")]:
            with self.subTest(first=first, again=again):
                t = Terminal(["-c", "-f", self.db, "-u", "lab", "alice"])
                t.read_until("Password: ")
                t.type(first + "\n")
                t.read_until("Again (for verification): ")
                t.type(again + "\n")
                code, err, after = t.finish()
                self.assertEqual(code, 7)
                self.assertEqual(err, "credscribe2: passwords don't match; aborting\n")
                self.assertFalse(os.path.exists(self.db))
                self.assertEqual(after, t.before)

    def test_end_of_file_without_newline_gets_one_written(self):
        t = Terminal(["-f", self.db, "-u", "lab", "bob"])
        t.read_until("Password: ")
        t.type("abc\x04")  # end of file typed after the password
        t.read_until("Again (for verification): ")
        t.type("abc\x04")
        code, err, _ = t.finish()
        self.assertEqual(code, 0, err)
        self.assertEqual(t.seen, b"Password: \r\nAgain (for verification): \r\n")
        self.assertEqual(stored(self.db, "bob"), "abc")

    def test_empty_input_is_refused_and_nothing_stored(self):
        t = Terminal(["-f", self.db, "-u", "lab", "carol"])
        t.read_until("Password: ")
        t.type("\n")
        t.read_until("Again (for verification): ")
        t.type("\n")
        code, err, _ = t.finish()
        self.assertEqual(code, 7, err)
        self.assertIn("the password is empty", err)
        self.assertIsNone(stored(self.db, "carol"))

    def test_an_over_long_password_is_refused_and_its_rest_dropped(self):
        # The terminal hands over 2049 bytes of the line; the rest must not
        # stay queued for whatever reads the terminal next (the shell).
        t = Terminal(["-f", self.db, "-u", "lab", "dave"])
        t.read_until("Password: ")
        t.type("x" * 3000 + "\n")
        code, err, _ = t.finish(keep_slave=True)
        self.assertEqual(code, 1)
        self.assertEqual(err, "credscribe2: the password is longer than 2048 bytes; aborting\n")
        self.assertFalse(os.path.exists(self.db))
        flags = fcntl.fcntl(t.slave, fcntl.F_GETFL)
        fcntl.fcntl(t.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        try:
            left = os.read(t.slave, 4096)
        except BlockingIOError:
            left = b""
        os.close(t.slave)
        os.close(t.master)
        self.assertEqual(left, b"")

    def test_disabling_asks_nothing(self):
        t = Terminal(["-d", "-f", self.db, "-u", "lab", "nobody"])
        code, err, after = t.finish()
        self.assertEqual(code, 20)
        self.assertEqual(t.seen, b"")
        self.assertEqual(after, t.before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
