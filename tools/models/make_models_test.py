#!/usr/bin/python3
"""The models' check (make_models.py --check, which `make test` runs) leaves nothing in the
home nor in the temporary folder: npm's cache and log go to a folder of its own that is
removed afterwards. npm runs offline here, so the test never reaches the network: the
fetch fails, as it fails without one, after npm has written what every run writes.

Exits 77 (skipped) when npm is not installed.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_models.py")


class Check(unittest.TestCase):
    def test_leaves_nothing_in_the_home_or_the_temporary_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            home, temporary, out = (os.path.join(tmp, name) for name in ("home", "tmp", "out"))
            for folder in (home, temporary, out):
                os.mkdir(folder)
            env = dict(os.environ, HOME=home, TMPDIR=temporary, npm_config_offline="true")
            done = subprocess.run([sys.executable, TOOL, "--check", "--out", out], env=env,
                                  capture_output=True, text=True, timeout=600, check=False)
            self.assertEqual(done.returncode, 77, done.stderr)  # npm could not fetch: skipped
            self.assertEqual(os.listdir(home), [])
            self.assertEqual(os.listdir(temporary), [])
            self.assertIn("only-if-cached", done.stderr)  # npm ran offline, and the skip says why


if __name__ == "__main__":
    if shutil.which("npm") is None:
        print("npm is not installed")
        sys.exit(77)
    unittest.main()
