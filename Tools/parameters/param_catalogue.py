"""Reads the parameter definition files (parameters.txt) and checks them.

The format is described at the top of generate_parameters.py.
"""

import math
import re
import struct

NAME_MAX = 16
NAME_PATTERN = re.compile(r'^[A-Z][A-Z0-9_]*$')
TYPES = ('int32', 'float', 'bool')
TABLE_TYPE = {'int32': 1, 'bool': 1, 'float': 2}  # 1 = INT32, 2 = FLOAT in the compiled table
DEFAULT_GROUP = 'Miscellaneous'
INT32_MIN = -2**31
INT32_MAX = 2**31 - 1
SINGLE_ATTRIBUTES = ('range', 'unit', 'decimal', 'increment', 'reboot', 'volatile')


class CatalogueError(Exception):
    pass


class Parameter:
    def __init__(self, name, type_name, default, short, group, where):
        self.name = name
        self.type_name = type_name
        self.default = default
        self.short = short
        self.group = group
        self.where = where
        self.long_lines = []
        self.unit = None
        self.min = None
        self.max = None
        self.decimal = None
        self.increment = None
        self.reboot = False
        self.volatile = False
        self.values = []  # (value, text) in written order
        self.bits = []    # (bit, text) in written order
        self.seen = set()

    @property
    def table_type(self):
        return TABLE_TYPE[self.type_name]

    @property
    def is_float(self):
        return self.type_name == 'float'

    @property
    def long(self):
        """Long description: lines joined with a blank, empty lines start a new paragraph."""
        paragraphs = [[]]
        for line in self.long_lines:
            if line:
                paragraphs[-1].append(line)
            elif paragraphs[-1]:
                paragraphs.append([])
        return '\n\n'.join(' '.join(p) for p in paragraphs if p)

    @property
    def values_only(self):
        """The listed values are the only ones the parameter takes (no range is given)."""
        return bool(self.values) and self.min is None and self.max is None

    @property
    def default_bits(self):
        """The default as the 32 bits of the table entry, as a signed int32."""
        return value_bits(self.default, self.is_float)


def value_bits(value, is_float):
    """A value of the parameter's type as the 32 bits of a table entry, as a signed int32."""
    if is_float:
        return struct.unpack('<i', struct.pack('<f', value))[0]
    return value


def _error(where, message):
    raise CatalogueError(f'{where}: {message}')


def _parse_number(text, type_name, where, what):
    try:
        if type_name == 'float':
            value = float(text)
            if not math.isfinite(value):
                raise ValueError
            # Must survive the narrowing to a 32-bit float.
            struct.pack('<f', value)
            return value
        value = int(text, 0)
    except (ValueError, OverflowError):
        _error(where, f'{what} "{text}" is not a valid {type_name} value')
    if not INT32_MIN <= value <= INT32_MAX:
        _error(where, f'{what} {text} does not fit in 32 bits')
    return value


def _parse_header(line, group, where):
    parts = line.split(None, 3)
    if len(parts) < 4:
        _error(where, 'a parameter line needs NAME TYPE DEFAULT and a short description')
    name, type_name, default_text, short = parts
    if not NAME_PATTERN.match(name):
        _error(where, f'invalid parameter name "{name}" (upper-case letters, digits and _)')
    if len(name) > NAME_MAX:
        _error(where, f'parameter name {name} is longer than {NAME_MAX} characters')
    if type_name not in TYPES:
        _error(where, f'unknown type "{type_name}" (one of {", ".join(TYPES)})')
    default = _parse_number(default_text, type_name, where, 'default')
    if type_name == 'bool' and default not in (0, 1):
        _error(where, f'default of a bool must be 0 or 1, not {default_text}')
    return Parameter(name, type_name, default, short.strip(), group, where)


def _split_first(text):
    """Splits off the first blank-separated word: (word, rest without surrounding blanks)."""
    parts = text.split(None, 1)
    if not parts:
        return '', ''
    return parts[0], parts[1].strip() if len(parts) > 1 else ''


def _parse_attribute(param, line, where):
    key, rest = _split_first(line)
    if key in SINGLE_ATTRIBUTES:
        if key in param.seen:
            _error(where, f'{param.name}: "{key}" given twice')
        param.seen.add(key)
    value_type = 'float' if param.is_float else 'int32'

    if key == 'range':
        bounds = rest.split()
        if len(bounds) != 2:
            _error(where, f'{param.name}: range needs MIN and MAX ("-" for an open side)')
        lo, hi = (None if b == '-' else _parse_number(b, value_type, where, 'range') for b in bounds)
        if lo is not None and hi is not None and lo > hi:
            _error(where, f'{param.name}: range minimum {lo} is above the maximum {hi}')
        param.min, param.max = lo, hi
    elif key == 'unit':
        if not rest:
            _error(where, f'{param.name}: unit needs a text')
        param.unit = rest
    elif key == 'decimal':
        if not param.is_float:
            _error(where, f'{param.name}: decimal places are for float parameters')
        if not rest.isdigit() or int(rest) > 10:
            _error(where, f'{param.name}: decimal needs a count of 0 to 10')
        param.decimal = int(rest)
    elif key == 'increment':
        step = _parse_number(rest, 'float', where, 'increment')
        if step <= 0:
            _error(where, f'{param.name}: increment must be positive')
        param.increment = step if param.is_float else (int(step) if step == int(step) else step)
    elif key in ('reboot', 'volatile'):
        if rest:
            _error(where, f'{param.name}: "{key}" takes no text')
        setattr(param, key, True)
    elif key == 'value':
        value_text, text = _split_first(rest)
        if not text:
            _error(where, f'{param.name}: value needs a number and its meaning')
        value = _parse_number(value_text, value_type, where, 'value')
        if any(v == value for v, _ in param.values):
            _error(where, f'{param.name}: value {value_text} described twice')
        param.values.append((value, text))
    elif key == 'bit':
        if param.type_name != 'int32':
            _error(where, f'{param.name}: bits are for int32 parameters')
        bit_text, text = _split_first(rest)
        if not bit_text.isdigit() or int(bit_text) > 31 or not text:
            _error(where, f'{param.name}: bit needs a position 0 to 31 and its meaning')
        bit = int(bit_text)
        if any(b == bit for b, _ in param.bits):
            _error(where, f'{param.name}: bit {bit} described twice')
        param.bits.append((bit, text))
    elif key == 'long':
        param.long_lines.append(rest)
    else:
        _error(where, f'{param.name}: unknown attribute "{key}"')


def _finish(param):
    if param.type_name == 'bool':
        if param.min is None and param.max is None:
            param.min, param.max = 0, 1
        if not param.values:
            param.values = [(0, 'Disabled'), (1, 'Enabled')]

    # A bit mask is bounded by its range. Without one it reaches up to all its bits together; with
    # one, that range must admit them all together, or a setting the description offers is refused.
    # (A mask using bit 31 is negative as an int32: its range is the definition's alone.)
    all_bits = sum(1 << bit for bit, _ in param.bits)
    if param.bits and all_bits <= INT32_MAX:
        if param.min is None and param.max is None:
            param.min, param.max = 0, all_bits
        elif param.max is not None and param.max < all_bits:
            _error(param.where, f'{param.name}: range maximum {param.max} is below {all_bits}, all its bits together')

    def inside(value):
        return ((param.min is None or value >= param.min) and
                (param.max is None or value <= param.max))

    if not inside(param.default):
        _error(param.where, f'{param.name}: default {param.default} is outside its range')
    for value, _ in param.values:
        if not inside(value):
            _error(param.where, f'{param.name}: described value {value} is outside its range')
    # Listed values without a range are the only ones it takes: its default must be one of them.
    if param.values_only and not any(value == param.default for value, _ in param.values):
        _error(param.where, f'{param.name}: default {param.default} is not one of its listed values')
    del param.seen
    return param


def parse_definitions(path, text):
    """Returns the parameters of one definition file in written order."""
    params = []
    group = DEFAULT_GROUP
    current = None
    for number, raw in enumerate(text.splitlines(), start=1):
        where = f'{path}:{number}'
        line = raw.rstrip()
        stripped = line.strip()
        if not stripped or stripped.startswith('#'):
            continue
        if line[0] in ' \t':
            if current is None:
                _error(where, 'indented attribute line without a parameter above it')
            _parse_attribute(current, stripped, where)
            continue
        if current is not None:
            params.append(_finish(current))
            current = None
        if line.startswith('group ') or line.startswith('group\t'):
            group = line[len('group'):].strip()
            continue
        if line == 'group':
            _error(where, 'group needs a name')
        current = _parse_header(line, group, where)
    if current is not None:
        params.append(_finish(current))
    return params


def build_catalogue(parameter_lists):
    """Merges the parameters of all files; returns them sorted by name (strcmp order)."""
    by_name = {}
    for params in parameter_lists:
        for param in params:
            if param.name in by_name:
                raise CatalogueError(f'{param.where}: {param.name} is already defined at '
                                     f'{by_name[param.name].where}')
            by_name[param.name] = param
    if not by_name:
        raise CatalogueError('no parameter definitions found')
    if len(by_name) > 0xffff:
        raise CatalogueError('more parameters than 16-bit handles can address')
    # Names are ASCII, so sorting by code point is strcmp's byte order.
    return [by_name[name] for name in sorted(by_name, key=lambda n: n.encode('ascii'))]
