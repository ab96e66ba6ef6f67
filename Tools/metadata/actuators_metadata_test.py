"""The actuator metadata file the build made: its shape, every parameter it names against the
parameter catalogue, the output functions, the board's timer groups and the geometries; and the
generator's refusal of a catalogue that lacks what the document names.

Run by ctest with VYR_EXTRAS_DIR (the build's etc/extras, which holds parameters.json.xz and
actuators.json.xz) and VYR_TIMER_MAP (the board's timer_config.cpp)."""

import copy
import json
import lzma
import os
import re
import unittest

import generate_actuators
from actuators_shape import CONDITION, shape_errors
from generate_actuators import MetadataError


def names_with_indexes(doc):
    """(parameter name with ${i} replaced, where) for every index the document can use."""
    out = []

    def items(params, indexes, where):
        for p in params:
            if 'name' not in p:
                continue
            for i in indexes:
                out.append((p['name'].replace('${i}', str(i + p.get('index-offset', 0)))
                            if '${i}' in p['name'] else p['name'], f'{where} {p["label"]} i={i}'))

    for group in doc['outputs_v1']:
        for p in group.get('parameters', []):
            out.append((p['name'], group['label']))
        for sub in group['subgroups']:
            indexes = [c['param-index'] for c in sub['channels']]
            for p in sub.get('parameters', []):
                out.append((p['name'], group['label']))
            items(sub['per-channel-parameters'], indexes, group['label'])
    return out


class BuiltFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        extras = os.environ['VYR_EXTRAS_DIR']
        with lzma.open(os.path.join(extras, 'actuators.json.xz')) as f:
            cls.doc = json.load(f)
        cls.params = generate_actuators.load_parameters(os.path.join(extras, 'parameters.json.xz'))
        with open(os.environ['VYR_TIMER_MAP'], encoding='utf-8') as f:
            cls.timer_map = f.read()

    def test_the_file_has_the_shape(self):
        self.assertEqual(shape_errors(self.doc), [])

    def test_every_named_parameter_exists_for_every_index_it_is_used_with(self):
        named = names_with_indexes(self.doc)
        mixer = self.doc['mixer_v1']
        types = mixer['actuator-types']
        for name, spec in types.items():
            count = spec.get('function-max', 0) - spec.get('function-min', 0) + 1
            for p in spec.get('per-item-parameters', []):
                for i in range(count):
                    named.append((p['name'].replace('${i}', str(i + p.get('index-offset', 0))), name))
        for geometry in mixer['config']:
            for act in geometry['actuators']:
                count = act['count']
                if isinstance(count, str):
                    named.append((count, geometry['title']))
                    count = self.params[count]['max'] if count in self.params else 0
                for p in act['per-item-parameters']:
                    for i in range(count):
                        named.append((p['name'].replace('${i}', str(i + p.get('index-offset', 0))), geometry['title']))
                for p in act.get('parameters', []):
                    named.append((p['name'], geometry['title']))
        missing = sorted({f'{name} ({where})' for name, where in named if name not in self.params})
        self.assertEqual(missing, [])
        self.assertGreater(len(named), 500)

    def test_conditions_name_integer_parameters(self):
        conditions = []

        def collect(node):
            if isinstance(node, dict):
                for key, value in node.items():
                    if key in ('show-if', 'supported-if', 'show-subgroups-if', 'option', 'show-ui-if', 'condition'):
                        conditions.append(value)
                    else:
                        collect(value)
            elif isinstance(node, list):
                for value in node:
                    collect(value)

        collect(self.doc)
        self.assertGreater(len(conditions), 20)
        for condition in conditions:
            self.assertRegex(condition, CONDITION)
            if condition in ('true', 'false'):
                continue
            name = re.match(r'[^<>=!]+', condition).group(0)
            self.assertIn(name, self.params, condition)
            self.assertEqual(self.params[name]['type'], 'Int32', condition)

    def test_functions_are_the_value_list_of_every_channel_function_parameter(self):
        functions = {int(k): v['label'] for k, v in self.doc['functions_v1'].items()}
        for name in ('PWM_MAIN_FUNC1', 'PWM_MAIN_FUNC12', 'UAVCAN_EC_FUNC8', 'UAVCAN_SV_FUNC1'):
            self.assertEqual(functions, {v['value']: v['description'] for v in self.params[name]['values']}, name)
        self.assertEqual(functions[101], 'Motor 1')
        self.assertTrue(self.doc['functions_v1']['0']['exclude-from-actuator-testing'])
        types = self.doc['mixer_v1']['actuator-types']
        self.assertEqual((types['motor']['function-min'], types['motor']['function-max']), (101, 112))
        self.assertEqual((types['servo']['function-min'], types['servo']['function-max']), (201, 208))
        self.assertEqual(types['motor']['values']['min'], 0, 'a motor test runs from stopped')
        self.assertEqual(types['servo']['values']['default'], 0, 'a servo test starts at the centre')

    def test_the_timer_outputs_follow_the_board_timer_map(self):
        groups = generate_actuators.parse_timer_map(self.timer_map)
        self.assertEqual([(g['timer'], g['dshot'], g['channels']) for g in groups], [
            (0, True, [1, 2]), (1, True, [7, 8, 9, 10]), (2, True, [3, 4, 5, 6]), (3, False, [11, 12])])
        pwm = self.doc['outputs_v1'][0]
        self.assertEqual(pwm['label'], 'PWM MAIN')
        seen = []
        for sub in pwm['subgroups']:
            protocol = sub['parameters'][0]['name']
            group = next(g for g in groups if f'PWM_MAIN_TIM{g["timer"]}' == protocol)
            self.assertEqual([c['param-index'] for c in sub['channels']], group['channels'], protocol)
            self.assertEqual('supported-actions' in sub, group['dshot'], protocol)
            shown = {p['name']: p.get('show-if') for p in sub['per-channel-parameters']}
            self.assertIsNone(shown['PWM_MAIN_FUNC${i}'])
            self.assertEqual(shown['PWM_MAIN_MIN${i}'], f'{protocol}>=-1', 'DShot fixes the channel values')
            seen += group['channels']
        self.assertEqual(sorted(seen), list(range(1, 13)))
        self.assertIn('DSHOT_MIN', [p['name'] for p in pwm['parameters']])
        can = {g['label']: g for g in self.doc['outputs_v1'][1:]}
        self.assertEqual(can['CAN ESC']['show-subgroups-if'], 'UAVCAN_ENABLE>=3')
        self.assertEqual(len(can['CAN Servo']['subgroups'][0]['channels']), 8)

    def test_one_geometry_per_airframe_with_an_effectiveness_model(self):
        config = self.doc['mixer_v1']['config']
        options = [g['option'] for g in config]
        self.assertEqual(len(options), len(set(options)))
        # Every CA_AIRFRAME value builds a model except 6 (no differential rover model).
        self.assertEqual(sorted(int(o.split('==')[1]) for o in options), [0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14])
        by_value = {int(g['option'].split('==')[1]): g for g in config}
        labels = {v['value']: v['description'] for v in self.params['CA_AIRFRAME']['values']}
        for value, geometry in by_value.items():
            self.assertEqual(geometry['title'], labels[value])
        quad = by_value[0]['actuators'][0]
        self.assertEqual((quad['count'], quad['actuator-type']), ('CA_ROTOR_COUNT', 'motor'))
        functions = {p['function']: p['name'] for p in quad['per-item-parameters'] if 'function' in p}
        self.assertEqual(functions['spin-dir'], 'CA_ROTOR${i}_KM')
        self.assertEqual(functions['axisz'], 'CA_ROTOR${i}_AZ')
        tiltrotor = [a['group-label'] for a in by_value[3]['actuators']]
        self.assertEqual(tiltrotor, ['Rotors', 'Control Surfaces', 'Tilt Servos'],
                         'servos in the order the model adds them: surfaces, then tilts')
        fixed_wing = {p.get('function') for p in by_value[1]['actuators'][0]['per-item-parameters']}
        self.assertNotIn('axisx', fixed_wing, 'the fixed wing fixes its rotor axes forward')
        heli = by_value[11]['actuators']
        self.assertEqual([(a['actuator-type'], a['count']) for a in heli],
                         [('motor', 1), ('servo', 1), ('servo', 'CA_SP0_COUNT')])


class ShapeCheckTest(unittest.TestCase):
    """The shape check finds each kind of fault (so that a clean result means something)."""

    @classmethod
    def setUpClass(cls):
        with lzma.open(os.path.join(os.environ['VYR_EXTRAS_DIR'], 'actuators.json.xz')) as f:
            cls.doc = json.load(f)

    def test_faults_are_found_with_their_place(self):
        def pwm_sub(d):
            return d['outputs_v1'][0]['subgroups'][0]

        def quad(d):
            return d['mixer_v1']['config'][0]['actuators'][0]

        cases = [
            ('version 1', lambda d: d.update(version=1), '$.version: 1 is below 2'),
            ('no outputs', lambda d: d.pop('outputs_v1'), '$: "outputs_v1" missing'),
            ('unknown top key', lambda d: d.update(extra=1), '$: unknown key "extra"'),
            ('subgroup without channels', lambda d: pwm_sub(d).pop('channels'), '"channels" missing'),
            ('unlabelled subgroup among several', lambda d: pwm_sub(d).pop('label'), 'without a label'),
            ('channel index as text', lambda d: pwm_sub(d)['channels'][0].update({'param-index': '1'}),
             'param-index: not an integer'),
            ('bad condition', lambda d: pwm_sub(d)['per-channel-parameters'][1].update({'show-if': 'PWM_MAIN_TIM0=>1'}),
             'not a condition'),
            ('unknown action', lambda d: pwm_sub(d)['supported-actions'].update(explode={}), 'unknown key "explode"'),
            ('function twice', lambda d: quad(d)['per-item-parameters'].append(
                {'label': 'X again', 'function': 'posx', 'name': 'CA_ROTOR${i}_PX'}), "'posx' given twice"),
            ('unknown item function', lambda d: quad(d)['per-item-parameters'][0].update(function='colour'),
             "function 'colour'"),
            ('show-if in a mixer item', lambda d: quad(d)['per-item-parameters'][0].update({'show-if': 'true'}),
             'unknown key "show-if"'),
            ('unknown actuator type', lambda d: quad(d).update({'actuator-type': 'wing'}), "actuator-type 'wing'"),
            ('test limit beyond 1', lambda d: d['mixer_v1']['actuator-types']['motor']['values'].update(max=2),
             'outside -1..1'),
            ('no DEFAULT type', lambda d: d['mixer_v1']['actuator-types'].pop('DEFAULT'), '"DEFAULT" missing'),
            ('function 0 renamed', lambda d: d['functions_v1']['0'].update(label='Off'), 'not Disabled'),
            ('labels for another count', lambda d: d['mixer_v1']['config'][5]['actuators'][0].update(count=2),
             '1 item labels for a count of 2'),
            ('geometry of another type', lambda d: d['mixer_v1']['config'][0].update(type='plane'), "type 'plane'"),
        ]
        self.assertEqual(shape_errors(self.doc), [])
        for what, change, expected in cases:
            with self.subTest(what):
                doc = copy.deepcopy(self.doc)
                change(doc)
                errors = shape_errors(doc)
                self.assertTrue(any(expected in e for e in errors), errors)


class GeneratorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.params = generate_actuators.load_parameters(os.path.join(os.environ['VYR_EXTRAS_DIR'], 'parameters.json.xz'))
        with open(os.environ['VYR_TIMER_MAP'], encoding='utf-8') as f:
            cls.groups = generate_actuators.parse_timer_map(f.read())

    def test_a_parameter_the_document_names_must_be_in_the_catalogue(self):
        for missing in ('CA_ROTOR3_KM', 'PWM_MAIN_TIM2', 'CA_SV_CS7_TRIM', 'CA_AIRFRAME', 'CA_R11_SLEW'):
            with self.subTest(missing):
                params = dict(self.params)
                del params[missing]
                with self.assertRaisesRegex(MetadataError, missing):
                    generate_actuators.document(params, self.groups)

    def test_drivers_with_different_function_lists_are_refused(self):
        params = copy.deepcopy(self.params)
        params['UAVCAN_SV_FUNC3']['values'] = params['UAVCAN_SV_FUNC3']['values'][:-1]
        with self.assertRaisesRegex(MetadataError, 'UAVCAN_SV_FUNC3 lists other output functions'):
            generate_actuators.document(params, self.groups)

    def test_timer_maps_that_do_not_fit_are_refused(self):
        with self.assertRaisesRegex(MetadataError, 'the timer map holds outputs'):
            generate_actuators.document(self.params, self.groups[:-1])
        broken = '''
const io_timers_t io_timers[MAX_IO_TIMERS] = {
	{ VYR_TIM3_BASE, 0, 0, 0, 0, {1, 2, {0, 0, 0, 0}}, },
};
const timer_io_channels_t timer_io_channels[MAX_TIMER_IO_CHANNELS] = {
	channel(VYR_GPIO_PORTB, 0, kAf, 0, 3),
	channel(VYR_GPIO_PORTB, 1, kAf, 1, 4),
};
'''
        with self.assertRaisesRegex(MetadataError, 'output 2 names timer 1 of 1'):
            generate_actuators.parse_timer_map(broken)
        with self.assertRaisesRegex(MetadataError, 'no table io_timers'):
            generate_actuators.parse_timer_map('')


if __name__ == '__main__':
    unittest.main()
