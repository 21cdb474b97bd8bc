#!/usr/bin/env python3
"""scripts/check_format on a small tree of its own with the repository's
.clang-format: formatted sources pass; one that clang-format would change
fails the check and is named; build and hidden folders are not looked at."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check_format")

FORMATTED = "int twice(int x) {\n    return 2 * x;\n}\n"
UNFORMATTED = "int twice( int x ){ return 2*x; }\n"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


@unittest.skipIf(shutil.which("clang-format") is None, "no clang-format (scripts/deps/format.txt)")
class CheckFormat(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tm_check_format_")
        self.tree = self.tmp.name
        shutil.copy(os.path.join(ROOT, ".clang-format"), self.tree)
        write(os.path.join(self.tree, "qv", "a.cpp"), FORMATTED)
        write(os.path.join(self.tree, "core", "b.h"), "#pragma once\n\n" + FORMATTED)

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self):
        return subprocess.run(["bash", SCRIPT, "--no-install", self.tree], capture_output=True, text=True,
                              timeout=120)

    def test_formatted_sources_pass(self):
        # What no one formats: build output and hidden folders.
        write(os.path.join(self.tree, "build", "gen.cpp"), UNFORMATTED)
        write(os.path.join(self.tree, ".cache", "x.cpp"), UNFORMATTED)
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_file_clang_format_would_change_fails_and_is_named(self):
        write(os.path.join(self.tree, "iec", "new.cpp"), UNFORMATTED)
        done = self.run_check()
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("iec/new.cpp", done.stderr)
        self.assertNotIn("qv/a.cpp", done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
