#!/usr/bin/env python3
"""Counts the instructions of one benchmark workload with callgrind and holds them to budgets.

    callgrind_budget.py --program PROG --workload W --budget UNIT=N [--budget UNIT=N ...]
                        [--collect FUNCTION ...] [--time-limit SECONDS]

Runs `PROG --count W` under valgrind's callgrind tool, collecting only inside the function
count_workload() (and everything it calls), or inside the functions given with --collect (names
as callgrind shows them, '*' matching anything; for work that runs on another thread, such as a
module's cycle on its work queue). The program prints the units of work it did, as
"units: byte=1048576 message=9000". Prints the instructions per unit and fails (exit 1) when one
is above its budget, or when the count does not end within the time limit (a hang).

Callgrind starts with its instrumentation off (--instr-atstart=no): the program's set-up runs at
a fraction of the instrumented cost, and the program switches it on itself right before its
counted work (vyr_bench::start_counting(), bench/support/count_start.h), before any call of a
collected function begins (before the warm-up where the program zeroes the counters after one).
A run that never switches it on, or that counts no instruction at all, fails: it would otherwise
pass with nothing counted.

    --host-share PERCENT

also tells the host stand-in's share of the counted instructions and fails when it is above
PERCENT: the instructions of code in platforms/posix/ (its headers' inlined code too: the program
needs line tables, -g1), with what that code runs in the system's libraries (the threads library,
the clock), but not the firmware code it calls back (an interrupt handler). That is the part of a
workload that the board does with a few instructions of its own (a register read, an interrupt
mask) and the host spends on standing in for the chip and the operating system.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# A counted workload takes seconds; one that runs this long has hung.
DEFAULT_TIME_LIMIT_S = 60


SOURCE_ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
HOST_DIR = os.path.join('platforms', 'posix') + os.sep
# The top folders of a source tree whose files a line table may name (and its build folders).
TREE_TOP = ('platforms', 'src', 'bench', 'test', 'boards', 'msg', 'Tools', 'cmake')


def split_cost_line(line):
    """The position and the instruction count of a cost line ("12 340", "+3 5", "* 7")."""
    parts = line.split()
    return int(parts[1]) if len(parts) > 1 else 0


def host_instructions(text):
    """Instructions of the host stand-in in a callgrind profile (see the module's description).

    Walks the profile's records: fl= names the file of the function that follows, fi=/fe= the file
    of inlined code inside it, cfi=/cfl= the file of a called function, and the cost line after
    calls= is the inclusive cost of that call. Self costs are counted by the file they come from;
    code from outside the source tree inlined into a host function (the standard library's atomics
    in the host's locks) counts as the host's, and a call from host code into code outside the
    source tree (the system's libraries) counts whole.

    A file is placed by its path inside a source tree, not by the tree's location: the compiler
    cache shared by several checkouts hands out objects whose line tables name the checkout that
    compiled them first.
    """
    names = {}

    def name_of(value):
        m = re.match(r'\((\d+)\)\s*(.*)$', value)
        if not m:
            return value
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), '')

    placed = {}

    def tree_path(path):
        """The path relative to the source tree that holds it ('' for a file of no tree)."""
        if path not in placed:
            placed[path] = ''
            if path.startswith('/'):
                norm = os.path.normpath(path)
                if norm.startswith(SOURCE_ROOT + os.sep):
                    placed[path] = norm[len(SOURCE_ROOT) + 1:]
                else:
                    # Another checkout: the shortest tail naming a file of this tree's top folders.
                    parts = norm.split(os.sep)
                    for i in range(1, len(parts) - 1):
                        tail = os.path.join(*parts[i:])
                        if (parts[i] in TREE_TOP or parts[i].startswith('build')) and os.path.exists(os.path.join(SOURCE_ROOT, tail)):
                            placed[path] = tail
                            break
        return placed[path]

    def is_host(path):
        return tree_path(path).startswith(HOST_DIR)

    def in_tree(path):
        return tree_path(path) != ''

    fn_file = ''
    cost_file = ''
    callee_file = ''
    in_call = False
    host = 0
    for line in text.splitlines():
        if not line or line[0] == '#':
            continue
        key, _, value = line.partition('=')
        if key == 'fl':
            fn_file = cost_file = name_of(value)
        elif key in ('fi', 'fe'):
            cost_file = name_of(value)
        elif key == 'fn':
            cost_file = fn_file
        elif key in ('cfi', 'cfl'):
            callee_file = name_of(value)
        elif key == 'calls':
            # Without cfi=/cfl= the called function is in the caller's file.
            callee_file = callee_file or fn_file
            in_call = True
        elif line[0].isdigit() or line[0] in '+-*':
            cost = split_cost_line(line)
            if in_call:
                if is_host(cost_file) and not in_tree(callee_file):
                    host += cost
                in_call = False
                callee_file = ''
            elif is_host(cost_file) or (is_host(fn_file) and not in_tree(cost_file)):
                host += cost
    return host


def count(program, workload, collect, time_limit):
    with tempfile.TemporaryDirectory() as tmp:
        out_file = os.path.join(tmp, 'callgrind.out')
        toggles = [f'--toggle-collect={function}' for function in collect]
        # Fair scheduling: valgrind runs one thread at a time, and without it a thread that polls
        # for another's progress can keep the lock for good (a hang seen on the logger's workload).
        # Instrumentation off until the program switches it on (see the module's description).
        command = ['valgrind', '--tool=callgrind', '--fair-sched=yes', '--instr-atstart=no', *toggles,
                   f'--callgrind-out-file={out_file}', program, '--count', workload]
        try:
            run = subprocess.run(command, capture_output=True, text=True, check=False, timeout=time_limit)
        except subprocess.TimeoutExpired:
            sys.exit(f'{program} --count {workload} did not end within {time_limit} s under callgrind')
        if run.returncode != 0:
            sys.exit(f'{program} --count {workload} failed under callgrind:\n{run.stderr[-2000:]}')
        with open(out_file, encoding='utf-8') as f:
            text = f.read()
    # The profile's time range counts the basic blocks run instrumented: none when the program
    # never switched the instrumentation on.
    if re.search(r'^desc: Timerange: Basic block \d+ - 0$', text, re.M):
        sys.exit(f'{program} --count {workload} never switched callgrind\'s instrumentation on '
                 '(vyr_bench::start_counting() before its counted work): nothing was counted')
    m = re.search(r'^totals:\s+(\d+)', text, re.M) or re.search(r'^summary:\s+(\d+)', text, re.M)
    if not m:
        sys.exit('no instruction total in the callgrind output')
    if int(m.group(1)) == 0:
        sys.exit(f'{program} --count {workload}: no instruction counted inside {", ".join(collect)}')
    units = re.search(r'^units:(.*)$', run.stdout, re.M)
    if not units:
        sys.exit(f'{program} printed no units')
    return int(m.group(1)), {k: int(v) for k, v in re.findall(r'(\w+)=(\d+)', units.group(1))}, host_instructions(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--program', required=True)
    parser.add_argument('--workload', required=True)
    parser.add_argument('--budget', action='append', default=[], help='UNIT=N instructions per unit')
    parser.add_argument('--collect', action='append', default=[],
                        help='function to count inside (default count_workload)')
    parser.add_argument('--time-limit', type=float, default=DEFAULT_TIME_LIMIT_S,
                        help='seconds the count may take (default %(default)s)')
    parser.add_argument('--host-share', type=float, default=None,
                        help="PERCENT: the host stand-in's most share of the instructions")
    args = parser.parse_args(argv)

    instructions, units, host = count(args.program, args.workload, args.collect or ['count_workload'],
                                      args.time_limit)
    over = False
    if args.host_share is not None:
        share = 100.0 * host / instructions if instructions else 0.0
        verdict = 'within' if share <= args.host_share else 'OVER'
        over |= verdict == 'OVER'
        print(f'{args.workload}: host stand-in {share:.1f} % of {instructions} instructions '
              f'(limit {args.host_share:g} %, {verdict})')
    for item in args.budget:
        unit, limit = item.split('=')
        if units.get(unit, 0) <= 0:
            sys.exit(f'{args.workload}: no "{unit}" units counted')
        per_unit = instructions / units[unit]
        verdict = 'within' if per_unit <= float(limit) else 'OVER'
        over |= verdict == 'OVER'
        print(f'{args.workload}: {per_unit:.1f} instructions per {unit} ({units[unit]} {unit}s; budget {limit}, {verdict})')
    return 1 if over else 0


if __name__ == '__main__':
    sys.exit(main())
