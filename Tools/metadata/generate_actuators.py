#!/usr/bin/env python3
"""Generates the actuator metadata file (/etc/extras/actuators.json.xz) a ground station reads to
draw its actuator set-up and actuator-test pages.

    generate_actuators.py --parameters parameters.json.xz --timers timer_config.cpp \
        --output actuators.json.xz

Everything comes from what the image already holds:
- the parameter catalogue the build wrote (--parameters): the output drivers' numbered channel
  parameters (<prefix>_FUNCn, _DISn, _MINn, _CENTn, _MAXn, _FAILn, <prefix>_REV), the timer
  groups' protocol parameters (PWM_MAIN_TIMg), the DShot settings, the output functions with
  their labels (the value list of the function parameters, the same for every driver), the
  airframe choice CA_AIRFRAME with its labels and the geometry parameters of the effectiveness
  models (rotors, control surfaces, tilt servos, swash plates);
- the board's timer map (--timers, the board's timer_config.cpp): which output channel sits on
  which timer, and which timers can run DShot (a DShot DMA controller other than 0).

The document is JSON compressed with xz; it is rewritten only when it changes. A parameter it
names that the catalogue lacks stops the build, so a renamed parameter cannot leave a ground
station pointing at nothing.
"""

import argparse
import json
import lzma
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))

from generated_files import compress, json_text, write_if_changed  # noqa: E402

# The document's format version.
VERSION = 2


class MetadataError(Exception):
    pass


# ---- inputs -----------------------------------------------------------------------------------

def load_parameters(path):
    """The parameter catalogue (parameters.json.xz) by name."""
    with lzma.open(path) as f:
        document = json.load(f)
    return {p['name']: p for p in document['parameters']}


def _block(text, table):
    """The text between '<table>[...] = {' and the '};' that closes it."""
    m = re.search(r'\b' + table + r'\s*\[[^\]]*\]\s*=\s*\{', text)
    if m is None:
        raise MetadataError(f'timer map: no table {table}')
    end = text.find('\n};', m.end())
    if end < 0:
        raise MetadataError(f'timer map: table {table} does not end')
    return text[m.end():end]


def parse_timer_map(text):
    """Timer groups of the board's timer map: a list, by timer index, of
    {'timer': index, 'dshot': bool, 'channels': [output numbers from 1]}; timers without an
    output are left out.

    The timers are the entries of io_timers (each {base, ..., {dshot DMA controller, ...}}); the
    outputs are the entries of timer_io_channels, written channel(port, pin, af, timer index,
    timer channel), in output order."""
    timers = re.findall(r'\{\s*(VYR_TIM\w+_BASE)\s*,[^{]*\{\s*(\d+)\s*,', _block(text, 'io_timers'))
    channels = re.findall(r'channel\(\s*[^,()]+,\s*\d+\s*,\s*[^,()]+,\s*(\d+)\s*,\s*(\d+)\s*\)',
                          _block(text, 'timer_io_channels'))
    if not timers or not channels:
        raise MetadataError('timer map: no timers or no channels found')
    groups = [{'timer': i, 'dshot': int(dma) != 0, 'channels': []} for i, (_, dma) in enumerate(timers)]
    for output, (timer, _) in enumerate(channels, start=1):
        timer = int(timer)
        if timer >= len(groups):
            raise MetadataError(f'timer map: output {output} names timer {timer} of {len(groups)}')
        groups[timer]['channels'].append(output)
    return [g for g in groups if g['channels']]


# ---- helpers ----------------------------------------------------------------------------------

class Catalogue:
    """The parameters by name, with checks that a name the document uses exists."""

    def __init__(self, params):
        self.params = params

    def __contains__(self, name):
        return name in self.params

    def need(self, name):
        if name not in self.params:
            raise MetadataError(f'parameter {name} is not in the catalogue')
        return self.params[name]

    def need_each(self, template, indexes):
        for i in indexes:
            self.need(template.replace('${i}', str(i)))
        return template

    def values(self, name):
        return [(v['value'], v['description']) for v in self.need(name).get('values', [])]

    def numbered(self, template, start):
        """How many parameters template (with {n}) names from n = start on without a gap."""
        n = start
        while template.format(n=n) in self.params:
            n += 1
        return n - start


def _span(label, numbers):
    return f'{label} {numbers[0]}' if len(numbers) == 1 else f'{label} {numbers[0]}-{numbers[-1]}'


# ---- outputs ----------------------------------------------------------------------------------

# The channel parameters of an output driver: suffix, label, the function the ground station
# knows it by, shown only as an advanced setting, a channel value of the protocol (which the DShot
# driver fixes itself, so they are shown only for PWM).
CHANNEL_PARAMETERS = (
    ('FUNC', 'Function', 'function', False, False),
    ('DIS', 'Disarmed', 'disarmed', False, True),
    ('MIN', 'Minimum', 'min', False, True),
    ('MAX', 'Maximum', 'max', False, True),
    ('CENT', 'Center', None, True, False),
    ('FAIL', 'Failsafe', 'failsafe', False, True),
)

# Configure-actuator commands the DShot driver carries out on a motor channel.
DSHOT_ACTIONS = ('beep', '3d-mode-on', '3d-mode-off', 'set-spin-direction1', 'set-spin-direction2')

# The DroneCAN outputs: prefix, group label, channel label, the node's setting that makes the
# node send them (the node runs from UAVCAN_ENABLE 1; ESC commands go out from 3), and further
# settings of the group.
CAN_OUTPUTS = (
    ('UAVCAN_EC', 'CAN ESC', 'ESC', 'UAVCAN_ENABLE>=3', ('UAVCAN_ESC_IFACE',)),
    ('UAVCAN_SV', 'CAN Servo', 'Servo', 'UAVCAN_ENABLE>=1', ()),
)


def channel_count(cat, prefix):
    count = cat.numbered(prefix + '_FUNC{n}', 1)
    if count == 0:
        raise MetadataError(f'output {prefix}: no channel function parameters')
    return count


def per_channel_parameters(cat, prefix, count, show_if=None):
    """The channel parameters the driver defines; the channel values only while show_if holds."""
    items = []
    for suffix, label, function, advanced, channel_value in CHANNEL_PARAMETERS:
        if f'{prefix}_{suffix}1' not in cat:
            continue
        item = {'label': label, 'name': cat.need_each(f'{prefix}_{suffix}${{i}}', range(1, count + 1))}
        if function:
            item['function'] = function
        if advanced:
            item['advanced'] = True
        if show_if and channel_value:
            item['show-if'] = show_if
        items.append(item)
    if prefix + '_REV' in cat:
        # Bit n-1 of the mask reverses channel n.
        items.append({'label': 'Reverse Range', 'name': prefix + '_REV', 'index-offset': -1, 'show-as': 'bitset',
                      'advanced': True})
    return items


def channels(label, numbers):
    return [{'label': f'{label} {n}', 'param-index': n} for n in numbers]


def pwm_group(cat, timer_groups):
    """The timer outputs: one subgroup per timer group, whose protocol parameter chooses PWM,
    OneShot or DShot for all its channels."""
    prefix = 'PWM_MAIN'
    count = channel_count(cat, prefix)
    on_timers = sorted(n for g in timer_groups for n in g['channels'])
    if on_timers != list(range(1, count + 1)):
        raise MetadataError(f'the timer map holds outputs {on_timers}, the parameters {count} channels')

    subgroups = []
    for g in sorted(timer_groups, key=lambda g: g['channels'][0]):
        protocol = f'{prefix}_TIM{g["timer"]}'
        cat.need(protocol)
        # Values of -1 and up are OneShot and PWM rates; below are the DShot speeds.
        timed = f'{protocol}>=-1'
        subgroup = {
            'label': _span('MAIN', g['channels']),
            'parameters': [{'label': 'Protocol', 'name': protocol, 'function': 'primary'}],
            'per-channel-parameters': per_channel_parameters(cat, prefix, count, timed),
            'channels': channels('MAIN', g['channels']),
        }
        if g['dshot']:
            subgroup['supported-actions'] = {
                action: {'supported-if': f'{protocol}<-1', 'actuator-types': ['motor']} for action in DSHOT_ACTIONS
            }
        subgroups.append(subgroup)

    group = {'label': 'PWM MAIN', 'subgroups': subgroups}
    dshot = [{'label': p['shortDesc'], 'name': name} for name, p in cat.params.items() if p.get('group') == 'DShot']
    if dshot:
        group['parameters'] = dshot
    return group


def can_groups(cat):
    groups = []
    for prefix, label, channel_label, enabled_if, settings in CAN_OUTPUTS:
        count = channel_count(cat, prefix)
        enable = enabled_if.split('>=')[0]
        group = {
            'label': label,
            'parameters': [{'label': cat.need(enable)['shortDesc'], 'name': enable, 'function': 'enable'}]
            + [{'label': cat.need(s)['shortDesc'], 'name': s} for s in settings],
            'show-subgroups-if': enabled_if,
            'subgroups': [{
                'per-channel-parameters': per_channel_parameters(cat, prefix, count),
                'channels': channels(channel_label, range(1, count + 1)),
            }],
        }
        groups.append(group)
    return groups


def output_functions(cat):
    """The output functions with their labels, the value list every channel function parameter
    shares (a driver whose list differs stops the generator)."""
    reference = None
    for prefix in ['PWM_MAIN'] + [c[0] for c in CAN_OUTPUTS]:
        for n in range(1, channel_count(cat, prefix) + 1):
            name = f'{prefix}_FUNC{n}'
            values = cat.values(name)
            if reference is None:
                reference = (name, values)
            elif values != reference[1]:
                raise MetadataError(f'{name} lists other output functions than {reference[0]}')
    functions = {}
    for value, label in reference[1]:
        entry = {'label': label}
        if value == 0:
            # A test of "no function" would drive every unassigned channel.
            entry['exclude-from-actuator-testing'] = True
        functions[str(value)] = entry
    if functions.get('0', {}).get('label') != 'Disabled':
        raise MetadataError(f'{reference[0]}: function 0 must be Disabled')
    return functions


def function_range(functions, label):
    """The first and last function numbered '<label> n' (Motor 1 .. Motor 12)."""
    numbers = [int(k) for k, v in functions.items() if re.fullmatch(re.escape(label) + r' \d+', v['label'])]
    if not numbers:
        raise MetadataError(f'no output function "{label} n"')
    return min(numbers), max(numbers)


# ---- mixer: actuator types and geometries ---------------------------------------------------

def actuator_types(cat, functions):
    """Actuator-test limits: a motor runs from stopped (0) to full (1), or from full reverse when
    it is reversible; a servo moves over its whole range from its centre; other functions over
    their whole range. An untested output is left without a value (NaN)."""
    motor_min, motor_max = function_range(functions, 'Motor')
    servo_min, servo_max = function_range(functions, 'Servo')
    motors = motor_max - motor_min + 1
    servos = servo_max - servo_min + 1
    cat.need('CA_R_REV')
    return {
        'DEFAULT': {'values': {'min': -1, 'max': 1, 'default-is-nan': True}},
        'motor': {
            'function-min': motor_min,
            'function-max': motor_max,
            'label-index-offset': 1,
            'values': {'min': 0, 'max': 1, 'default-is-nan': True, 'reversible': True},
            'per-item-parameters': [
                {'label': 'Reversible', 'function': 'reversible', 'name': 'CA_R_REV', 'show-as': 'bitset', 'advanced': True},
                {'label': 'Slew Rate', 'name': cat.need_each('CA_R${i}_SLEW', range(motors)), 'advanced': True},
            ],
        },
        'servo': {
            'function-min': servo_min,
            'function-max': servo_max,
            'label-index-offset': 1,
            'values': {'min': -1, 'max': 1, 'default': 0},
            'per-item-parameters': [
                {'label': 'Slew Rate', 'name': cat.need_each('CA_SV${i}_SLEW', range(servos)), 'advanced': True},
            ],
        },
    }


def _items(cat, count_param):
    return range(int(cat.need(count_param).get('max', 0)))


def rotors(cat, axes, spin=True, tilt=False, label='Rotors', prefix='Motor'):
    """The rotors of the rotor block: positions always; the axis only where the model reads it
    from parameters; the spin direction where the propeller's drag torque is used; the tilt
    servo where the model tilts rotors."""
    each = _items(cat, 'CA_ROTOR_COUNT')
    items = [
        {'label': 'Position X', 'function': 'posx', 'name': cat.need_each('CA_ROTOR${i}_PX', each)},
        {'label': 'Position Y', 'function': 'posy', 'name': cat.need_each('CA_ROTOR${i}_PY', each)},
        {'label': 'Position Z', 'function': 'posz', 'name': cat.need_each('CA_ROTOR${i}_PZ', each), 'advanced': True},
    ]
    if spin:
        items.append({'label': 'Direction CCW', 'function': 'spin-dir',
                      'name': cat.need_each('CA_ROTOR${i}_KM', each), 'show-as': 'true-if-positive'})
    if axes:
        for axis in 'XYZ':
            items.append({'label': f'Axis {axis}', 'function': 'axis' + axis.lower(),
                          'name': cat.need_each('CA_ROTOR${i}_A' + axis, each), 'advanced': True})
    if tilt:
        items.append({'label': 'Tilted by', 'name': cat.need_each('CA_ROTOR${i}_TILT', each)})
    items.append({'label': 'Thrust Coefficient', 'name': cat.need_each('CA_ROTOR${i}_CT', each), 'advanced': True})
    return {'group-label': label, 'count': 'CA_ROTOR_COUNT', 'actuator-type': 'motor',
            'item-label-prefix': prefix + ' ${i}', 'per-item-parameters': items}


def control_surfaces(cat):
    each = _items(cat, 'CA_SV_CS_COUNT')
    fields = (('TYPE', 'Type', 'type', False), ('TRQ_R', 'Roll Torque', None, False),
              ('TRQ_P', 'Pitch Torque', None, False), ('TRQ_Y', 'Yaw Torque', None, False),
              ('TRIM', 'Trim', None, False), ('FLAP', 'Flap Scale', None, True), ('SPOIL', 'Spoiler Scale', None, True))
    items = []
    for suffix, label, function, advanced in fields:
        item = {'label': label, 'name': cat.need_each('CA_SV_CS${i}_' + suffix, each)}
        if function:
            item['function'] = function
        if advanced:
            item['advanced'] = True
        items.append(item)
    return {'group-label': 'Control Surfaces', 'count': 'CA_SV_CS_COUNT', 'actuator-type': 'servo',
            'item-label-prefix': 'Surface ${i}', 'per-item-parameters': items}


def tilt_servos(cat):
    each = _items(cat, 'CA_SV_TL_COUNT')
    fields = (('CT', 'Use for Control'), ('MINA', 'Angle at Min Tilt'), ('MAXA', 'Angle at Max Tilt'),
              ('TD', 'Tilt Direction'))
    return {'group-label': 'Tilt Servos', 'count': 'CA_SV_TL_COUNT', 'actuator-type': 'servo',
            'item-label-prefix': 'Tilt ${i}',
            'per-item-parameters': [{'label': label, 'name': cat.need_each('CA_SV_TL${i}_' + suffix, each)}
                                    for suffix, label in fields]}


def fixed(label, actuator_type, names, parameters=()):
    block = {'group-label': label, 'count': len(names), 'actuator-type': actuator_type,
             'item-label-prefix': list(names), 'per-item-parameters': []}
    if parameters:
        block['parameters'] = list(parameters)
    return block


def swash_plate(cat):
    each = _items(cat, 'CA_SP0_COUNT')
    return {'group-label': 'Swash Plate Servos', 'count': 'CA_SP0_COUNT', 'actuator-type': 'servo',
            'item-label-prefix': 'Swash Plate Servo ${i}',
            'per-item-parameters': [
                {'label': 'Angle', 'name': cat.need_each('CA_SP0_ANG${i}', each)},
                {'label': 'Arm Length (relative)', 'name': cat.need_each('CA_SP0_ARM_L${i}', each)},
                # The swash-plate servos share the trims of the control surfaces.
                {'label': 'Trim', 'name': cat.need_each('CA_SV_CS${i}_TRIM', each)},
            ]}


def settings(cat, names, advanced=False):
    out = []
    for name in names:
        entry = {'label': cat.need(name)['shortDesc'], 'name': name}
        if advanced:
            entry['advanced'] = True
        out.append(entry)
    return out


def helicopter(cat, tail_type):
    curves = settings(cat, [f'CA_HELI_THR_C{n}' for n in range(5)] + [f'CA_HELI_PITCH_C{n}' for n in range(5)])
    tail = settings(cat, ['CA_HELI_YAW_CCW', 'CA_HELI_YAW_CP_S', 'CA_HELI_YAW_CP_O', 'CA_HELI_YAW_TH_S'])
    servo = settings(cat, ['CA_MAX_SVO_THROW'], advanced=True)
    plate = swash_plate(cat)
    plate['parameters'] = servo
    return [fixed('Rotor', 'motor', ['Main Rotor'], curves), fixed('Tail', tail_type, ['Tail Rotor'], tail), plate]


def geometries(cat):
    """The geometry of each effectiveness model, by the CA_AIRFRAME value that selects it. The
    rotor axes are parameters except where the model fixes them (forward for the fixed wing,
    upwards for the multirotor with tilt); the fixed wing and the custom model leave the
    propellers' drag torque out."""
    return {
        0: [rotors(cat, axes=True)],
        1: [rotors(cat, axes=False, spin=False), control_surfaces(cat)],
        2: [rotors(cat, axes=True), control_surfaces(cat)],
        3: [rotors(cat, axes=True, tilt=True), control_surfaces(cat), tilt_servos(cat)],
        4: [rotors(cat, axes=True), control_surfaces(cat)],
        5: [fixed('Motors', 'motor', ['Throttle']), fixed('Servos', 'servo', ['Steering'])],
        7: [rotors(cat, axes=True)],
        8: [rotors(cat, axes=False, tilt=True), tilt_servos(cat)],
        9: [rotors(cat, axes=True, spin=False), control_surfaces(cat)],
        10: helicopter(cat, 'motor'),
        11: helicopter(cat, 'servo'),
        12: [fixed('Rotors', 'motor', ['Rotor 1', 'Rotor 2']), swash_plate(cat)],
        13: [rotors(cat, axes=True, label='Thrusters', prefix='Thruster')],
        14: [rotors(cat, axes=True, label='Thrusters', prefix='Thruster')],
    }


def mixer(cat, functions):
    labels = dict(cat.values('CA_AIRFRAME'))
    config = []
    for value, actuators in geometries(cat).items():
        if value not in labels:
            raise MetadataError(f'CA_AIRFRAME has no value {value}')
        entry = {'option': f'CA_AIRFRAME=={value}', 'title': labels[value], 'actuators': actuators}
        if value in (0, 8):
            entry['type'] = 'multirotor'
        config.append(entry)
    return {'actuator-types': actuator_types(cat, functions), 'config': config}


# ---- the document -----------------------------------------------------------------------------

def document(params, timer_groups):
    cat = Catalogue(params)
    functions = output_functions(cat)
    return {
        'version': VERSION,
        'outputs_v1': [pwm_group(cat, timer_groups)] + can_groups(cat),
        'functions_v1': functions,
        'mixer_v1': mixer(cat, functions),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--parameters', required=True, help='the parameter catalogue (parameters.json.xz)')
    parser.add_argument('--timers', required=True, help="the board's timer map (timer_config.cpp)")
    parser.add_argument('--output', required=True, help='the actuator metadata file (.json.xz)')
    args = parser.parse_args(argv)
    try:
        with open(args.timers, encoding='utf-8') as f:
            timer_groups = parse_timer_map(f.read())
        doc = document(load_parameters(args.parameters), timer_groups)
    except MetadataError as e:
        print(f'error: {e}', file=sys.stderr)
        return 1
    write_if_changed(args.output, compress(json_text(doc)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
