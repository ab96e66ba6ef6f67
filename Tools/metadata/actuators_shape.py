"""The shape of the actuator metadata document (the public component-metadata format for
actuators), checked key by key: required keys, no unknown keys, value types and ranges, and the
condition strings. shape_errors() returns a list of faults, each with its place in the document (an empty list:
the document has the shape).

Used by the tests only; the generator does not read it."""

import re

CONDITION = re.compile(r'^(true|false|[.\-a-zA-Z0-9_]{1,16}(>=|<=|==|!=|>|<)[-+]?[0-9]+)$')
GROUP_PARAMETER_NAME = re.compile(r'^[.\-a-zA-Z0-9_{}]{1,16}$')
ITEM_FUNCTIONS = ('posx', 'posy', 'posz', 'axisx', 'axisy', 'axisz', 'spin-dir', 'type', 'reversible', 'disarmed',
                  'min', 'max', 'failsafe', 'function')
ACTIONS = ('beep', '3d-mode-on', '3d-mode-off', 'set-spin-direction1', 'set-spin-direction2')


class _Checker:
    def __init__(self):
        self.errors = []

    def fault(self, where, text):
        self.errors.append(f'{where}: {text}')

    def object(self, value, where, required=(), optional=()):
        """True when value is an object with the required keys and no others."""
        if not isinstance(value, dict):
            self.fault(where, 'not an object')
            return False
        for key in required:
            if key not in value:
                self.fault(where, f'"{key}" missing')
        for key in value:
            if key not in required and key not in optional:
                self.fault(where, f'unknown key "{key}"')
        return True

    def mapping(self, value, where):
        """True when value is an object (any keys)."""
        if not isinstance(value, dict):
            self.fault(where, 'not an object')
            return False
        return True

    def array(self, value, where):
        if not isinstance(value, list):
            self.fault(where, 'not an array')
            return []
        return value

    def string(self, value, where):
        if not isinstance(value, str):
            self.fault(where, 'not a string')

    def boolean(self, value, where):
        if not isinstance(value, bool):
            self.fault(where, 'not a boolean')

    def integer(self, value, where, minimum=None):
        if isinstance(value, bool) or not isinstance(value, int):
            self.fault(where, 'not an integer')
        elif minimum is not None and value < minimum:
            self.fault(where, f'{value} is below {minimum}')

    def number(self, value, where, lo=None, hi=None):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.fault(where, 'not a number')
        elif (lo is not None and value < lo) or (hi is not None and value > hi):
            self.fault(where, f'{value} is outside {lo}..{hi}')

    def condition(self, value, where):
        if not isinstance(value, str) or not CONDITION.match(value):
            self.fault(where, f'not a condition: {value!r}')

    def optional(self, obj, key, check, where, *args):
        if key in obj:
            check(obj[key], f'{where}.{key}', *args)

    # ---- parts ----

    def item_parameters(self, items, where, mixer):
        """Per-channel (outputs) or per-item (mixer) parameters."""
        required = ('label',) if mixer else ('label', 'name')
        optional = ['name', 'value', 'function', 'index-offset', 'show-as', 'advanced']
        optional.append('identifier' if mixer else 'show-if')
        functions = set()
        for n, item in enumerate(self.array(items, where)):
            at = f'{where}[{n}]'
            if not self.object(item, at, required, optional):
                continue
            self.optional(item, 'label', self.string, at)
            self.optional(item, 'name', self.string, at)
            self.optional(item, 'identifier', self.string, at)
            self.optional(item, 'index-offset', self.integer, at)
            self.optional(item, 'advanced', self.boolean, at)
            self.optional(item, 'show-if', self.condition, at)
            if 'value' in item:
                for k, v in enumerate(self.array(item['value'], f'{at}.value')):
                    self.number(v, f'{at}.value[{k}]')
            if 'show-as' in item and item['show-as'] not in ('bitset', 'true-if-positive'):
                self.fault(at, f'show-as {item["show-as"]!r}')
            if 'function' in item:
                if item['function'] not in ITEM_FUNCTIONS:
                    self.fault(at, f'function {item["function"]!r}')
                elif item['function'] in functions:
                    self.fault(at, f'function {item["function"]!r} given twice')
                functions.add(item['function'])

    def group_parameters(self, params, where, function):
        for n, p in enumerate(self.array(params, where)):
            at = f'{where}[{n}]'
            required = ('name', 'label') if function == 'enable' else ('name',)
            if not self.object(p, at, required, ('label', 'function')):
                continue
            if not isinstance(p.get('name'), str) or not GROUP_PARAMETER_NAME.match(p['name']):
                self.fault(at, f'parameter name {p.get("name")!r}')
            self.optional(p, 'label', self.string, at)
            if 'function' in p and p['function'] != function:
                self.fault(at, f'function {p["function"]!r} (only {function!r})')

    def subgroup(self, sub, where, several):
        optional = ('label', 'parameters', 'supported-actions')
        if not self.object(sub, where, ('per-channel-parameters', 'channels'), optional):
            return
        if several and 'label' not in sub:
            self.fault(where, 'one of several subgroups without a label')
        self.optional(sub, 'label', self.string, where)
        if 'parameters' in sub:
            self.group_parameters(sub['parameters'], f'{where}.parameters', 'primary')
        self.item_parameters(sub.get('per-channel-parameters', []), f'{where}.per-channel-parameters', mixer=False)
        for n, channel in enumerate(self.array(sub.get('channels', []), f'{where}.channels')):
            at = f'{where}.channels[{n}]'
            if self.object(channel, at, ('label', 'param-index')):
                self.optional(channel, 'label', self.string, at)
                self.optional(channel, 'param-index', self.integer, at)
        if 'supported-actions' in sub and self.object(sub['supported-actions'], f'{where}.supported-actions',
                                                      optional=ACTIONS):
            for action, spec in sub['supported-actions'].items():
                at = f'{where}.supported-actions.{action}'
                if self.object(spec, at, optional=('supported-if', 'actuator-types')):
                    self.optional(spec, 'supported-if', self.condition, at)
                    for k, t in enumerate(self.array(spec.get('actuator-types', []), f'{at}.actuator-types')):
                        self.string(t, f'{at}.actuator-types[{k}]')

    def outputs(self, groups, where):
        for n, group in enumerate(self.array(groups, where)):
            at = f'{where}[{n}]'
            if not self.object(group, at, ('label', 'subgroups'), ('parameters', 'show-subgroups-if')):
                continue
            self.optional(group, 'label', self.string, at)
            self.optional(group, 'show-subgroups-if', self.condition, at)
            if 'parameters' in group:
                self.group_parameters(group['parameters'], f'{at}.parameters', 'enable')
            subgroups = self.array(group.get('subgroups', []), f'{at}.subgroups')
            for k, sub in enumerate(subgroups):
                self.subgroup(sub, f'{at}.subgroups[{k}]', len(subgroups) > 1)

    def functions(self, functions, where):
        if not self.mapping(functions, where):
            return
        if functions.get('0', {}).get('label') != 'Disabled':
            self.fault(where, 'function "0" is not Disabled')
        for key, entry in functions.items():
            at = f'{where}.{key}'
            if not re.fullmatch(r'0|[1-9][0-9]*', key):
                self.fault(at, 'key is not a decimal number')
            if not self.object(entry, at, ('label',), ('exclude-from-actuator-testing', 'note')):
                continue
            self.optional(entry, 'label', self.string, at)
            self.optional(entry, 'exclude-from-actuator-testing', self.boolean, at)
            if 'note' in entry and self.object(entry['note'], f'{at}.note', ('condition', 'text')):
                self.optional(entry['note'], 'condition', self.condition, f'{at}.note')
                self.optional(entry['note'], 'text', self.string, f'{at}.note')

    def values(self, values, where):
        if not self.object(values, where, ('min', 'max'), ('default', 'default-is-nan', 'reversible')):
            return
        for key in ('min', 'max', 'default'):
            self.optional(values, key, self.number, where, -1, 1)
        for key in ('default-is-nan', 'reversible'):
            self.optional(values, key, self.boolean, where)

    def mixer(self, mixer, where):
        if not self.object(mixer, where, ('actuator-types', 'config'), ('rules',)):
            return
        types = mixer.get('actuator-types', {})
        at = f'{where}.actuator-types'
        if self.mapping(types, at):
            if 'DEFAULT' not in types:
                self.fault(at, '"DEFAULT" missing')
            for name, spec in types.items():
                tat = f'{at}.{name}'
                if name == 'DEFAULT':
                    if self.object(spec, tat, ('values',)) and 'values' in spec:
                        self.values(spec['values'], f'{tat}.values')
                    continue
                if not self.object(spec, tat, ('values', 'function-min', 'function-max'),
                                   ('label-index-offset', 'per-item-parameters')):
                    continue
                if 'values' in spec:
                    self.values(spec['values'], f'{tat}.values')
                for key in ('function-min', 'function-max', 'label-index-offset'):
                    self.optional(spec, key, self.integer, tat)
                if 'per-item-parameters' in spec:
                    self.item_parameters(spec['per-item-parameters'], f'{tat}.per-item-parameters', mixer=True)
        known_types = set(types) if isinstance(types, dict) else set()
        for n, geometry in enumerate(self.array(mixer.get('config', []), f'{where}.config')):
            gat = f'{where}.config[{n}]'
            if not self.object(geometry, gat, ('actuators',), ('option', 'type', 'title', 'help-url')):
                continue
            self.optional(geometry, 'option', self.condition, gat)
            self.optional(geometry, 'title', self.string, gat)
            self.optional(geometry, 'help-url', self.string, gat)
            if 'type' in geometry and geometry['type'] != 'multirotor':
                self.fault(gat, f'type {geometry["type"]!r}')
            for k, act in enumerate(self.array(geometry.get('actuators', []), f'{gat}.actuators')):
                self.actuator(act, f'{gat}.actuators[{k}]', known_types)
        for n, rule in enumerate(self.array(mixer.get('rules', []), f'{where}.rules')):
            rat = f'{where}.rules[{n}]'
            if not self.object(rule, rat, ('select-identifier', 'apply-identifiers', 'items')):
                continue
            self.string(rule['select-identifier'], f'{rat}.select-identifier')
            for k, ident in enumerate(self.array(rule['apply-identifiers'], f'{rat}.apply-identifiers')):
                self.string(ident, f'{rat}.apply-identifiers[{k}]')
            if self.mapping(rule['items'], f'{rat}.items'):
                for value, entries in rule['items'].items():
                    if not re.fullmatch(r'-?[0-9]+', value):
                        self.fault(f'{rat}.items', f'key {value!r} is not a decimal number')
                    for k, entry in enumerate(self.array(entries, f'{rat}.items.{value}')):
                        eat = f'{rat}.items.{value}[{k}]'
                        if self.object(entry, eat, optional=('min', 'max', 'default', 'hidden', 'disabled')):
                            for key in ('min', 'max', 'default'):
                                self.optional(entry, key, self.number, eat)
                            for key in ('hidden', 'disabled'):
                                self.optional(entry, key, self.boolean, eat)

    def actuator(self, act, where, known_types):
        optional = ('group-label', 'count', 'actuator-type', 'item-label-prefix', 'required', 'parameters')
        if not self.object(act, where, ('per-item-parameters',), optional):
            return
        self.optional(act, 'group-label', self.string, where)
        self.optional(act, 'required', self.boolean, where)
        if 'count' in act:
            count = act['count']
            if isinstance(count, str):
                if not GROUP_PARAMETER_NAME.match(count):
                    self.fault(where, f'count parameter {count!r}')
            else:
                self.integer(count, f'{where}.count', 0)
        if 'actuator-type' in act and act['actuator-type'] not in known_types:
            self.fault(where, f'actuator-type {act["actuator-type"]!r} is not among the actuator types')
        if 'item-label-prefix' in act:
            prefix = act['item-label-prefix']
            if isinstance(prefix, list):
                for k, p in enumerate(prefix):
                    self.string(p, f'{where}.item-label-prefix[{k}]')
                if isinstance(act.get('count'), int) and len(prefix) != act['count']:
                    self.fault(where, f'{len(prefix)} item labels for a count of {act["count"]}')
            else:
                self.string(prefix, f'{where}.item-label-prefix')
        for k, p in enumerate(self.array(act.get('parameters', []), f'{where}.parameters')):
            pat = f'{where}.parameters[{k}]'
            if self.object(p, pat, optional=('label', 'name', 'advanced')):
                self.optional(p, 'label', self.string, pat)
                self.optional(p, 'name', self.string, pat)
                self.optional(p, 'advanced', self.boolean, pat)
        self.item_parameters(act['per-item-parameters'], f'{where}.per-item-parameters', mixer=True)


def shape_errors(doc):
    c = _Checker()
    optional = ('show-ui-if', 'translation')
    if not c.object(doc, '$', ('version', 'outputs_v1', 'functions_v1', 'mixer_v1'), optional):
        return c.errors
    c.optional(doc, 'version', c.integer, '$', 2)
    c.optional(doc, 'show-ui-if', c.condition, '$')
    if 'translation' in doc and not isinstance(doc['translation'], dict):
        c.fault('$.translation', 'not an object')
    if 'outputs_v1' in doc:
        c.outputs(doc['outputs_v1'], '$.outputs_v1')
    if 'functions_v1' in doc:
        c.functions(doc['functions_v1'], '$.functions_v1')
    if 'mixer_v1' in doc:
        c.mixer(doc['mixer_v1'], '$.mixer_v1')
    return c.errors
