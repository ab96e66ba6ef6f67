"""Layout, crc_extra and checks of the MAVLink definitions (run from ctest as mavlink_generator_test)."""

import contextlib
import glob
import io
import os
import tempfile
import unittest

import generate_mavlink
import mavlink_definitions
from mavlink_definitions import DefinitionError

DEFINITIONS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'src', 'lib', 'mavlink', 'definitions')
PROJECT_FILES = sorted(glob.glob(os.path.join(DEFINITIONS_DIR, '*.mavdef')))

HEARTBEAT = """\
dialect tiny version 3
message 0 HEARTBEAT crc 50 length 9
	uint8_t type
	uint8_t autopilot
	uint8_t base_mode
	uint32_t custom_mode
	uint8_t system_status
	uint8_t mavlink_version protocol_version
"""


def catalogue(*texts):
    return mavlink_definitions.Catalogue([mavlink_definitions.parse_dialect(f'd{i}.mavdef', t) for i, t in enumerate(texts)])


class LayoutTest(unittest.TestCase):
    def test_wire_order_sorts_by_element_size_stably_then_extensions_as_declared(self):
        text = """\
dialect t version 3
message 5 MIXED crc 0 length 0
	uint8_t a
	uint16_t[3] b
	float c
	char[4] d
	int64_t e
	uint16_t f
	uint8_t target_system
	extensions
	double x
	uint8_t y
	uint32_t z
"""
        m = mavlink_definitions.parse_dialect('t.mavdef', text).messages[0]
        mavlink_definitions.layout(m)
        self.assertEqual([(f.name, f.offset) for f in m.wire_fields],
                         [('e', 0), ('c', 8), ('b', 12), ('f', 18), ('a', 20), ('d', 21), ('target_system', 25),
                          ('x', 26), ('y', 34), ('z', 35)])
        self.assertEqual((m.min_len, m.max_len), (26, 39))
        self.assertEqual((m.target_system_ofs, m.target_component_ofs), (25, None))

    def test_crc_extra_of_known_messages(self):
        cat = catalogue(HEARTBEAT)
        self.assertEqual(cat.messages[0].crc_extra, 50)
        # Arrays add their length to the checksum; extensions add nothing.
        text = """\
dialect t version 3
message 300 PROTOCOL_VERSION crc 217 length 22
	uint16_t version
	uint16_t min_version
	uint16_t max_version
	uint8_t[8] spec_version_hash
	uint8_t[8] library_version_hash
message 77 COMMAND_ACK crc 143 length 3..10
	uint16_t command
	uint8_t result
	extensions
	uint8_t progress
	int32_t result_param2
	uint8_t target_system
	uint8_t target_component
"""
        by_name = {m.name: m for m in catalogue(text).messages}
        self.assertEqual(by_name['PROTOCOL_VERSION'].crc_extra, 217)
        ack = by_name['COMMAND_ACK']
        self.assertEqual((ack.crc_extra, ack.min_len, ack.max_len), (143, 3, 10))
        self.assertEqual((ack.target_system_ofs, ack.target_component_ofs), (8, 9))

    def test_checksum_matches_the_protocol_check_value(self):
        crc = mavlink_definitions.crc_accumulate_str('123456789', 0xFFFF)
        self.assertEqual(crc, 0x6F91)


class ChecksTest(unittest.TestCase):
    def assert_refused(self, text, *words):
        with self.assertRaises(DefinitionError) as ctx:
            catalogue(text)
        for word in words:
            self.assertIn(word, str(ctx.exception))

    def test_wrong_field_type_is_refused_naming_the_message(self):
        self.assert_refused(HEARTBEAT.replace('uint32_t custom_mode', 'int32_t custom_mode'), 'HEARTBEAT', 'crc 50 recorded')

    def test_wrong_recorded_lengths_are_refused(self):
        self.assert_refused(HEARTBEAT.replace('length 9', 'length 9..10'), 'HEARTBEAT', 'maximum length 10')
        self.assert_refused(HEARTBEAT.replace('length 9', 'length 8..9'), 'HEARTBEAT', 'minimum length 8')

    def test_an_extension_field_changes_the_length_not_the_crc(self):
        extended = HEARTBEAT.replace('length 9', 'length 9..13') + '\textensions\n\tuint32_t extra\n'
        self.assertEqual(catalogue(extended).messages[0].crc_extra, 50)

    def test_malformed_definitions_are_refused(self):
        cases = [
            (HEARTBEAT.replace('uint8_t type', 'uint7_t type'), 'unknown type'),
            (HEARTBEAT.replace('uint8_t autopilot', 'uint8_t type'), 'given twice'),
            (HEARTBEAT + 'message 0 OTHER crc 0 length 1\n\tuint8_t a\n', 'already used'),
            (HEARTBEAT.replace('dialect tiny version 3', 'dialect tiny version 3\ninclude other'), 'includes dialect "other"'),
            (HEARTBEAT.replace('dialect tiny version 3', 'dialect tiny'), 'protocol version'),
            (HEARTBEAT + 'enum E\n\tA = 1\nenum F\n\tA = 2\n', 'already defined'),
            (HEARTBEAT + 'message 1 BIG crc 0 length 256\n\tuint8_t[256] a\n', 'longer than 255'),
            (HEARTBEAT + 'message 2 T crc 0 length 2\n\tuint16_t target_system\n', 'must be a uint8_t'),
            (HEARTBEAT + 'bogus line\n', 'cannot read'),
        ]
        for text, words in cases:
            with self.subTest(words=words):
                self.assert_refused(text, words)


class ProjectDefinitionsTest(unittest.TestCase):
    def test_project_definitions_give_every_message_and_the_link_enumerations(self):
        cat = mavlink_definitions.load(PROJECT_FILES)
        self.assertEqual(len(cat.messages), 242)
        self.assertEqual(cat.version, 3)
        enums = {e.name: dict(e.entries) for e in cat.enums}
        for name in ('MAV_CMD', 'MAV_RESULT', 'MAV_TYPE', 'MAV_STATE', 'MAV_MODE_FLAG', 'MAV_PROTOCOL_CAPABILITY',
                     'MAV_SYS_STATUS_SENSOR', 'MAV_COMPONENT', 'MAV_LANDED_STATE', 'MAV_VTOL_STATE',
                     'MAV_STANDARD_MODE', 'MAV_MODE_PROPERTY', 'MAV_AUTOPILOT'):
            self.assertIn(name, enums)
        self.assertEqual(enums['MAV_AUTOPILOT']['MAV_AUTOPILOT_VYR'], 12)

    def test_one_wrong_field_type_in_the_project_definitions_stops_the_generator(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for path in PROJECT_FILES:
                with open(path, encoding='utf-8') as f:
                    text = f.read()
                if os.path.basename(path) == 'common.mavdef':
                    # COMMAND_LONG's command field, uint16_t in the protocol.
                    start = text.index('message 76 COMMAND_LONG')
                    at = text.index('uint16_t command', start)
                    text = text[:at] + 'int16_t command' + text[at + len('uint16_t command'):]
                copy = os.path.join(tmp, os.path.basename(path))
                with open(copy, 'w', encoding='utf-8') as f:
                    f.write(text)
                paths.append(copy)

            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                status = generate_mavlink.main(['--include-dir', os.path.join(tmp, 'inc'),
                                                '--source-dir', os.path.join(tmp, 'src')] + paths)
            self.assertEqual(status, 1)
            self.assertIn('COMMAND_LONG (76)', err.getvalue())
            self.assertFalse(os.path.exists(os.path.join(tmp, 'inc')), 'nothing is written')


if __name__ == '__main__':
    unittest.main()
