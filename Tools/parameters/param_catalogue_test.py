"""Definition format, checks and outputs of the parameter generator (run from ctest as
parameters_generator_test)."""

import json
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import catalogue_check
import generate_parameters
import param_catalogue
from param_catalogue import CatalogueError

EXAMPLE = """\
# leading comment
group Power

BAT_N_CELLS int32 0 Number of cells
\trange 0 16
\tvalue 0 Unknown
\tvalue 2 2S
  reboot

BAT_V_EMPTY float 3.5 Empty cell voltage
\tunit V
\trange 2.5 4.15
\tdecimal 2
\tincrement 0.01
\tlong Cell voltage at which
\tlong the battery counts as empty.
\tlong
\tlong Second paragraph.

group Debug

DBG_FLAGS int32 0x5 Debug flags
\tbit 0 Log
\tbit 2 Trace
\tvolatile

DBG_ON bool 1 Debug output
"""


def parse(text, path='a/parameters.txt'):
    return param_catalogue.parse_definitions(path, text)


class FormatTest(unittest.TestCase):
    def test_every_attribute_is_read(self):
        n_cells, v_empty, flags, on = parse(EXAMPLE)

        self.assertEqual((n_cells.name, n_cells.type_name, n_cells.default, n_cells.short, n_cells.group),
                         ('BAT_N_CELLS', 'int32', 0, 'Number of cells', 'Power'))
        self.assertEqual((n_cells.min, n_cells.max, n_cells.reboot), (0, 16, True))
        self.assertEqual(n_cells.values, [(0, 'Unknown'), (2, '2S')])

        self.assertEqual((v_empty.unit, v_empty.min, v_empty.max, v_empty.decimal, v_empty.increment),
                         ('V', 2.5, 4.15, 2, 0.01))
        self.assertEqual(v_empty.long, 'Cell voltage at which the battery counts as empty.\n\nSecond paragraph.')
        self.assertFalse(v_empty.reboot)

        self.assertEqual((flags.default, flags.group, flags.volatile), (5, 'Debug', True))
        self.assertEqual(flags.bits, [(0, 'Log'), (2, 'Trace')])

        # A bool is an int32 in the table, limited to 0 and 1, with default meanings.
        self.assertEqual((on.table_type, on.min, on.max), (1, 0, 1))
        self.assertEqual(on.values, [(0, 'Disabled'), (1, 'Enabled')])
        self.assertEqual(v_empty.table_type, 2)

    def test_group_defaults_to_miscellaneous(self):
        (p,) = parse('X_A int32 1 A\n')
        self.assertEqual(p.group, 'Miscellaneous')

    def test_open_range_sides(self):
        lo_only, hi_only = parse('X_A int32 5 A\n range 1 -\nX_B float -3 B\n range - 0\n')
        self.assertEqual((lo_only.min, lo_only.max), (1, None))
        self.assertEqual((hi_only.min, hi_only.max), (None, 0.0))

    def test_a_mask_without_range_reaches_all_its_bits_together(self):
        mask, ranged, high = parse('X_A int32 0 A\n bit 0 B\n bit 3 C\n'
                                   'X_B int32 1 B\n range 1 255\n bit 0 B\n bit 1 C\n'
                                   'X_C int32 0 C\n bit 31 B\n')
        self.assertEqual((mask.min, mask.max), (0, 9))
        self.assertEqual((ranged.min, ranged.max), (1, 255))
        self.assertEqual((high.min, high.max), (None, None))

    def test_listed_values_without_range_are_the_only_ones(self):
        only, ranged, boolean = parse('X_A int32 1 A\n value 1 One\n value 3 Three\n'
                                      'X_B int32 1 B\n range 0 9\n value 1 One\n'
                                      'X_C bool 0 C\n')
        self.assertTrue(only.values_only)
        self.assertFalse(ranged.values_only)
        self.assertFalse(boolean.values_only)

    def test_float_default_is_stored_as_its_32_bits(self):
        (p,) = parse('X_A float 0.1 A\n')
        self.assertEqual(p.default_bits, struct.unpack('<i', struct.pack('<f', 0.1))[0])
        (n,) = parse('X_B float -1 B\n')
        self.assertEqual(n.default_bits, -1082130432)  # 0xBF800000

    def test_errors_name_the_file_and_line(self):
        cases = [
            ('lower-case name', 'x_a int32 0 A\n', 2, 'invalid parameter name'),
            ('name too long', 'ABCDEFGHIJKLMNOPQ int32 0 A\n', 2, 'longer than 16'),
            ('unknown type', 'X_A double 0 A\n', 2, 'unknown type'),
            ('no short description', 'X_A int32 0\n', 2, 'short description'),
            ('int default not a number', 'X_A int32 1.5 A\n', 2, 'not a valid int32'),
            ('int default beyond 32 bits', 'X_A int32 4294967296 A\n', 2, 'does not fit'),
            ('float default not finite', 'X_A float inf A\n', 2, 'not a valid float'),
            ('bool default 2', 'X_A bool 2 A\n', 2, 'must be 0 or 1'),
            ('default outside range', 'X_A int32 5 A\n range 0 4\n', 2, 'outside its range'),
            ('value outside range', 'X_A int32 1 A\n range 0 4\n value 7 Seven\n', 2, 'outside its range'),
            ('reversed range', 'X_A int32 1 A\n range 4 0\n', 3, 'above the maximum'),
            ('attribute twice', 'X_A int32 1 A\n unit m\n unit s\n', 4, 'given twice'),
            ('unknown attribute', 'X_A int32 1 A\n colour red\n', 3, 'unknown attribute'),
            ('attribute without parameter', ' unit m\n', 2, 'without a parameter'),
            ('decimal on int32', 'X_A int32 1 A\n decimal 2\n', 3, 'for float parameters'),
            ('bit on float', 'X_A float 1 A\n bit 0 B\n', 3, 'for int32 parameters'),
            ('bit 32', 'X_A int32 1 A\n bit 32 B\n', 3, 'position 0 to 31'),
            ('value twice', 'X_A int32 1 A\n value 1 One\n value 1 Uno\n', 4, 'described twice'),
            ('reboot with text', 'X_A int32 1 A\n reboot now\n', 3, 'takes no text'),
            ('zero increment', 'X_A float 1 A\n increment 0\n', 3, 'must be positive'),
            ('mask range below its bits', 'X_A int32 1 A\n range 0 32\n bit 0 B\n bit 5 C\n', 2, 'below 33, all its bits'),
            ('default not a listed value', 'X_A int32 2 A\n value 1 One\n value 3 Three\n', 2, 'not one of its listed values'),
        ]
        # The text starts on line 2; the error names the line at fault (the parameter's own line
        # for checks made when it is complete).
        for what, text, line, message in cases:
            with self.subTest(what):
                with self.assertRaises(CatalogueError) as ctx:
                    parse('\n' + text, path='m/parameters.txt')
                self.assertIn(f'm/parameters.txt:{line}:', str(ctx.exception))
                self.assertIn(message, str(ctx.exception))


class CatalogueTest(unittest.TestCase):
    def test_files_merge_into_one_table_sorted_by_byte_order(self):
        a = parse('SYS_B int32 0 B\nSYS_A int32 0 A\n', 'a/parameters.txt')
        b = parse('SYS_AB int32 0 AB\nRC1_MIN int32 0 RC\nRC_MAP int32 0 M\n', 'b/parameters.txt')
        names = [p.name for p in param_catalogue.build_catalogue([a, b])]
        # '1' (0x31) sorts before '_' (0x5F), and 'SYS_A' before 'SYS_AB' as strcmp does.
        self.assertEqual(names, ['RC1_MIN', 'RC_MAP', 'SYS_A', 'SYS_AB', 'SYS_B'])

    def test_a_name_defined_twice_is_refused_with_both_places(self):
        a = parse('SYS_A int32 0 A\n', 'a/parameters.txt')
        b = parse('\nSYS_A float 0 A\n', 'b/parameters.txt')
        with self.assertRaises(CatalogueError) as ctx:
            param_catalogue.build_catalogue([a, b])
        self.assertIn('b/parameters.txt:2', str(ctx.exception))
        self.assertIn('a/parameters.txt:1', str(ctx.exception))

    def test_an_empty_catalogue_is_refused(self):
        with self.assertRaises(CatalogueError):
            param_catalogue.build_catalogue([parse('# nothing\n')])


class OutputTest(unittest.TestCase):
    def setUp(self):
        self.params = param_catalogue.build_catalogue([parse(EXAMPLE)])

    def test_header_enumerates_indexes_types_and_volatile_ones(self):
        text = generate_parameters.header(self.params)
        self.assertIn('inline constexpr uint16_t PARAM_COUNT = 4;', text)
        self.assertIn('\tBAT_N_CELLS = 0,\n\tBAT_V_EMPTY = 1,\n\tDBG_FLAGS = 2,\n\tDBG_ON = 3,\n', text)
        self.assertIn('\t1, // BAT_N_CELLS\n\t2, // BAT_V_EMPTY\n\t1, // DBG_FLAGS\n\t1, // DBG_ON\n', text)
        self.assertIn('std::array<uint16_t, 1> parameters_volatile {{\n\t2, // DBG_FLAGS\n}};', text)

    def test_source_holds_names_and_default_bits_in_table_order(self):
        text = generate_parameters.source(self.params)
        bits = struct.unpack('<i', struct.pack('<f', 3.5))[0]
        self.assertIn('\t{"BAT_N_CELLS", {0}},\n'
                      f'\t{{"BAT_V_EMPTY", {{{bits}}}}}, // 3.5f\n'
                      '\t{"DBG_FLAGS", {5}},\n'
                      '\t{"DBG_ON", {1}},\n', text)

    def test_source_holds_bounds_with_open_sides_at_the_type_extremes(self):
        params = param_catalogue.build_catalogue([parse(
            'X_F float 1 F\n range 0.5 -\nX_I int32 1 I\n range - 7\nX_O float 0 O\n')])
        text = generate_parameters.source(params)
        half = struct.unpack('<i', struct.pack('<f', 0.5))[0]
        self.assertIn(f'\t{{{{{half}}}, {{2139095039}}}}, // X_F\n', text)  # FLT_MAX: 0x7F7FFFFF
        self.assertIn('\t{{(-2147483647 - 1)}, {7}}, // X_I\n', text)
        self.assertIn('\t{{-8388609}, {2139095039}}, // X_O\n', text)  # -FLT_MAX: 0xFF7FFFFF

    def test_each_distinct_value_list_is_written_once(self):
        params = param_catalogue.build_catalogue([parse(
            'X_A int32 1 A\n value 1 One\n value 3 Three\n'
            'X_B int32 0 B\n range 0 3\n value 0 Zero\n'
            'X_C int32 3 C\n value 1 One\n value 3 Three\n'
            'X_D float -1 D\n value -1 Reversed\n value 1 Normal\n')])
        text = generate_parameters.source(params)
        self.assertIn('parameters_value_list_count = 3;', text)
        self.assertIn('parameters_value_lists[] = {\n\t{0, 0, 2}, // X_A\n\t{2, 0, 2}, // X_C\n\t{3, 2, 2}, // X_D\n};', text)
        minus_one = struct.unpack('<i', struct.pack('<f', -1.0))[0]
        one = struct.unpack('<i', struct.pack('<f', 1.0))[0]
        self.assertIn(f'parameters_listed_values[] = {{\n\t{{1}},\n\t{{3}},\n\t{{{minus_one}}},\n\t{{{one}}},\n}};', text)

        # Without lists, each array still has an entry (C++ has no empty ones) and the count is 0.
        text = generate_parameters.source(param_catalogue.build_catalogue([parse('X_A int32 1 A\n')]))
        self.assertIn('parameters_value_list_count = 0;', text)
        self.assertIn('parameters_value_lists[] = {\n\t{0xffff, 0, 0},\n};', text)

    def test_int32_minimum_is_written_as_an_expression(self):
        (p,) = parse('X_A float -0.0 A\n')
        self.assertIn('{"X_A", {(-2147483647 - 1)}}', generate_parameters.source([p]))

    def test_metadata_is_json_in_an_xz_container(self):
        with tempfile.TemporaryDirectory() as tmp:
            definitions = os.path.join(tmp, 'parameters.txt')
            with open(definitions, 'w', encoding='utf-8') as f:
                f.write(EXAMPLE)
            out = {name: os.path.join(tmp, 'out', name) for name in ('h.hpp', 's.cpp', 'p.json.xz')}
            self.assertEqual(generate_parameters.main([
                '--header', out['h.hpp'], '--source', out['s.cpp'], '--metadata', out['p.json.xz'],
                definitions]), 0)
            with open(out['p.json.xz'], 'rb') as f:
                data = f.read()

        self.assertEqual(data[:6], b'\xfd7zXZ\x00')
        document = json.loads(lzma.decompress(data).decode('utf-8'))
        self.assertEqual(document['version'], 1)
        entries = {e['name']: e for e in document['parameters']}
        self.assertEqual(list(entries), ['BAT_N_CELLS', 'BAT_V_EMPTY', 'DBG_FLAGS', 'DBG_ON'])
        self.assertEqual(entries['BAT_V_EMPTY'], {
            'name': 'BAT_V_EMPTY', 'type': 'Float', 'default': 3.5, 'group': 'Power',
            'shortDesc': 'Empty cell voltage',
            'longDesc': 'Cell voltage at which the battery counts as empty.\n\nSecond paragraph.',
            'units': 'V', 'min': 2.5, 'max': 4.15, 'decimalPlaces': 2, 'increment': 0.01,
        })
        self.assertEqual(entries['BAT_N_CELLS']['values'],
                         [{'value': 0, 'description': 'Unknown'}, {'value': 2, 'description': '2S'}])
        self.assertTrue(entries['BAT_N_CELLS']['rebootRequired'])
        self.assertEqual(entries['DBG_FLAGS']['bitmask'],
                         [{'index': 0, 'description': 'Log'}, {'index': 2, 'description': 'Trace'}])
        self.assertTrue(entries['DBG_FLAGS']['volatile'])
        self.assertEqual(entries['DBG_ON']['type'], 'Int32')

    def test_a_bad_definition_fails_the_generator_without_writing(self):
        with tempfile.TemporaryDirectory() as tmp:
            definitions = os.path.join(tmp, 'parameters.txt')
            with open(definitions, 'w', encoding='utf-8') as f:
                f.write('X_A int32 zero A\n')
            header = os.path.join(tmp, 'h.hpp')
            self.assertEqual(generate_parameters.main([
                '--header', header, '--source', os.path.join(tmp, 's.cpp'),
                '--metadata', os.path.join(tmp, 'p.xz'), definitions]), 1)
            self.assertFalse(os.path.exists(header))


# The whole catalogue must have its fixed shape (False only reports the differences, for work on
# the definitions).
STRICT = True


class WholeCatalogueTest(unittest.TestCase):
    """The definitions of the source tree, as the build collects them."""

    @classmethod
    def setUpClass(cls):
        cls.root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
        cls.params = catalogue_check.load_tree(cls.root)

    def check(self, found):
        if STRICT:
            self.assertEqual(found, [])
        elif found:
            print('\n'.join(['catalogue differences:'] + found), file=sys.stderr)

    def test_catalogue_has_its_fixed_shape(self):
        self.check(catalogue_check.differences(self.params))

    def test_metadata_decompresses_with_xz_and_lists_every_parameter(self):
        xz = shutil.which('xz')
        self.assertIsNotNone(xz, 'the xz tool is needed to read the metadata as a ground station would')
        with tempfile.TemporaryDirectory() as tmp:
            out = {name: os.path.join(tmp, name) for name in ('h.hpp', 's.cpp', 'parameters.json.xz')}
            files = catalogue_check.definition_files(self.root)
            self.assertEqual(generate_parameters.main([
                '--header', out['h.hpp'], '--source', out['s.cpp'], '--metadata', out['parameters.json.xz'],
                '--root', self.root] + files), 0)
            text = subprocess.run([xz, '--decompress', '--stdout', out['parameters.json.xz']],
                                  check=True, capture_output=True).stdout
        entries = json.loads(text.decode('utf-8'))['parameters']
        self.assertEqual([e['name'] for e in entries], [p.name for p in self.params])
        found = []
        if len(entries) != catalogue_check.TOTAL:
            found.append(f'metadata lists {len(entries)} parameters, expected {catalogue_check.TOTAL}')
        self.check(found)


class CatalogueCheckTest(unittest.TestCase):
    """The check itself finds each kind of difference."""

    def test_each_difference_is_reported(self):
        params = param_catalogue.build_catalogue([parse(
            'SENS_DPRES_OFF float 0 Offset\n'
            'XYZ_A int32 0 Unknown prefix\n'
            'COM_FLIGHT_UUID int32 0 Not marked volatile\n'
            'SYS_HITL int32 0 Wrongly volatile\n volatile\n')])
        found = '\n'.join(catalogue_check.differences(params))
        for expected in ('4 parameters, expected 1531', '3 INT32 parameters, expected 639',
                         '1 FLOAT parameters, expected 892', 'prefix XYZ: 1 parameters, expected 0',
                         'prefix CA: 0 parameters, expected 234', 'COM_FLIGHT_UUID must be volatile',
                         'SENS_DPRES_OFF must be volatile', 'volatile LND_FLIGHT_T_HI is missing',
                         'SYS_HITL is volatile but must not be'):
            self.assertIn(expected, found)

    def test_expected_shape_is_consistent(self):
        self.assertEqual(sum(catalogue_check.PREFIX_COUNTS.values()), catalogue_check.TOTAL)
        self.assertEqual(catalogue_check.INT32_COUNT + catalogue_check.FLOAT_COUNT, catalogue_check.TOTAL)
        self.assertEqual(len(catalogue_check.VOLATILE), 101)


if __name__ == '__main__':
    unittest.main()
