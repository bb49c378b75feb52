#!/usr/bin/env python3
"""The README's catalogue-mirror example, run as written: its sh block, taken from the README, in a
folder laid out as the repository is (the snapshot and build/bin/corvd where the block names them),
with a HOME of its own. The block's ports are fixed, so ctest runs this in a network namespace of
its own. The daemon it starts listens and applies the mirror's snapshot.
Usage: readme_mirror_test.py <source folder> <build folder>"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build")


def mirror_block(readme_text):
    """The sh block of the README's mirror paragraph, as a reader copies it."""
    section = readme_text.split("**A mirror for the daily update.**", 1)[1]
    m = re.search(r"```sh\n(.*?)\n[ \t]*```", section, re.S)
    if not m:
        raise AssertionError("the README's mirror paragraph has no sh block")
    return textwrap.dedent(m.group(1)) + "\n"


class ReadmeMirror(unittest.TestCase):
    def test_the_mirror_example_starts_the_daemon_and_its_snapshot_is_applied(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            script = mirror_block(f.read())
        with tempfile.TemporaryDirectory() as tmp:
            # What the block reads from the repository, where it reads it.
            os.makedirs(os.path.join(tmp, "src/mcpregistry/snapshot"))
            os.symlink(os.path.join(SOURCE, "src/mcpregistry/snapshot/servers.json"),
                       os.path.join(tmp, "src/mcpregistry/snapshot/servers.json"))
            os.makedirs(os.path.join(tmp, "build"))
            os.symlink(os.path.join(BUILD, "bin"), os.path.join(tmp, "build/bin"))
            home = os.path.join(tmp, "home")
            stand_ins = os.path.join(tmp, "stand-ins")
            os.makedirs(home)
            os.makedirs(stand_ins)
            # The daemon opens the dashboard in a browser: none here.
            with open(os.path.join(stand_ins, "xdg-open"), "w", encoding="utf-8") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(stand_ins, "xdg-open"), 0o755)
            env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR="", PATH=stand_ins + ":" + os.environ["PATH"])
            env.pop("CORVD_CATALOGUE_URL", None)

            proc = subprocess.Popen(["bash", "-e", "-c", script], cwd=tmp, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                    start_new_session=True)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True)
            reader.start()
            try:
                deadline = time.monotonic() + 180
                while time.monotonic() < deadline and proc.poll() is None:
                    if any("cdn: updated registry" in line for line in lines):
                        break
                    time.sleep(0.2)
                log = "".join(lines)
                self.assertIsNone(proc.poll(), "the example ended:\n" + log)
                self.assertIn("listening on http://localhost:8765/", log)
                self.assertRegex(log, r'"msg":"cdn: updated registry","version":"\d{4}-\d\d-\d\d"', log)
                self.assertNotIn("already in use", log)
            finally:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                reader.join(timeout=5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
