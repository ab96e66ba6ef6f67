#!/usr/bin/env python3
"""Checks the whole parameter catalogue against the numbers the firmware is built around.

The compiled table is part of the external interface: handles are table positions, ground stations
and saved parameter files see the whole catalogue, and the volatile set decides what the parameter
hash covers. This check holds the catalogue to its fixed shape: the number of parameters, the
number of each type, the number per name prefix (the text before the first '_'), the exact set of
volatile parameters, names of at most 16 characters, unique, in strcmp order.

    catalogue_check.py [--root DIR] [definition files...]

Without files it reads every parameters.txt below src/ and platforms/ of the source tree (the same
files the build collects). Prints every difference and exits with 1 when there is one.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import param_catalogue  # noqa: E402

TOTAL = 1531
INT32_COUNT = 639
FLOAT_COUNT = 892

PREFIX_COUNTS = {
    'ADSB': 13, 'ATT': 10, 'BAT': 6, 'BAT1': 11, 'BAT2': 11, 'BAT3': 6, 'BMM350': 3, 'CA': 234,
    'CAL': 149, 'CBRK': 6, 'COM': 79, 'CP': 4, 'DSHOT': 6, 'VOZ2': 142, 'EV': 2, 'FD': 12,
    'FLW': 6, 'FW': 60, 'GF': 5, 'GPS': 14, 'HTE': 6, 'IMU': 19, 'LND': 2, 'LNDFW': 6,
    'LNDMC': 5, 'LPE': 40, 'LTEST': 11, 'MAN': 3, 'MAV': 33, 'MBE': 2, 'MC': 48, 'MIS': 8,
    'MOT': 1, 'MPC': 60, 'MSP': 1, 'NAV': 14, 'OSD': 7, 'PLD': 6, 'PP': 3, 'PWM': 77, 'RC': 51,
    'RO': 20, 'RTL': 11, 'SDLOG': 8, 'SENS': 48, 'SER': 4, 'SF1XX': 1, 'SYS': 24, 'TEL': 3,
    'THR': 1, 'TRIM': 3, 'UAVCAN': 103, 'USB': 1, 'UXRCE': 9, 'VT': 34, 'VTO': 1, 'WEIGHT': 2,
    'WV': 4,
}
PREFIX_COUNTS.update({f'RC{n}': 4 for n in range(1, 19)})


def _volatile_names():
    names = []
    for n in range(4):
        names += [f'CAL_ACC{n}_{f}' for f in ('XOFF', 'XSCALE', 'YOFF', 'YSCALE', 'ZOFF', 'ZSCALE')]
        names.append(f'CAL_BARO{n}_OFF')
        names += [f'CAL_GYRO{n}_{f}' for f in ('XOFF', 'YOFF', 'ZOFF')]
        names += [f'CAL_MAG{n}_{a}{f}' for a in 'XYZ' for f in ('COMP', 'ODIAG', 'OFF', 'SCALE')]
    names.append('COM_FLIGHT_UUID')
    names += [f'COM_MODE{n}_HASH' for n in range(8)]
    names += ['VOZ2_MAG_DECL', 'LND_FLIGHT_T_HI', 'LND_FLIGHT_T_LO', 'SENS_DPRES_OFF']
    return frozenset(names)


VOLATILE = _volatile_names()


def prefix(name):
    return name.split('_', 1)[0]


def differences(params):
    """Every way the catalogue (name-sorted, as build_catalogue returns it) differs from its shape."""
    found = []
    names = [p.name for p in params]

    if len(params) != TOTAL:
        found.append(f'{len(params)} parameters, expected {TOTAL} ({len(params) - TOTAL:+d})')
    int32 = sum(1 for p in params if p.table_type == 1)
    floats = sum(1 for p in params if p.table_type == 2)
    if int32 != INT32_COUNT:
        found.append(f'{int32} INT32 parameters, expected {INT32_COUNT} ({int32 - INT32_COUNT:+d})')
    if floats != FLOAT_COUNT:
        found.append(f'{floats} FLOAT parameters, expected {FLOAT_COUNT} ({floats - FLOAT_COUNT:+d})')

    counts = {}
    for name in names:
        counts[prefix(name)] = counts.get(prefix(name), 0) + 1
    for key in sorted(set(counts) | set(PREFIX_COUNTS)):
        have, want = counts.get(key, 0), PREFIX_COUNTS.get(key, 0)
        if have != want:
            found.append(f'prefix {key}: {have} parameters, expected {want} ({have - want:+d})')

    volatile = {p.name for p in params if p.volatile}
    for name in sorted(VOLATILE - volatile):
        found.append(f'{name} must be volatile' if name in names else f'volatile {name} is missing')
    for name in sorted(volatile - VOLATILE):
        found.append(f'{name} is volatile but must not be')

    for name in names:
        if len(name) > param_catalogue.NAME_MAX:
            found.append(f'{name} is longer than {param_catalogue.NAME_MAX} characters')
    if len(set(names)) != len(names):
        found.append('a name appears more than once')
    encoded = [n.encode('ascii') for n in names]
    if encoded != sorted(encoded):
        found.append('the table is not in strcmp order')
    return found


def definition_files(root):
    files = []
    for top in ('src', 'platforms'):
        for folder, _, entries in os.walk(os.path.join(root, top)):
            if 'parameters.txt' in entries:
                files.append(os.path.join(folder, 'parameters.txt'))
    return sorted(files)


def load_tree(root):
    lists = []
    for path in definition_files(root):
        with open(path, encoding='utf-8') as f:
            lists.append(param_catalogue.parse_definitions(os.path.relpath(path, root), f.read()))
    return param_catalogue.build_catalogue(lists)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    default_root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
    parser.add_argument('--root', default=default_root, help='source tree root')
    parser.add_argument('definitions', nargs='*')
    args = parser.parse_args(argv)
    try:
        if args.definitions:
            lists = []
            for path in args.definitions:
                with open(path, encoding='utf-8') as f:
                    lists.append(param_catalogue.parse_definitions(os.path.relpath(path, args.root), f.read()))
            params = param_catalogue.build_catalogue(lists)
        else:
            params = load_tree(args.root)
    except param_catalogue.CatalogueError as e:
        print(f'error: {e}', file=sys.stderr)
        return 1
    found = differences(params)
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
