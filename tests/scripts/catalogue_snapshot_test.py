#!/usr/bin/env python3
"""The catalogue snapshot builder on a small list: which packages it keeps, how it maps them,
and that a rebuild gives the same bytes. Usage: catalogue_snapshot_test.py <path to the script>."""

import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "catalogue-snapshot")

# The builder itself, for its functions.
_loader = importlib.machinery.SourceFileLoader("catalogue_snapshot", SCRIPT)
SNAPSHOT = importlib.util.module_from_spec(importlib.util.spec_from_loader(_loader.name, _loader))
_loader.exec_module(SNAPSHOT)

# (registry, name, version, downloads or month, rank, summary, the rule that drops it or None)
CASES = [
    ("npm", "@acme/mcp-server-weather", "1.2.0", "5000", "", "MCP server for weather  forecasts\u00a0by city", None),
    ("npm", "@acme/mcp-sdk", "2.0.0", "90000", "", "TypeScript SDK for the Model Context Protocol", "builder-not-server"),
    ("npm", "tiny-mcp-framework", "0.3.0", "40", "", "A framework for building MCP servers fast", "builder-not-server"),
    ("npm", "mcp-demo-notes", "0.0.1", "3", "", "Demo MCP server for a notes app", "demo-or-template"),
    ("npm", "empty-summary-mcp", "1.0.0", "12", "", "", "no-summary"),
    ("npm", "-rf", "1.0.0", "12", "", "MCP server that reads files", "bad-name-or-version"),
    ("npm", "squatted-mcp", "1.0.0", "12", "", "This package is reserved.", "not-a-package"),
    ("pypi", "old-mcp-server", "0.1.0", "2023-11", "", "MCP server for an old API", "old-release"),
    ("pypi", "mcp-server-weather", "0.4.0", "2025-03", "120", "MCP server for weather forecasts", None),
    ("pypi", "weather-mcp", "0.1.0", "2026-01", "", "Add your description here", "no-summary"),
    ("pypi", "sql-helper-mcp", "1.0", "2025-08", "", "sql-helper-mcp", "no-summary"),
    ("pypi", "acme-mcp-client", "1.0", "2025-08", "", "A Python client for MCP servers", "builder-not-server"),
    ("pypi", "mcp-github-tools", "3.1", "2026-02", "", "MCP server for GitHub issues " + "and pull requests " * 30,
     None),
]


def write_lists(folder):
    npm = os.path.join(folder, "npm.tsv")
    pypi = os.path.join(folder, "pypi.tsv")
    with open(npm, "w", encoding="utf-8") as f:
        f.write("name\tversion\tdownloads_a_month\tsummary\n")
        for reg, name, version, dl, _rank, summary, _ in CASES:
            if reg == "npm":
                f.write(f"{name}\t{version}\t{dl}\t{summary}\n")
        f.write("a line\twithout enough columns\n")
    with open(pypi, "w", encoding="utf-8") as f:
        f.write("name\tversion\tmonth\trank_among_15000_most_downloaded\tsummary\n")
        for reg, name, version, month, rank, summary, _ in CASES:
            if reg == "pypi":
                f.write(f"{name}\t{version}\t{month}\t{rank}\t{summary}\n")
    return npm, pypi


def run(npm, pypi, out):
    r = subprocess.run([sys.executable, SCRIPT, "--npm", npm, "--pypi", pypi, "--out", out],
                       capture_output=True, text=True, check=False)
    if r.returncode != 0:
        raise AssertionError(f"script failed: {r.stderr}")
    with open(out, "rb") as f:
        return f.read(), r.stdout


class CatalogueSnapshot(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.npm, self.pypi = write_lists(self.tmp.name)
        self.data, self.printed = run(self.npm, self.pypi, os.path.join(self.tmp.name, "a.json"))
        self.entries = {e["id"]: e for e in json.loads(self.data)}

    def tearDown(self):
        self.tmp.cleanup()

    def test_each_package_is_kept_or_dropped_by_its_rule(self):
        for reg, name, *_, want in CASES:
            with self.subTest(name=name):
                self.assertEqual(f"{reg}/{name}" in self.entries, want is None)
        want_dropped = {}
        for *_, rule in CASES:
            if rule:
                want_dropped[rule] = want_dropped.get(rule, 0) + 1
        want_dropped["malformed-line"] = 1
        for rule, n in want_dropped.items():
            self.assertRegex(self.printed, rf"dropped\s+{n}\s+{rule}:")
        kept = sum(1 for c in CASES if c[-1] is None)
        self.assertIn(f"kept {kept} (1 npm, {kept - 1} pypi)", self.printed)

    def test_one_name_in_both_registries_gives_two_entries(self):
        npm = self.entries["npm/@acme/mcp-server-weather"]
        pypi = self.entries["pypi/mcp-server-weather"]
        self.assertEqual(npm["name"], "Weather")
        self.assertEqual(pypi["name"], "Weather")
        self.assertEqual(json.loads(npm["packages_json"]),
                         [{"registryType": "npm", "identifier": "@acme/mcp-server-weather", "version": "1.2.0",
                           "environmentVariables": []}])
        self.assertEqual(json.loads(pypi["packages_json"])[0]["registryType"], "pypi")

    def test_the_mapping(self):
        npm = self.entries["npm/@acme/mcp-server-weather"]
        self.assertEqual(npm["description"], "MCP server for weather forecasts by city")
        self.assertEqual((npm["version"], npm["is_latest"], npm["use_count"]), ("1.2.0", 1, 5000))
        self.assertEqual(npm["category"], "other")
        self.assertEqual([npm[k] for k in ("source_url", "icon_url", "remotes_json", "env_vars_json")], [""] * 4)
        # A ranked PyPI package sorts by an estimate of its downloads; an unranked one by 0.
        self.assertGreater(self.entries["pypi/mcp-server-weather"]["use_count"], 50000)
        long = self.entries["pypi/mcp-github-tools"]
        self.assertEqual(long["use_count"], 0)
        self.assertEqual(long["category"], "dev-tools")
        self.assertLessEqual(len(long["description"]), 300)
        self.assertTrue(long["description"].endswith("requests\u2026") or long["description"].endswith("and\u2026"),
                        long["description"][-20:])
        self.assertEqual(list(self.entries), sorted(self.entries))

    def test_descriptions_end_at_a_whole_word(self):
        # The lists keep 160 characters of a summary: one that long was cut there, perhaps inside
        # a word; one longer than 300 is cut by the builder. Both end at a word, with an ellipsis.
        words = "words " * 26  # 156 characters
        cases = [
            ("Short and whole", "Short and whole"),
            ("  spaced\tout  ", "spaced out"),
            # 160 characters: the last word cut, or whole before a blank, or a comma.
            (words + "word", words.rstrip() + "\u2026"),
            (words + "ab  ", words + "ab\u2026"),
            (words[:-1] + ", abc", words[:-1] + "\u2026"),
            # Longer than 300: cut before a blank or inside a word; a word longer than that is cut.
            (words * 3, (words * 3)[:299] + "\u2026"),
            ("ab " + words * 3, ("ab " + words * 3)[:299].rsplit(" ", 1)[0] + "\u2026"),
            ("x" * 400, "x" * 299 + "\u2026"),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw[-30:]):
                got = SNAPSHOT.description_of(raw)
                self.assertEqual(got, want)
                self.assertLessEqual(len(got), 300)

    def test_a_rebuild_gives_the_same_bytes(self):
        again, _ = run(self.npm, self.pypi, os.path.join(self.tmp.name, "b.json"))
        self.assertEqual(again, self.data)


if __name__ == "__main__":
    unittest.main()
