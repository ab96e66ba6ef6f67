#!/usr/bin/env python3
"""Flies the README's first flight (takeoff, a 30 s hover, landing) on `make run` (paced lockstep
by default) beside a load of twice as many busy processes as the host has processors, and fails
when the run shows an estimator switch, a sensor time-out, a failsafe or a failed preflight check.
Not part of CI (it keeps every processor of the machine busy while it flies).

    Tools/flight_under_load.py [make arguments...]      e.g. JOBS=2, or HOST_CLOCK=1 to compare
"""
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What a flight that holds its timing never prints.
BAD = ['EKF changed', 'TIMEOUT', 'timeout', 'Failsafe', 'failsafe activated', 'CPU load too high',
       'No CPU and RAM load', 'Preflight check: FAILED']


def main():
    load = [subprocess.Popen(['sh', '-c', 'while :; do :; done']) for _ in range(2 * os.cpu_count())]
    fc = subprocess.Popen(['make', 'run'] + sys.argv[1:], cwd=ROOT, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    lines = []

    def read():
        for line in fc.stdout:
            lines.append(line)
            sys.stdout.write(line)

    threading.Thread(target=read, daemon=True).start()

    def wait_for(text, timeout_s, start=0):
        end = time.time() + timeout_s
        while time.time() < end:
            for i in range(start, len(lines)):
                if text in lines[i]:
                    return i
            time.sleep(0.2)
        return None

    def send(line):
        fc.stdin.write(line + '\n')
        fc.stdin.flush()

    try:
        # The first run builds: allow for it.
        ready = wait_for('Preflight check: OK', 1800)
        flown = False
        if ready is not None:
            send('commander takeoff')
            armed = wait_for('Armed by internal command', 60, ready)
            if armed is not None and wait_for('Takeoff detected', 120, armed) is not None:
                time.sleep(30)
                send('hostsim status')
                time.sleep(2)
                send('commander land')
                flown = wait_for('Disarmed by landing', 240, armed) is not None
        fc.stdin.close()
        fc.wait(timeout=60)
    finally:
        for p in load:
            p.kill()
        if fc.poll() is None:
            fc.kill()

    text = ''.join(lines)
    seen = [(bad, text.count(bad)) for bad in BAD if bad in text]
    print('\nflight under load: %s' % ('takeoff, hover and landing flown' if flown else 'NOT flown'))
    for bad, count in seen:
        print('  seen %d times: %s' % (count, bad))
    return 0 if flown and not seen else 1


if __name__ == '__main__':
    sys.exit(main())
