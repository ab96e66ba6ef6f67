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
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# A counted workload takes seconds; one that runs this long has hung.
DEFAULT_TIME_LIMIT_S = 60


def count(program, workload, collect, time_limit):
    with tempfile.TemporaryDirectory() as tmp:
        out_file = os.path.join(tmp, 'callgrind.out')
        toggles = [f'--toggle-collect={function}' for function in collect]
        # Fair scheduling: valgrind runs one thread at a time, and without it a thread that polls
        # for another's progress can keep the lock for good (a hang seen on the logger's workload).
        command = ['valgrind', '--tool=callgrind', '--fair-sched=yes', *toggles,
                   f'--callgrind-out-file={out_file}', program, '--count', workload]
        try:
            run = subprocess.run(command, capture_output=True, text=True, check=False, timeout=time_limit)
        except subprocess.TimeoutExpired:
            sys.exit(f'{program} --count {workload} did not end within {time_limit} s under callgrind')
        if run.returncode != 0:
            sys.exit(f'{program} --count {workload} failed under callgrind:\n{run.stderr[-2000:]}')
        with open(out_file, encoding='utf-8') as f:
            text = f.read()
    m = re.search(r'^totals:\s+(\d+)', text, re.M) or re.search(r'^summary:\s+(\d+)', text, re.M)
    if not m:
        sys.exit('no instruction total in the callgrind output')
    units = re.search(r'^units:(.*)$', run.stdout, re.M)
    if not units:
        sys.exit(f'{program} printed no units')
    return int(m.group(1)), {k: int(v) for k, v in re.findall(r'(\w+)=(\d+)', units.group(1))}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--program', required=True)
    parser.add_argument('--workload', required=True)
    parser.add_argument('--budget', action='append', default=[], help='UNIT=N instructions per unit')
    parser.add_argument('--collect', action='append', default=[],
                        help='function to count inside (default count_workload)')
    parser.add_argument('--time-limit', type=float, default=DEFAULT_TIME_LIMIT_S,
                        help='seconds the count may take (default %(default)s)')
    args = parser.parse_args(argv)

    instructions, units = count(args.program, args.workload, args.collect or ['count_workload'],
                                args.time_limit)
    over = False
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
