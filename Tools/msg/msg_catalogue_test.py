"""Layout rule and checks of the topic catalogue (run from ctest as msg_generator_test)."""

import glob
import os
import unittest

import generate_topics
import msg_catalogue
from msg_catalogue import CatalogueError

TOPICS = """\
# id name queue
0 alpha 1
1 beta 4
2 beta_copy 2
3 gamma 1
"""


def catalogue(definitions, table=TOPICS):
    """definitions: {format name: text}; returns (topics, formats)."""
    topics = msg_catalogue.parse_topic_table('topics.txt', table)
    formats = [msg_catalogue.parse_definition(f'{name}.msg', text) for name, text in definitions.items()]
    return topics, msg_catalogue.build_catalogue(topics, formats)


def offsets(fmt):
    return [(f.name, f.offset) for f in fmt.ordered]


class LayoutTest(unittest.TestCase):
    def test_fields_are_ordered_by_element_size_keeping_the_written_order(self):
        _, formats = catalogue({'alpha': """
uint64 timestamp
uint8 a
float32 b
uint16 c
float64 d
float32 e
uint8 f[3]
int16 g[2]
bool h
"""})
        fmt = formats['alpha']
        self.assertEqual(offsets(fmt), [('timestamp', 0), ('d', 8), ('b', 16), ('e', 20), ('c', 24),
                                         ('g', 26), ('a', 30), ('f', 31), ('h', 34)])
        self.assertEqual((fmt.size_no_padding, fmt.size, fmt.padding), (35, 40, 5))
        self.assertEqual(msg_catalogue.format_text(fmt, type_codes=False),
                         'uint64_t timestamp;double d;float b;float e;uint16_t c;int16_t[2] g;'
                         'uint8_t a;uint8_t[3] f;bool h;uint8_t[5] _padding0;')

    def test_no_fill_when_the_record_ends_on_a_multiple_of_8(self):
        _, formats = catalogue({'alpha': 'uint64 timestamp\nuint32 a\nfloat32 b\n'})
        fmt = formats['alpha']
        self.assertEqual((fmt.size_no_padding, fmt.size), (16, 16))
        self.assertNotIn('_padding0', msg_catalogue.format_text(fmt, type_codes=False))
        self.assertNotIn('_padding0', generate_topics.record_header(fmt))

    def test_nested_records_follow_the_basic_fields_behind_an_explicit_fill(self):
        _, formats = catalogue({
            'alpha': 'uint64 timestamp\nuint8 flag\nbeta inner[2]\nuint32 count\nbeta last\n',
            'beta': 'uint64 timestamp\nuint8 x\n',
        })
        beta, alpha = formats['beta'], formats['alpha']
        self.assertEqual((beta.size_no_padding, beta.size), (9, 16))
        self.assertEqual(offsets(alpha), [('timestamp', 0), ('count', 8), ('flag', 12), ('_padding0', 13),
                                          ('inner', 16), ('last', 48)])
        self.assertEqual((alpha.size_no_padding, alpha.size), (64, 64))
        self.assertEqual(msg_catalogue.format_text(alpha, type_codes=False),
                         'uint64_t timestamp;uint32_t count;uint8_t flag;uint8_t[3] _padding0;'
                         'beta[2] inner;beta last;')
        header = generate_topics.record_header(alpha)
        self.assertIn('#include <vEDO/topics/beta.h>', header)
        self.assertIn('uint8_t _padding0[3];', header)
        self.assertIn('offsetof(alpha_s, inner) == 16', header)

    def test_no_fill_before_nested_records_that_are_already_aligned(self):
        _, formats = catalogue({
            'alpha': 'uint64 timestamp\nbeta inner\nuint32 a\nfloat32 b\n',
            'beta': 'uint64 timestamp\n',
        })
        self.assertEqual(offsets(formats['alpha']), [('timestamp', 0), ('a', 8), ('b', 12), ('inner', 16)])
        self.assertEqual(formats['alpha'].size, 24)

    def test_table_text_uses_one_byte_type_codes(self):
        _, formats = catalogue({'alpha': 'uint64 timestamp\nchar name[4]\n'})
        self.assertEqual(msg_catalogue.format_text(formats['alpha'], type_codes=True),
                         '\x89 timestamp;\x8d[4] name;\x86[4] _padding0;')


class HashTest(unittest.TestCase):
    BASE = 'uint64 timestamp\nfloat32 a\nuint8 b\n'

    def hash_of(self, text, name='alpha', extra=None):
        definitions = {name: text}
        definitions.update(extra or {})
        _, formats = catalogue(definitions)
        return msg_catalogue.message_hash(formats[name])

    def test_known_vector(self):
        # FNV-1a 32 of "a" is 0xe40c292c
        self.assertEqual(msg_catalogue.fnv1a32(b'a'), 0xe40c292c)

    def test_hash_follows_every_layout_change(self):
        base = self.hash_of(self.BASE)
        self.assertEqual(base, self.hash_of(self.BASE + '# a comment\nuint8 CONSTANT = 3\n'))
        for changed in ('uint64 timestamp\nfloat32 a\nint8 b\n',      # type
                        'uint64 timestamp\nfloat32 a\nuint8 c\n',     # name
                        'uint64 timestamp\nfloat32 a\nuint8 b[2]\n',  # array length
                        'uint64 timestamp\nfloat32 a\nuint8 b\nbool d\n'):
            with self.subTest(changed=changed):
                self.assertNotEqual(base, self.hash_of(changed))
        self.assertNotEqual(base, self.hash_of(self.BASE, name='gamma'))

    def test_hash_follows_nested_records(self):
        outer = 'uint64 timestamp\nbeta inner\n'
        one = self.hash_of(outer, extra={'beta': 'uint64 timestamp\nuint8 x\n'})
        two = self.hash_of(outer, extra={'beta': 'uint64 timestamp\nuint16 x\n'})
        self.assertNotEqual(one, two)


class CheckTest(unittest.TestCase):
    CASES = [
        ('timestamp missing', {'alpha': 'uint32 a\n'}, 'first field must be'),
        ('timestamp not first', {'alpha': 'uint8 a\nuint64 timestamp\n'}, 'first field must be'),
        ('unknown type', {'alpha': 'uint64 timestamp\nquaternion q\n'}, 'unknown type'),
        ('bad array length', {'alpha': 'uint64 timestamp\nuint8 a[0]\n'}, 'positive integer'),
        ('duplicate field', {'alpha': 'uint64 timestamp\nuint8 a\nuint16 a\n'}, 'defined twice'),
        ('constant out of range', {'alpha': 'uint64 timestamp\nuint8 A = 256\n'}, 'does not fit'),
        ('lower-case constant', {'alpha': 'uint64 timestamp\nuint8 a = 1\n'}, 'upper case'),
        ('keyword field', {'alpha': 'uint64 timestamp\nuint8 class\n'}, 'C++ keyword'),
        ('topic not in table', {'alpha': '# TOPICS alpha delta\nuint64 timestamp\n'}, 'not in the topic table'),
        ('topic of two formats', {'alpha': 'uint64 timestamp\n',
                                  'gamma': '# TOPICS gamma alpha\nuint64 timestamp\n'}, 'already carries'),
        ('queue length disagrees', {'beta': '# TOPICS beta beta_copy\nuint64 timestamp\n'
                                            'uint8 ORB_QUEUE_LENGTH = 4\n'}, 'keeps 2'),
        ('self nesting', {'alpha': 'uint64 timestamp\nalpha inner\n'}, 'nests itself'),
    ]

    def test_malformed_definitions_are_refused_with_their_place(self):
        for title, definitions, message in self.CASES:
            with self.subTest(title):
                with self.assertRaises(CatalogueError) as ctx:
                    catalogue(definitions)
                self.assertIn(message, str(ctx.exception))
                self.assertIn('.msg', str(ctx.exception))

    def test_topic_table_ids_must_count_from_zero(self):
        for title, table in (('gap', '0 alpha 1\n2 beta 1\n'), ('duplicate', '0 alpha 1\n1 alpha 1\n'),
                             ('queue 0', '0 alpha 0\n')):
            with self.subTest(title):
                with self.assertRaises(CatalogueError):
                    msg_catalogue.parse_topic_table('topics.txt', table)

    def test_topics_line_and_default_topic(self):
        topics, formats = catalogue({'beta': '# TOPICS beta beta_copy\nuint64 timestamp\n',
                                     'alpha': 'uint64 timestamp\n'})
        self.assertEqual(formats['beta'].topics, ['beta', 'beta_copy'])
        self.assertEqual(formats['alpha'].topics, ['alpha'])
        self.assertIsNone(topics[3].format)  # gamma: no definition yet
        source = generate_topics.topics_source(topics, formats)
        self.assertIn('static const struct orb_metadata __orb_gamma {"gamma", 0, 0, 0u, 3, 1};', source)
        self.assertIn('__orb_beta_copy {"beta_copy", 8, 8,', source)


# Payload sizes of the records exchanged with the DDS agent: fields in definition order, each at a
# multiple of its element size, fixed arrays without a length, nested records (8-aligned) at their
# own payload size, no trailing fill. Only the definition order gives these sizes, so they fail
# when a bridged record's fields are written out of the agreed order.
BRIDGE_PAYLOAD_SIZES = {'actuator_motors': 68, 'actuator_servos': 48, 'airspeed_validated': 44, 'arming_check_reply': 227, 'arming_check_request': 16, 'battery_status': 176, 'collision_constraints': 24, 'config_overrides': 14, 'distance_sensor': 58, 'estimator_status_flags': 98, 'event': 40, 'failsafe_flags': 91, 'fixed_wing_lateral_setpoint': 20, 'fixed_wing_longitudinal_setpoint': 28, 'gimbal_device_attitude_status': 54, 'goto_setpoint': 52, 'home_position': 60, 'landing_gear': 9, 'lateral_control_configuration': 12, 'longitudinal_control_configuration': 38, 'manual_control_setpoint': 68, 'message_format_request': 60, 'message_format_response': 68, 'mode_completed': 10, 'obstacle_distance': 168, 'offboard_control_mode': 15, 'onboard_computer_status': 240, 'position_setpoint': 88, 'position_setpoint_triplet': 272, 'register_ext_component_reply': 48, 'register_ext_component_request': 50, 'rover_attitude_setpoint': 12, 'rover_position_setpoint': 36, 'rover_rate_setpoint': 12, 'rover_speed_setpoint': 16, 'rover_steering_setpoint': 12, 'rover_throttle_setpoint': 16, 'sensor_combined': 48, 'sensor_gps': 163, 'sensor_optical_flow': 77, 'telemetry_status': 85, 'timesync_status': 44, 'trajectory_setpoint': 64, 'transponder_report': 86, 'unregister_ext_component': 36, 'vehicle_attitude': 49, 'vehicle_attitude_setpoint': 40, 'vehicle_command': 56, 'vehicle_command_ack': 25, 'vehicle_control_mode': 23, 'vehicle_global_position': 70, 'vehicle_land_detected': 20, 'vehicle_local_position': 216, 'vehicle_odometry': 114, 'vehicle_rates_setpoint': 33, 'vehicle_status': 80, 'vehicle_thrust_setpoint': 28, 'vehicle_torque_setpoint': 28, 'vtol_vehicle_status': 10, 'wind': 48}


def bridge_offsets(fmt, formats):
    """[(field name, offset)] and the payload size of fmt in bridge order."""
    offset = 0
    result = []
    for field in fmt.fields:
        count = field.count or 1
        if field.is_basic:
            size = msg_catalogue.BASIC_TYPES[field.type_name][0]
            offset = -(-offset // size) * size
            result.append((field.name, offset))
            offset += size * count
        else:
            _, size = bridge_offsets(formats[field.type_name], formats)
            for i in range(count):
                offset = -(-offset // msg_catalogue.NESTED_ALIGNMENT) * msg_catalogue.NESTED_ALIGNMENT
                if i == 0:
                    result.append((field.name, offset))
                offset += size
    return result, offset


class CatalogueBridgeOrderTest(unittest.TestCase):
    """The definitions in msg/ keep the field order the DDS agent expects."""

    @classmethod
    def setUpClass(cls):
        here = os.path.dirname(os.path.abspath(__file__))
        msg_dir = os.path.join(here, '..', '..', 'msg')
        cls.topics, cls.formats = msg_catalogue.load(os.path.join(msg_dir, 'topics.txt'),
                                                     glob.glob(os.path.join(msg_dir, '*.msg')))

    def test_bridged_records_have_their_payload_size(self):
        for name, size in BRIDGE_PAYLOAD_SIZES.items():
            with self.subTest(record=name):
                self.assertIn(name, self.formats)
                self.assertEqual(bridge_offsets(self.formats[name], self.formats)[1], size)

    def test_alignment_gaps_fall_where_the_agent_expects_them(self):
        cases = [
            ('vehicle_command', 'source_component', 52),
            ('message_format_response', 'message_hash', 64),
            ('vehicle_attitude', 'quat_reset_counter', 48),
            ('position_setpoint_triplet', 'next', 184),
            ('arming_check_reply', 'mode_req_angular_velocity', 216),
            ('sensor_gps', 'time_utc_usec', 128),
        ]
        for record, field, offset in cases:
            with self.subTest(record=record, field=field):
                self.assertIn((field, offset), bridge_offsets(self.formats[record], self.formats)[0])

    def test_the_memory_layout_stays_size_sorted(self):
        # the same definitions give the bus record its own, gap-free layout
        self.assertEqual(self.formats['vehicle_local_position'].size, 192)
        self.assertEqual(self.formats['battery_status'].size, 168)
        self.assertEqual(self.formats['sensor_gps'].size, 152)


if __name__ == '__main__':
    unittest.main()
