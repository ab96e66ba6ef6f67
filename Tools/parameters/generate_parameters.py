#!/usr/bin/env python3
"""Generates the compiled parameter table from the parameters.txt files of all modules.

Writes:
  --header    lib/parameters/vyr_parameters.hpp: vyr::PARAM_COUNT, the enumeration vyr::params
              (one name per table index, for the typed parameter members), vyr::parameters_type
              (1 = INT32, 2 = FLOAT per index), vyr::parameters_volatile (sorted indexes of the
              volatile parameters) and the declaration of vyr::parameters
  --source    vyr_parameters.cpp: vyr::parameters, the name-sorted table of names and compiled
              defaults (float defaults written as their 32 bits, so the table holds exactly the
              float the generator rounded to); vyr::parameters_bounds, the range of every
              parameter (an open side at the type's extreme); vyr::parameters_value_lists and
              vyr::parameters_listed_values, the values of the parameters that take only their
              listed values (each distinct list written once), declared by lib/parameters/
              param_bounds.h
  --metadata  parameters.json.xz: the metadata of every parameter for ground stations, a JSON
              document {"version": 1, "parameters": [...]} compressed in an xz container; each
              entry has name, type ("Int32" or "Float"), default, group and shortDesc, and where
              given longDesc, units, min, max, decimalPlaces, increment, rebootRequired,
              volatile, values [{value, description}] and bitmask [{index, description}]

Files are only rewritten when their content changes, so an unchanged catalogue rebuilds nothing.

Definition files
================

Every module, library or driver that owns parameters keeps one file named parameters.txt in its
own folder; the build collects all of them below src/ and platforms/ (src/lib/parameters/
CMakeLists.txt), so adding a module's parameters is adding that one file. The format is line based:

    # A comment: a line whose first non-blank character is '#'. Blank lines are ignored.

    group Circuit breakers
        Top-level line: the ground-station group of the parameters that follow, up to the next
        group line or the end of the file ("Miscellaneous" before the first one).

    CBRK_USB_CHK int32 385702 Circuit breaker for the USB link check
        range 0 385702
        long Setting this parameter to 385702 disables the check that refuses arming while
        long the USB link is connected.

A parameter starts with a top-level line of four parts separated by blanks:
    NAME      upper-case letters, digits and '_', starting with a letter, at most 16 characters
    TYPE      int32, float, or bool (stored as int32; default 0 or 1; range 0 to 1)
    DEFAULT   an integer (decimal or 0x hexadecimal, may be negative) or a decimal number for float
    SHORT     the rest of the line: the short description, required

Indented lines that follow (any leading blanks or tabs) add attributes to it, one per line, in any
order; each may appear once unless noted:
    range MIN MAX      lowest and highest value; '-' leaves that side open
    unit TEXT          unit of the value, e.g. m/s, %, Hz
    decimal N          decimal places a ground station shows (float only)
    increment STEP     step of a ground station's editor (positive)
    reboot             a change takes effect only after a reboot
    volatile           the system itself changes the value during normal operation (learned
                       offsets, counters); left out of the parameter hash and of airframe output
    value V TEXT       meaning of the value V (repeatable; one line per value)
    bit N TEXT         meaning of bit N, 0 to 31 (int32 only; repeatable)
    long TEXT          a line of the long description (repeatable; lines are joined with a blank,
                       a 'long' line without text starts a new paragraph)

A bool parameter without value lines gets the meanings 0 "Disabled" and 1 "Enabled".
The default must lie inside the range, as must every listed value. Names are unique across all
files; the compiled table is sorted by name in byte order (as strcmp compares).

What a parameter may be set to from outside (a ground station, the console, an imported file's
range is not checked): a value inside its range; without a range, one of its listed values when
it lists some (the default must be one of them); a bit mask without a range reaches from 0 to all
its bits together, and a range given to one must admit all its bits together. A parameter with
neither range nor values is open. Float values must be finite and normal besides (param.h).
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))

import param_catalogue  # noqa: E402
from generated_files import compress, json_text, write_if_changed  # noqa: E402

METADATA_VERSION = 1


def _relative(path, root):
    return os.path.relpath(path, root) if root else path


def _int32_literal(value):
    # -2147483648 is not a literal of int: write the minimum as a difference.
    return '(-2147483647 - 1)' if value == param_catalogue.INT32_MIN else str(value)


# The bits of the open sides of a range: the extremes of each type.
FLT_MAX = struct.unpack('<f', struct.pack('<I', 0x7F7FFFFF))[0]


def bounds(param):
    """(min, max) of a parameter as the 32 bits of its type, open sides at the type's extremes."""
    if param.is_float:
        lo = -FLT_MAX if param.min is None else param.min
        hi = FLT_MAX if param.max is None else param.max
    else:
        lo = param_catalogue.INT32_MIN if param.min is None else param.min
        hi = param_catalogue.INT32_MAX if param.max is None else param.max
    return param_catalogue.value_bits(lo, param.is_float), param_catalogue.value_bits(hi, param.is_float)


def value_lists(params):
    """([(index, first, count)], pool): the parameters that take only their listed values, with each
    distinct list of value bits (in written order) once in the pool."""
    lists = []
    pool = []
    placed = {}
    for i, p in enumerate(params):
        if not p.values_only:
            continue
        values = tuple(param_catalogue.value_bits(v, p.is_float) for v, _ in p.values)
        if values not in placed:
            placed[values] = len(pool)
            pool.extend(values)
        lists.append((i, placed[values], len(values)))
    if len(pool) > 0xffff:
        raise param_catalogue.CatalogueError('more listed values than 16-bit positions can address')
    return lists, pool


def header(params):
    count = len(params)
    volatile = [i for i, p in enumerate(params) if p.volatile]
    out = [
        '// Generated by Tools/parameters/generate_parameters.py from the parameters.txt files. Do not edit.',
        '',
        '#pragma once',
        '',
        '#include <lib/parameters/param.h>',
        '',
        '#include <stdint.h>',
        '',
        '#include <array>',
        '',
        'namespace vyr',
        '{',
        '',
        '// Number of parameters in the compiled table; handles are 0 to PARAM_COUNT - 1.',
        f'inline constexpr uint16_t PARAM_COUNT = {count};',
        '',
        '// The table index of every parameter, by name.',
        'enum class params : uint16_t {',
    ]
    out += [f'\t{p.name} = {i},' for i, p in enumerate(params)]
    out += [
        '};',
        '',
        '// Type of every parameter by table index: 1 = INT32, 2 = FLOAT.',
        'inline constexpr std::array<uint8_t, PARAM_COUNT> parameters_type {{',
    ]
    out += [f'\t{p.table_type}, // {p.name}' for p in params]
    out += [
        '}};',
        '',
        '// Table indexes of the volatile parameters, ascending.',
        f'inline constexpr std::array<uint16_t, {len(volatile)}> parameters_volatile {{{{',
    ]
    out += [f'\t{i}, // {params[i].name}' for i in volatile]
    out += [
        '}};',
        '',
        '// Names and compiled defaults, sorted by name in strcmp order.',
        'extern const param_info_s parameters[PARAM_COUNT];',
        '',
        '// The handle of a parameter known at compile time.',
        'constexpr param_t param_handle(params p) { return static_cast<param_t>(p); }',
        '',
        '} // namespace vyr',
        '',
    ]
    return '\n'.join(out)


def source(params):
    out = [
        '// Generated by Tools/parameters/generate_parameters.py from the parameters.txt files. Do not edit.',
        '',
        '#include <lib/parameters/param_bounds.h>',
        '#include <lib/parameters/vyr_parameters.hpp>',
        '',
        'namespace vyr',
        '{',
        '',
        'const param_info_s parameters[PARAM_COUNT] = {',
    ]
    for p in params:
        comment = f' // {p.default!r}f' if p.is_float else ''
        out.append(f'\t{{"{p.name}", {{{_int32_literal(p.default_bits)}}}}},{comment}')
    out += ['};', '', 'const param_bounds_s parameters_bounds[PARAM_COUNT] = {']
    for p in params:
        lo, hi = bounds(p)
        out.append(f'\t{{{{{_int32_literal(lo)}}}, {{{_int32_literal(hi)}}}}}, // {p.name}')
    lists, pool = value_lists(params)
    out += ['};', '', f'const uint16_t parameters_value_list_count = {len(lists)};', '',
            'const param_value_list_s parameters_value_lists[] = {']
    out += [f'\t{{{i}, {first}, {n}}}, // {params[i].name}' for i, first, n in lists]
    # An array needs an entry: a catalogue without lists gets one that no count reaches.
    out += [] if lists else ['\t{0xffff, 0, 0},']
    out += ['};', '', 'const param_value_u parameters_listed_values[] = {']
    out += [f'\t{{{_int32_literal(v)}}},' for v in pool] if pool else ['\t{0},']
    out += ['};', '', '} // namespace vyr', '']
    return '\n'.join(out)


def metadata(params):
    """The ground-station metadata as a JSON text."""
    entries = []
    for p in params:
        entry = {
            'name': p.name,
            'type': 'Float' if p.is_float else 'Int32',
            'default': p.default,
            'group': p.group,
            'shortDesc': p.short,
        }
        if p.long:
            entry['longDesc'] = p.long
        if p.unit is not None:
            entry['units'] = p.unit
        if p.min is not None:
            entry['min'] = p.min
        if p.max is not None:
            entry['max'] = p.max
        if p.decimal is not None:
            entry['decimalPlaces'] = p.decimal
        if p.increment is not None:
            entry['increment'] = p.increment
        if p.reboot:
            entry['rebootRequired'] = True
        if p.volatile:
            entry['volatile'] = True
        if p.values:
            entry['values'] = [{'value': v, 'description': t} for v, t in p.values]
        if p.bits:
            entry['bitmask'] = [{'index': b, 'description': t} for b, t in sorted(p.bits)]
        entries.append(entry)
    document = {'version': METADATA_VERSION, 'parameters': entries}
    return json_text(document)


def load(paths, root=None):
    lists = []
    for path in paths:
        with open(path, encoding='utf-8') as f:
            lists.append(param_catalogue.parse_definitions(_relative(path, root), f.read()))
    return param_catalogue.build_catalogue(lists)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--header', required=True)
    parser.add_argument('--source', required=True)
    parser.add_argument('--metadata', required=True)
    parser.add_argument('--root', help='source tree root, for file names in messages')
    parser.add_argument('definitions', nargs='+')
    args = parser.parse_args(argv)

    try:
        params = load(args.definitions, args.root)
    except param_catalogue.CatalogueError as e:
        print(f'error: {e}', file=sys.stderr)
        return 1

    write_if_changed(args.header, header(params))
    write_if_changed(args.source, source(params))
    write_if_changed(args.metadata, compress(metadata(params)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
