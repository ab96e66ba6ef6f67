"""The event catalogue read from sources: small sources in memory, their faults, and the real tree."""

import json
import lzma
import os
import subprocess
import sys
import tempfile
import unittest

import events_catalogue
from events_catalogue import CatalogueError, Source

HERE = os.path.dirname(os.path.abspath(__file__))

SENSORS = r'''
// EVENT ENUM: the kind of sensor
enum class sensor_type_t : uint8_t {
	accel = 0, // accelerometer
	gyro = 1,  // gyroscope
	mag = 2,
};

/* EVENT ENUM bitfield: why a sensor was dropped */
enum class failover_reason_t : uint16_t {
	no_data = 1 << 0, // no data
	stale_data = 0x2, // stale data
};

// An enumeration no event uses stays out of the catalogue.
// EVENT ENUM: unused
enum class unused_t : uint8_t {
	nothing = 0,
};

void failover(uint8_t type, uint8_t index, uint16_t reasons)
{
	/* EVENT
	 * @group health
	 * @arg1 type
	 * @arg2 index the sensor's instance
	 * A sensor stopped delivering
	 * and was dropped.
	 *
	 * The next one takes over.
	 */
	events::send<events::vyr::sensor_type_t, uint8_t, failover_reason_t>(
		events::ID("sensor_failover"), events::LogLevel::Emergency,
		"{1} sensor #{2} failure: "
		"{3}", static_cast<sensor_type_t>(type), index, static_cast<failover_reason_t>(reasons));

	// events::send<uint8_t>(events::ID("commented_out"), events::LogLevel::Info, "{1}", 1);
	const char *text = "events::send<uint8_t>(events::ID(\"in_a_string\"), x, \"{1}\", 1)";
	events::send(events::ID("foobar"), {events::LogLevel::Info, events::LogLevel::Disabled}, "Quote \"{}\"\tend");
	event_s record{};
	events::send(record); // a record put together by the caller: no id here to read
}
'''

CALIBRATION = r'''
// EVENT ENUM common: calibration kind
enum class calibration_type_t : uint16_t {
	accel = 1, // accelerometer
};

void progress(uint8_t percent)
{
	events::send<uint8_t, calibration_type_t>(events::CommonID(1100, "cal_progress"), events::LogLevel::Protocol,
						  "Calibration progress: {1}%", percent, calibration_type_t::accel);
	// The same event again elsewhere: one entry.
	events::send<uint8_t, calibration_type_t>(events::CommonID(1100, "cal_progress"), events::LogLevel::Protocol,
						  "Calibration progress: {1}%", 100, calibration_type_t::accel);
}
'''


def build(*texts):
    return events_catalogue.build([Source(f'f{i}.cpp', t) for i, t in enumerate(texts)])


def send(call, before=''):
    return f'void f()\n{{\n{before}\tevents::send{call};\n}}\n'


class CatalogueTest(unittest.TestCase):
    def test_fnv1a_vectors_match_the_firmwares(self):
        # The same published vectors as the firmware's own test.
        self.assertEqual(events_catalogue.fnv1a_32(''), 0x811c9dc5)
        self.assertEqual(events_catalogue.fnv1a_32('a'), 0xe40c292c)
        self.assertEqual(events_catalogue.fnv1a_32('foobar'), 0xbf9cf968)

    def test_events_and_enumerations_are_read_from_the_calls_and_declarations(self):
        doc = build(SENSORS, CALIBRATION)
        self.assertEqual(doc['version'], 2)
        self.assertEqual(sorted(doc['components']), ['0', '1'])

        vyr = doc['components']['1']
        self.assertEqual(vyr['namespace'], 'vyr')
        self.assertEqual(sorted(vyr['event_groups']), ['default', 'health'])
        failover_key = str(events_catalogue.fnv1a_32('sensor_failover') & 0xffffff)
        self.assertEqual(vyr['event_groups']['health']['events'], {failover_key: {
            'name': 'sensor_failover',
            'message': '{1} sensor #{2} failure: {3}',
            'description': 'A sensor stopped delivering and was dropped.\nThe next one takes over.',
            'arguments': [
                {'type': 'vyr::sensor_type_t', 'name': 'type'},
                {'type': 'uint8_t', 'name': 'index', 'description': "the sensor's instance"},
                {'type': 'vyr::failover_reason_t', 'name': 'arg3'},
            ],
        }})
        # Only real calls: not the commented-out one, not the text in a string.
        self.assertEqual(vyr['event_groups']['default']['events'], {str(0x9cf968): {
            'name': 'foobar', 'message': 'Quote "{}"\tend'}})
        self.assertEqual(vyr['enums'], {
            'failover_reason_t': {'type': 'uint16_t', 'description': 'why a sensor was dropped', 'is_bitfield': True,
                                  'entries': {'1': {'name': 'no_data', 'description': 'no data'},
                                              '2': {'name': 'stale_data', 'description': 'stale data'}}},
            'sensor_type_t': {'type': 'uint8_t', 'description': 'the kind of sensor', 'is_bitfield': False,
                              'entries': {'0': {'name': 'accel', 'description': 'accelerometer'},
                                          '1': {'name': 'gyro', 'description': 'gyroscope'},
                                          '2': {'name': 'mag'}}},
        })

        common = doc['components']['0']
        self.assertEqual(common['namespace'], 'common')
        self.assertEqual(common['event_groups'], {'default': {'events': {'1100': {
            'name': 'cal_progress', 'message': 'Calibration progress: {1}%',
            'arguments': [{'type': 'uint8_t', 'name': 'arg1'}, {'type': 'common::calibration_type_t', 'name': 'arg2'}],
        }}}})
        self.assertEqual(list(common['enums']), ['calibration_type_t'])

    def test_without_events_the_catalogue_holds_this_systems_empty_component(self):
        self.assertEqual(build('int x;\n'), {'version': 2, 'components': {
            '1': {'namespace': 'vyr', 'enums': {}, 'event_groups': {}}}})

    def test_faults_stop_the_build_with_their_place(self):
        cases = [
            ('argument without its type', send('(events::ID("a"), L, "{1}", 1)'), 'need their 1 types'),
            ('more types than arguments', send('<uint8_t, float>(events::ID("a"), L, "{1}", 1)'), 'found 2'),
            ('message beyond the arguments', send('<uint8_t>(events::ID("a"), L, "{1} {2}", 1)'),
             'refers to argument 2'),
            ('message not a literal', send('(events::ID("a"), L, text)'), 'must be a string literal'),
            ('name not a literal', send('(events::ID(name), L, "x")'), 'name as a string literal'),
            ('name with capitals', send('(events::ID("Bad"), L, "x")'), 'lower-case'),
            ('common id without a key', send('(events::CommonID(k, "x"), L, "x")'), 'key as a number'),
            ('unknown type', send('<double>(events::ID("a"), L, "{1}", 1.0)'), 'argument type double'),
            ('undeclared enumeration', send('<mode_t>(events::ID("a"), L, "{1}", m)'), 'argument type mode_t'),
            ('arguments over 25 bytes', send('<uint64_t, uint64_t, uint64_t, uint16_t>(events::ID("a"), L, "", 1, 2, 3, 4)'),
             'arguments of 26 bytes'),
            ('unknown group', send('(events::ID("a"), L, "x")', '\t/* EVENT\n\t * @group flight\n\t */\n'),
             'unknown group "flight"'),
            ('unknown tag', send('(events::ID("a"), L, "x")', '\t// EVENT @level high\n'), 'unknown tag "@level"'),
            ('argument name for no argument', send('(events::ID("a"), L, "x")', '\t// EVENT @arg1 value\n'),
             '@arg1 names no argument'),
            ('too few parts', send('(events::ID("a"), L)'), 'expected'),
            ('an id outside a send', 'void f()\n{\n\tevent_s e{};\n\te.id = events::ID("by_hand");\n'
             '\tevents::send(e);\n}\n', 'outside an events::send'),
            ('enumeration without values', '// EVENT ENUM: x\nenum class e_t : uint8_t {\n\ta,\n\tb,\n};\n',
             'explicit value'),
            ('enumeration without a type', '// EVENT ENUM: x\nenum class e_t {\n\ta = 0,\n};\n',
             'underlying type'),
            ('enumeration option', '// EVENT ENUM flags: x\nenum class e_t : uint8_t {\n\ta = 0,\n};\n',
             'unknown EVENT ENUM option "flags"'),
        ]
        for name, text, fragment in cases:
            with self.subTest(name):
                with self.assertRaises(CatalogueError) as err:
                    build(text)
                self.assertIn(fragment, str(err.exception))
                self.assertRegex(str(err.exception), r'^f0\.cpp:\d+: ')

    def test_check_failures_carry_their_modes_and_component_before_their_own_arguments(self):
        text = r'''
// EVENT ENUM bitfield: mode groups
enum class navigation_mode_group_t : uint32_t {
	manual = 1, // Manual
};

void Check::checkAndReport(const Context &context, Report &reporter)
{
	/* EVENT
	 * @arg1 channel
	 * @arg2 trim
	 * Trim below minimum.
	 */
	reporter.armingCheckFailure<uint8_t, int16_t>(NavModes::All, health_component_t::remote_control,
			events::ID("trim_low"), events::LogLevel::Error, "RC{1}_TRIM {2:.1}", channel, trim);
	// EVENT @group arming_check
	_reporter->healthFailure(NavModes::None, health_component_t::gps, events::ID("gps_lost"),
				 {events::LogLevel::Error, events::LogLevel::Info}, "GPS lost");
	reporter.healthFailure(NavModes::All, health_component_t::gps, events::ID("gps_bad"), L, "GPS bad");
	// The failure alone, and the report's own declarations, carry no event.
	reporter.healthFailure(required_modes, component, log_levels.external);
}
void healthFailure(NavModes required_modes, HealthComponentIndex component, uint32_t event_id);
'''
        groups = build(text)['components']['1']['event_groups']
        self.assertEqual(sorted(groups), ['arming_check', 'health'])
        by_name = {e['name']: e for g in groups.values() for e in g['events'].values()}
        self.assertEqual(sorted(by_name), ['gps_bad', 'gps_lost', 'trim_low'])
        self.assertIn('trim_low', [e['name'] for e in groups['arming_check']['events'].values()])
        self.assertIn('gps_lost', [e['name'] for e in groups['arming_check']['events'].values()])
        self.assertIn('gps_bad', [e['name'] for e in groups['health']['events'].values()])

        trim = by_name['trim_low']
        self.assertEqual(trim['message'], 'RC{3}_TRIM {4:.1}')
        self.assertEqual(trim['description'], 'Trim below minimum.')
        self.assertEqual([(a['type'], a['name']) for a in trim['arguments']], [
            ('vyr::navigation_mode_group_t', 'modes'), ('uint8_t', 'health_component_index'),
            ('uint8_t', 'channel'), ('int16_t', 'trim')])
        self.assertEqual([a['type'] for a in by_name['gps_lost']['arguments']],
                         ['vyr::navigation_mode_group_t', 'uint8_t'])

        enum = '// EVENT ENUM bitfield: m\nenum class navigation_mode_group_t : uint32_t {\n\tmanual = 1,\n};\n'
        bad = [
            ('message beyond the own arguments',
             'reporter.armingCheckFailure<uint8_t>(M, C, events::ID("a"), L, "{2}", 1);', 'refers to argument 2'),
            ('argument name for no own argument',
             '// EVENT @arg2 value\nreporter.armingCheckFailure<uint8_t>(M, C, events::ID("a"), L, "{1}", 1);',
             '@arg2 names no argument'),
            ('own arguments over 20 bytes',
             'reporter.healthFailure<uint64_t, uint64_t, uint32_t, uint8_t>(M, C, events::ID("a"), L, "", 1, 2, 3, 4);',
             'arguments of 26 bytes'),
        ]
        for name, call, fragment in bad:
            with self.subTest(name):
                with self.assertRaisesRegex(CatalogueError, fragment):
                    build(enum + 'void f()\n{\n' + call + '\n}\n')

    def test_an_event_sent_twice_must_agree_and_names_must_not_share_a_key(self):
        first = send('(events::ID("twice"), L, "one")')
        with self.assertRaisesRegex(CatalogueError, 'sent with another message'):
            build(first, send('(events::ID("twice"), L, "other")'))
        with self.assertRaisesRegex(CatalogueError, 'declared again'):
            decl = '// EVENT ENUM: x\nenum class e_t : uint8_t {\n\ta = 0,\n};\n'
            build(decl, decl)
        # Two names whose hashes agree in the low 24 bits.
        a, b = colliding_names()
        with self.assertRaisesRegex(CatalogueError, 'share the key'):
            build(send(f'(events::ID("{a}"), L, "x")'), send(f'(events::ID("{b}"), L, "y")'))


def colliding_names():
    seen = {}
    for i in range(1 << 16):
        for prefix in ('e', 'f', 'g', 'h', 'k', 'm'):
            name = f'{prefix}{i}'
            key = events_catalogue.fnv1a_32(name) & 0xffffff
            if key in seen:
                return seen[key], name
            seen[key] = name
    raise AssertionError('no colliding names found')


class TreeTest(unittest.TestCase):
    """The catalogue of the real sources, as the build writes it."""

    def test_the_built_catalogue_holds_the_events_the_sources_send(self):
        source_dir = os.environ.get('VYR_SOURCE_DIR', os.path.join(HERE, '..', '..'))
        sources = []
        for top in ('src', 'platforms', 'boards'):
            for folder, _, files in os.walk(os.path.join(source_dir, top)):
                sources += [os.path.join(folder, f) for f in files if f.endswith(('.cpp', '.hpp', '.h'))]

        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, 'all_events.json.xz')
            subprocess.run([sys.executable, '-B', os.path.join(HERE, 'generate_events.py'), '--root', source_dir,
                            '--output', out] + sources, check=True)
            with open(out, 'rb') as f:
                data = f.read()

        built = os.environ.get('VYR_EVENTS_CATALOGUE')
        if built:
            with open(built, 'rb') as f:
                self.assertEqual(f.read(), data, 'the build wrote the catalogue of the current sources')

        doc = json.loads(lzma.decompress(data))
        events = {e['name']: (key, e) for group in doc['components']['1']['event_groups'].values()
                  for key, e in group['events'].items()}
        self.assertIn('control_surfaces_reset_trim', events)
        key, trim = events['control_surfaces_reset_trim']
        self.assertEqual(int(key), events_catalogue.fnv1a_32('control_surfaces_reset_trim') & 0xffffff)
        self.assertEqual([a['type'] for a in trim['arguments']], ['uint8_t', 'float'])


if __name__ == '__main__':
    unittest.main()
