#!/usr/bin/env python3
"""scripts/check_includes on a temporary copy of the tree: the tree as it is
passes; an include planted above its folder fails, naming the file, the
include and the rule; a new folder follows its own tm_add_library line."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check_includes")


def copy_tree(target):
    """What the check reads: every folder's CMakeLists.txt and sources."""

    def ignore(folder, names):
        if os.path.abspath(folder) == ROOT:
            return [n for n in names if n.startswith(("build", "."))]
        return [n for n in names if n == "corpus" or n.startswith(".")]

    shutil.copytree(ROOT, target, ignore=ignore, dirs_exist_ok=True)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


class CheckIncludes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tm_check_includes_")
        cls.pristine = os.path.join(cls.tmp.name, "pristine")
        copy_tree(cls.pristine)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.tree = os.path.join(self.tmp.name, self.id().rsplit(".", 1)[-1])
        shutil.copytree(self.pristine, self.tree)

    def run_check(self):
        began = time.monotonic()
        done = subprocess.run([sys.executable, SCRIPT, self.tree], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout, time.monotonic() - began

    def test_the_tree_passes_well_under_a_second(self):
        rc, out, seconds = self.run_check()
        self.assertEqual((rc, out), (0, ""))
        self.assertLess(seconds, 1.0)

    def test_an_upward_include_fails_and_names_file_include_and_rule(self):
        rows = [
            ("core/tm_calc.cpp", "archive/tm_dbi.h", "core/ may include only app/, core/, muParser/, qv/"),
            ("muParser/muParserBase.cpp", "core/tm_buff.h", "muParser/ may include only muParser/, qv/"),
            ("qv/qv_log.cpp", "app/tm_paths.h", "qv/ may include only qv/"),
            ("tests/core/tm_calc_test.cpp", "modbus/tm_mb_master.h", "tests/core/ may include only"),
            ("tests/core/tm_calc_test.cpp", "tests/modbus/mb_test_support.h", "tests/core/ may include only"),
            ("tests/support/tm_test_clock.h", "app/tm_ref.h", "tests/support/ may include only qv/, tests/support/"),
        ]
        for file, include, rule in rows:
            with self.subTest(file=file, include=include):
                shutil.rmtree(self.tree)
                shutil.copytree(self.pristine, self.tree)
                append(os.path.join(self.tree, file), '#include "%s"\n' % include)
                rc, out, _ = self.run_check()
                self.assertEqual(rc, 1)
                lines = out.splitlines()
                self.assertEqual(len(lines), 1, out)
                self.assertTrue(lines[0].startswith('%s:' % file), out)
                self.assertIn('includes "%s"' % include, lines[0])
                self.assertIn(rule, lines[0])

    def test_a_new_folder_follows_its_own_line(self):
        # Allowed by its DEPENDS: the core and all below it.
        write(os.path.join(self.tree, "iec", "CMakeLists.txt"), "tm_add_library(tm_iec DEPENDS tm_app_core)\n")
        write(os.path.join(self.tree, "iec", "tm_iec.cpp"), '#include "core/tm_buff.h"\n#include "qv/qv_log.h"\n')
        write(os.path.join(self.tree, "tests", "iec", "tm_iec_test.cpp"),
              '#include "iec/tm_iec.h"\n#include "tests/core/tm_core_test.h"\n')
        # A stack beside the core that depends on qv/ alone.
        write(os.path.join(self.tree, "dnplib", "CMakeLists.txt"), "tm_add_library(tm_dnplib DEPENDS tm_qv)\n")
        write(os.path.join(self.tree, "dnplib", "dnp_master.h"), '#include "qv/qv_buf.h"\n')
        rc, out, _ = self.run_check()
        self.assertEqual((rc, out), (0, ""))

        append(os.path.join(self.tree, "dnplib", "dnp_master.h"), '#include "app/tm_ref.h"\n')
        append(os.path.join(self.tree, "iec", "tm_iec.cpp"), '#include "dnplib/dnp_master.h"\n')
        rc, out, _ = self.run_check()
        self.assertEqual(rc, 1)
        self.assertEqual(sorted(l.split(":")[0] for l in out.splitlines()), ["dnplib/dnp_master.h", "iec/tm_iec.cpp"])

    def test_a_folder_without_a_library_is_named(self):
        # A folder no part of the layout will take.
        write(os.path.join(self.tree, "nolib", "tm_nolib.cpp"), '#include "qv/qv_log.h"\n')
        rc, out, _ = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("nolib/tm_nolib.cpp:1:", out)
        self.assertIn("nolib/ has no library", out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
