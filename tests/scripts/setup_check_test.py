#!/usr/bin/env python3
"""The set-up check: on this build it passes with scripts/setup as it is and fails, naming fmt's
files and libfmt-dev, on a copy of scripts/setup without libfmt-dev; its rules (what setup names,
what comes with it, who owns a file, what is skipped) on small made-up inputs.
Usage: setup_check_test.py <path to scripts/setup-check> <build folder>."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(2) if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "..", "build")
SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "setup-check")
SETUP = os.path.join(os.path.dirname(os.path.abspath(SCRIPT)), "setup")

_loader = importlib.machinery.SourceFileLoader("setup_check", SCRIPT)
CHECK = importlib.util.module_from_spec(importlib.util.spec_from_loader(_loader.name, _loader))
_loader.exec_module(CHECK)

STATUS = """Package: base-files
Status: install ok installed
Essential: yes
Pre-Depends: awk-impl

Package: mawk
Status: install ok installed
Provides: awk-impl

Package: libfoo-dev
Status: install ok installed
Depends: libfoo1 (= 1.2-3), libbar-dev:any | libbaz-dev
Recommends: libfoo-doc

Package: libfoo1
Status: install ok installed
Pre-Depends: libc6 (>= 2.34)

Package: libbaz-dev
Status: install ok installed

Package: libfoo-doc
Status: install ok installed

Package: libc6
Status: install ok installed

Package: removed-one
Status: deinstall ok config-files
"""


class SetupList(unittest.TestCase):
    def test_the_list_and_other_install_lines_without_comments_or_flags(self):
        text = ("apt_packages=(\n  build-essential cmake  # the compiler\n  libfmt-dev\n)\n"
                "$sudo apt-get install -y -qq --no-install-recommends npm\n"
                'echo "apt-get is not run here"\n')
        self.assertEqual(CHECK.setup_packages(text), {"build-essential", "cmake", "libfmt-dev", "npm"})

    def test_the_real_setup_names_fmt(self):
        with open(SETUP, encoding="utf-8") as f:
            self.assertIn("libfmt-dev", CHECK.setup_packages(f.read()))


class Dependencies(unittest.TestCase):
    def setUp(self):
        self.pkgs = CHECK.parse_status(STATUS)

    def test_depends_and_pre_depends_recursively_with_alternatives_and_virtual_packages(self):
        covered = CHECK.covered_packages(self.pkgs, {"libfoo-dev"})
        # Essential ones with what satisfies their virtual dependency; the named one, its
        # dependencies (versions and :any dropped), the installed alternative; no Recommends.
        self.assertEqual(covered, {"base-files", "mawk", "libfoo-dev", "libfoo1", "libc6", "libbaz-dev"})
        self.assertNotIn("removed-one", self.pkgs)

    def test_without_the_named_package_its_dependencies_are_not_covered(self):
        self.assertEqual(CHECK.covered_packages(self.pkgs, set()), {"base-files", "mawk"})


class Files(unittest.TestCase):
    def test_owners_through_the_merged_usr_twin_and_unowned_files(self):
        with tempfile.TemporaryDirectory() as info:
            with open(os.path.join(info, "zlib1g:amd64.list"), "w", encoding="utf-8") as f:
                f.write("/.\n/lib\n/lib/x86_64-linux-gnu/libz.so.1\n")
            with open(os.path.join(info, "libfoo-dev.list"), "w", encoding="utf-8") as f:
                f.write("/usr/include/foo/foo.h\n")
            paths = ["/usr/lib/x86_64-linux-gnu/libz.so.1", "/usr/include/foo/../foo/foo.h", "/usr/local/bin/node"]
            owners = CHECK.Owners(paths, info)
            self.assertEqual(owners.of(paths[0]), {"zlib1g"})
            self.assertEqual(owners.of(paths[1]), {"libfoo-dev"})
            self.assertEqual(owners.of(paths[2]), set())

    def test_dependency_records_with_continuations_and_escaped_spaces(self):
        text = "a.o: ../src/a.cpp /usr/include/fmt/core.h \\\n /opt/with\\ space/x.h\n"
        self.assertEqual(CHECK.depfile_paths(text),
                         ["../src/a.cpp", "/usr/include/fmt/core.h", "/opt/with space/x.h"])


class MinimumVersions(unittest.TestCase):
    """A program older than its minimum is named with what it is and what is needed; the pinned
    copy, when there is one, is the one judged."""

    def fake(self, folder, name, printed):
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\necho '{printed}'\n")
        os.chmod(path, 0o755)
        return path

    def run_versions(self, minimums):
        import io
        out = io.StringIO()
        return CHECK.check_versions(minimums, out), out.getvalue()

    def test_each_shortfall_named_and_a_new_enough_one_passes(self):
        with tempfile.TemporaryDirectory() as tmp:
            old = self.fake(tmp, "node18", "v18.20.4")
            new = self.fake(tmp, "node20", "v20.20.2")
            cases = [
                ({"node": ("20", "scripts/node.lock", old)}, 1,
                 f"setup check: node 18.20.4 at {old} is older than the 20 that scripts/node.lock asks for. "
                 "Run scripts/setup: it installs a pinned Node into .tools/node.\n"),
                ({"node": ("20", "scripts/node.lock", new)}, 0, ""),
                ({"node": ("20.21", "scripts/node.lock", new)}, 1, "node 20.20.2 at "),
                ({"tool": ("3.25", "CMakeLists.txt", self.fake(tmp, "tool", "tool version 3.24.1"))}, 1,
                 "tool 3.24.1 at "),
                ({"node": ("20", "scripts/node.lock", self.fake(tmp, "mute", ""))}, 1, "node (no version) at "),
            ]
            for minimums, status, text in cases:
                got, out = self.run_versions(minimums)
                self.assertEqual(got, status, out)
                if text:
                    self.assertIn(text, out)
                else:
                    self.assertEqual(out, "")

    def test_the_real_minimums_are_read(self):
        self.assertEqual(CHECK.MINIMUM_VERSIONS["node"][0], "20")
        self.assertRegex(CHECK.MINIMUM_VERSIONS["cmake"][0], r"^3\.\d+$")
        with open(SETUP, encoding="utf-8") as f:
            self.assertIn("strace", CHECK.setup_packages(f.read()))
        self.assertIn("strace", CHECK.TEST_PROGRAMS)


class OnThisBuild(unittest.TestCase):
    def run_check(self, setup):
        return subprocess.run([sys.executable, SCRIPT, "--setup", setup, "--build", BUILD],
                              capture_output=True, text=True, timeout=300, check=False)

    def test_passes_with_the_setup_as_it_is(self):
        r = self.run_check(SETUP)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("all from packages scripts/setup installs", r.stdout)

    def test_fails_naming_fmt_files_and_libfmt_dev_without_it(self):
        with open(SETUP, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(" libfmt-dev", text)
        with tempfile.TemporaryDirectory() as tmp:
            without = os.path.join(tmp, "setup")
            with open(without, "w", encoding="utf-8") as f:
                f.write(text.replace(" libfmt-dev", ""))
            r = self.run_check(without)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("setup check: libfmt-dev is neither named by " + without, r.stdout)
        self.assertRegex(r.stdout, r"/usr/include/fmt/\S+\.h \(header, from libfmt-dev\)")
        self.assertIn("(CMake package file, from libfmt-dev)", r.stdout)
        self.assertTrue(r.stdout.endswith("setup check: add libfmt-dev to apt_packages in scripts/setup\n"), r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
