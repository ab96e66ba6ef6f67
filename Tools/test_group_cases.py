#!/usr/bin/env python3
"""Checks that every case of a grouped test program is run by exactly one of its ctest entries.

    test_group_cases.py PROGRAM ENTRIES

ENTRIES is the file the build writes for the group (cmake/vyr.cmake, vyr_add_test GROUP): one
"<entry>=<filter>" a line, the --gtest_filter each ctest entry gives the program. Lists the
program's cases (--gtest_list_tests) and matches each against every entry's filter as GoogleTest
does. Fails (exit 1) naming each case that no entry runs (a suite the build did not see in its
file) or that several do.
"""

import os
import re
import subprocess
import sys


def list_cases(program):
    """The full names ("Suite.Case") of the program's cases."""
    env = dict(os.environ)
    env.pop("GTEST_FILTER", None)
    out = subprocess.run([program, "--gtest_list_tests"], env=env, check=True, capture_output=True,
                         text=True).stdout
    cases = []
    suite = None
    for line in out.splitlines():
        # "Suite.  # TypeParam = ..." and "  Case  # GetParam() = ...": the name is the first word.
        if not line.strip():
            continue
        name = line.split()[0]
        if line.startswith(" "):
            if suite is None:
                raise SystemExit(f"unexpected case line before any suite: {line!r}")
            cases.append(suite + name)
        else:
            suite = name
    return cases


def pattern_matches(pattern, name):
    """GoogleTest's patterns: '*' any text, '?' any one character, every other character itself."""
    regex = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(regex, name, re.DOTALL) is not None


def filter_matches(gtest_filter, name):
    positive, _, negative = gtest_filter.partition("-")
    positives = positive.split(":") if positive else ["*"]
    negatives = negative.split(":") if negative else []
    return any(pattern_matches(p, name) for p in positives if p) and \
        not any(pattern_matches(p, name) for p in negatives if p)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    program, entries_file = sys.argv[1:]
    entries = []
    with open(entries_file) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                entry, _, gtest_filter = line.partition("=")
                entries.append((entry, gtest_filter))
    cases = list_cases(program)
    if not cases:
        raise SystemExit(f"{program} lists no case")
    faults = 0
    for case in cases:
        runs = [entry for entry, gtest_filter in entries if filter_matches(gtest_filter, case)]
        if not runs:
            print(f"{case}: run by no ctest entry (is its suite declared in a way the build does not read?)")
            faults += 1
        elif len(runs) > 1:
            print(f"{case}: run by {len(runs)} ctest entries: {' '.join(runs)}")
            faults += 1
    print(f"{len(cases)} cases of {os.path.basename(program)} in {len(entries)} ctest entries, {faults} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
