"""Model of the DroneCAN data type definitions kept in src/lib/uavcan/types.

One file per data type: <namespace as folders>/<ShortName>.dtype. Format:

    message [<default id>]          first line; a type used only inside others has no id
    service <default id>            or a service, whose fields follow `request` and `response`

    request / response              (services) starts the fields of that half
    union                           the fields that follow (in this half) form a union
    [truncated] <type> <name>       a field; the cast mode is saturated unless written
    void<N>                         padding
    const <type> <NAME> = <value>   a constant: integer (decimal or 0x), real, or 'c'
    # ...                           a comment line; blank lines are ignored

Types: bool, uint<N>, int<N> (N 2..64, bool is 1 bit), float16/32/64, void<N> (1..64), a nested
type by its full name, and arrays of any of these: T[N] (static) or T[<=N] (dynamic, N >= 1).

Everything the wire needs is derived here: the normalized definition, the DSDL signature
(CRC-64-WE of that text), the data type signature (which takes in the nested types' signatures),
bit lengths and the tail array optimisation. Standard library only.
"""

import os
import re

MASK64 = 0xFFFFFFFFFFFFFFFF


class Crc64We:
    """CRC-64-WE: polynomial 0x42F0E1EBA9EA3693, init and output XOR all ones, not reflected."""

    POLY = 0x42F0E1EBA9EA3693

    def __init__(self, extend_from=None):
        # Continuing a finished CRC value: undo its output XOR to get the register back.
        self._crc = MASK64 if extend_from is None else (extend_from & MASK64) ^ MASK64

    def add(self, data):
        crc = self._crc
        for byte in data:
            crc ^= byte << 56
            for _ in range(8):
                crc = ((crc << 1) ^ self.POLY) & MASK64 if crc & (1 << 63) else (crc << 1) & MASK64
        self._crc = crc
        return self

    def value(self):
        return self._crc ^ MASK64


def u64_le(value):
    return bytes((value >> (8 * i)) & 0xFF for i in range(8))


class DefinitionError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Types


class Primitive:
    def __init__(self, kind, bits, cast):
        self.kind = kind  # 'bool', 'uint', 'int', 'float'
        self.bits = bits
        self.cast = cast  # 'saturated' or 'truncated'

    def normalized(self):
        name = 'bool' if self.kind == 'bool' else '%s%d' % (self.kind, self.bits)
        return '%s %s' % (self.cast, name)

    def min_bits(self):
        return self.bits

    def max_bits(self):
        return self.bits


class Void:
    def __init__(self, bits):
        self.bits = bits

    def normalized(self):
        return 'void%d' % self.bits

    def min_bits(self):
        return self.bits

    def max_bits(self):
        return self.bits


class Compound:
    def __init__(self, full_name):
        self.full_name = full_name
        self.type = None  # the DataType, bound once every file is read

    def normalized(self):
        return self.full_name

    def min_bits(self):
        return self.type.min_bits()

    def max_bits(self):
        return self.type.max_bits()


class Array:
    def __init__(self, element, mode, capacity):
        self.element = element
        self.mode = mode  # 'static' or 'dynamic'
        self.capacity = capacity

    def normalized(self):
        return '%s[%s%d]' % (self.element.normalized(), '<=' if self.mode == 'dynamic' else '', self.capacity)

    def length_prefix_bits(self):
        return self.capacity.bit_length() if self.mode == 'dynamic' else 0

    def min_bits(self):
        # The published minimum assumes empty dynamic arrays without their length prefixes.
        return self.capacity * self.element.min_bits() if self.mode == 'static' else 0

    def max_bits(self):
        return self.length_prefix_bits() + self.capacity * self.element.max_bits()

    def tail_optimizable(self):
        return self.mode == 'dynamic' and self.element.min_bits() >= 8


class Field:
    def __init__(self, name, type_):
        self.name = name  # None for padding
        self.type = type_


class Constant:
    def __init__(self, name, type_, value):
        self.name = name
        self.type = type_
        self.value = value


class Section:
    """The fields of a message, or of one half of a service."""

    def __init__(self):
        self.union = False
        self.fields = []
        self.constants = []

    def union_tag_bits(self):
        return max(1, (len(self.fields) - 1).bit_length()) if self.union else 0

    def min_bits(self):
        if self.union:
            return self.union_tag_bits() + min(f.type.min_bits() for f in self.fields)
        return sum(f.type.min_bits() for f in self.fields)

    def max_bits(self):
        if self.union:
            return self.union_tag_bits() + max(f.type.max_bits() for f in self.fields)
        return sum(f.type.max_bits() for f in self.fields)

    def tail_array_paths(self):
        """Paths of the dynamic arrays that lose their length prefix at the top level."""
        if not self.fields:
            return []
        members = self.fields if self.union else [self.fields[-1]]
        paths = []
        for f in members:
            for p in _tail_paths_of(f.type):
                paths.append([f.name] + p)
        return paths


def _tail_paths_of(t):
    if isinstance(t, Array):
        if t.tail_optimizable():
            return [[]]
        if t.mode == 'static' and isinstance(t.element, Compound):
            return [['[last]'] + p for p in _tail_paths_of(t.element)]
        return []
    if isinstance(t, Compound):
        return t.type.sections[0].tail_array_paths()
    return []


class DataType:
    def __init__(self, full_name, kind, default_id, source):
        self.full_name = full_name
        self.kind = kind  # 'message' or 'service'
        self.default_id = default_id
        self.source = source
        self.sections = []  # [message] or [request, response]
        self._signature = None

    @property
    def namespace(self):
        return self.full_name.rsplit('.', 1)[0]

    @property
    def short_name(self):
        return self.full_name.rsplit('.', 1)[1]

    def fields(self):
        return [f for s in self.sections for f in s.fields]

    def nested_types(self):
        out = []
        for f in self.fields():
            t = f.type.element if isinstance(f.type, Array) else f.type
            if isinstance(t, Compound) and t.type not in out:
                out.append(t.type)
        return out

    def normalized_definition(self):
        lines = [self.full_name]
        for i, s in enumerate(self.sections):
            if i == 1:
                lines.append('---')
            if s.union:
                lines.append('@union')
            for f in s.fields:
                lines.append(f.type.normalized() if f.name is None else '%s %s' % (f.type.normalized(), f.name))
        return '\n'.join(lines)

    def dsdl_signature(self):
        return Crc64We().add(self.normalized_definition().encode('ascii')).value()

    def data_type_signature(self):
        if self._signature is None:
            crc = Crc64We(self.dsdl_signature())
            for f in self.fields():
                t = f.type.element if isinstance(f.type, Array) else f.type
                if isinstance(t, Compound):
                    current = crc.value()
                    crc.add(u64_le(t.type.data_type_signature()))
                    crc.add(u64_le(current))
            self._signature = crc.value()
        return self._signature

    # A message's lengths; for services see the sections.
    def min_bits(self):
        return self.sections[0].min_bits()

    def max_bits(self):
        return self.sections[0].max_bits()


# ---------------------------------------------------------------------------------------------
# Parsing

_PRIMITIVE = re.compile(r'^(bool|uint(\d+)|int(\d+)|float(\d+)|void(\d+))$')
_ARRAY = re.compile(r'^(.+)\[(<=)?(\d+)\]$')
_NAME = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
_FULL_NAME = re.compile(r'^[a-z_][a-z0-9_]*(\.[a-z_][a-z0-9_]*)*\.[A-Z][A-Za-z0-9_]*$')


def _parse_type(text, cast, where):
    m = _ARRAY.match(text)
    if m:
        element = _parse_type(m.group(1), cast, where)
        if isinstance(element, (Array, Void)):
            raise DefinitionError('%s: arrays of %s are not allowed' % (where, m.group(1)))
        capacity = int(m.group(3))
        if capacity < 1:
            raise DefinitionError('%s: array capacity must be at least 1' % where)
        return Array(element, 'dynamic' if m.group(2) else 'static', capacity)
    m = _PRIMITIVE.match(text)
    if m:
        if m.group(1) == 'bool':
            return Primitive('bool', 1, cast)
        if m.group(2):
            bits, kind, low = int(m.group(2)), 'uint', 2
        elif m.group(3):
            bits, kind, low = int(m.group(3)), 'int', 2
        elif m.group(4):
            bits, kind, low = int(m.group(4)), 'float', 16
            if bits not in (16, 32, 64):
                raise DefinitionError('%s: float%d does not exist' % (where, bits))
        else:
            bits = int(m.group(5))
            if not 1 <= bits <= 64:
                raise DefinitionError('%s: void%d out of range 1..64' % (where, bits))
            return Void(bits)
        if not low <= bits <= 64:
            raise DefinitionError('%s: %s%d out of range %d..64' % (where, kind, bits, low))
        return Primitive(kind, bits, cast)
    if _FULL_NAME.match(text):
        if cast == 'truncated':
            raise DefinitionError('%s: a nested type has no cast mode' % where)
        return Compound(text)
    raise DefinitionError('%s: unknown type "%s"' % (where, text))


def _parse_value(text, type_, where):
    try:
        if len(text) == 3 and text[0] == text[2] == "'":
            value = ord(text[1])
        elif type_.kind == 'float':
            value = float(text)
        else:
            value = int(text, 0)
    except ValueError:
        raise DefinitionError('%s: bad value "%s"' % (where, text))
    if type_.kind in ('uint', 'int', 'bool'):
        low = -(1 << (type_.bits - 1)) if type_.kind == 'int' else 0
        high = (1 << (type_.bits - 1)) - 1 if type_.kind == 'int' else (1 << type_.bits) - 1
        if not low <= value <= high:
            raise DefinitionError('%s: %s does not fit %s' % (where, text, type_.normalized()))
    return value


def parse_text(full_name, text, source='<text>'):
    if not _FULL_NAME.match(full_name):
        raise DefinitionError('%s: "%s" is not a valid full type name' % (source, full_name))
    dtype = None
    section = None
    for number, raw in enumerate(text.splitlines(), 1):
        where = '%s:%d' % (source, number)
        line = raw.strip()
        if not line or line.startswith('#'):
            continue
        words = line.split()
        if dtype is None:
            if words[0] not in ('message', 'service') or len(words) > 2:
                raise DefinitionError('%s: expected "message [id]" or "service id"' % where)
            default_id = int(words[1], 0) if len(words) == 2 else None
            limit = 65535 if words[0] == 'message' else 255
            if default_id is not None and not 0 <= default_id <= limit:
                raise DefinitionError('%s: id %d out of range 0..%d' % (where, default_id, limit))
            if words[0] == 'service' and default_id is None:
                raise DefinitionError('%s: a service needs an id' % where)
            dtype = DataType(full_name, words[0], default_id, source)
            if dtype.kind == 'message':
                section = Section()
                dtype.sections.append(section)
            continue
        if words == ['request'] or words == ['response']:
            expected = 'request' if not dtype.sections else 'response'
            if dtype.kind != 'service' or words[0] != expected:
                raise DefinitionError('%s: unexpected "%s"' % (where, words[0]))
            section = Section()
            dtype.sections.append(section)
            continue
        if section is None:
            raise DefinitionError('%s: fields of a service follow "request" or "response"' % where)
        if words == ['union']:
            if section.fields or section.union:
                raise DefinitionError('%s: "union" must come before the fields' % where)
            section.union = True
            continue
        if words[0] == 'const':
            m = re.match(r"^const\s+(truncated\s+)?(\S+)\s+(\S+)\s*=\s*(.+)$", line)
            if not m:
                raise DefinitionError('%s: expected "const <type> <NAME> = <value>"' % where)
            type_ = _parse_type(m.group(2), 'truncated' if m.group(1) else 'saturated', where)
            if not isinstance(type_, Primitive):
                raise DefinitionError('%s: a constant must have a primitive type' % where)
            if not _NAME.match(m.group(3)):
                raise DefinitionError('%s: bad constant name "%s"' % (where, m.group(3)))
            section.constants.append(Constant(m.group(3), type_, _parse_value(m.group(4).strip(), type_, where)))
            continue
        cast = 'saturated'
        if words[0] in ('saturated', 'truncated'):
            cast = words.pop(0)
        if len(words) == 1 and re.match(r'^void\d+$', words[0]):
            section.fields.append(Field(None, _parse_type(words[0], cast, where)))
            continue
        if len(words) != 2:
            raise DefinitionError('%s: expected "<type> <name>"' % where)
        type_ = _parse_type(words[0], cast, where)
        if isinstance(type_, Void):
            raise DefinitionError('%s: padding has no name' % where)
        if not _NAME.match(words[1]):
            raise DefinitionError('%s: bad field name "%s"' % (where, words[1]))
        section.fields.append(Field(words[1], type_))
    if dtype is None:
        raise DefinitionError('%s: empty definition' % source)
    if dtype.kind == 'service' and len(dtype.sections) != 2:
        raise DefinitionError('%s: a service needs a request and a response' % source)
    for s in dtype.sections:
        names = [f.name for f in s.fields if f.name] + [c.name for c in s.constants]
        for n in names:
            if names.count(n) > 1:
                raise DefinitionError('%s: "%s" is defined twice' % (source, n))
        if s.union:
            if len(s.fields) < 2:
                raise DefinitionError('%s: a union needs at least two fields' % source)
            if any(f.name is None for f in s.fields):
                raise DefinitionError('%s: a union cannot hold padding' % source)
    return dtype


def full_name_of(root, path):
    rel = os.path.relpath(path, root)
    if not rel.endswith('.dtype'):
        raise DefinitionError('%s: definition files end in .dtype' % path)
    return '.'.join(rel[:-len('.dtype')].split(os.sep))


def load(root, paths):
    """Reads every definition and binds the nested types; returns {full name: DataType}."""
    types = {}
    for path in paths:
        name = full_name_of(root, path)
        with open(path, encoding='ascii') as f:
            types[name] = parse_text(name, f.read(), path)
    bind(types)
    return types


def bind(types):
    for t in types.values():
        for f in t.fields():
            inner = f.type.element if isinstance(f.type, Array) else f.type
            if isinstance(inner, Compound):
                if inner.full_name not in types:
                    raise DefinitionError('%s: unknown type %s' % (t.source, inner.full_name))
                inner.type = types[inner.full_name]
                if inner.type.kind != 'message':
                    raise DefinitionError('%s: a service cannot be nested' % t.source)
    # Nesting must not loop back to itself.
    state = {}

    def visit(t):
        if state.get(t.full_name) == 1:
            raise DefinitionError('%s: %s contains itself' % (t.source, t.full_name))
        if state.get(t.full_name) == 2:
            return
        state[t.full_name] = 1
        for n in t.nested_types():
            visit(n)
        state[t.full_name] = 2

    for t in types.values():
        visit(t)
    ids = {}
    for t in types.values():
        if t.default_id is not None:
            key = (t.kind, t.default_id)
            if key in ids:
                raise DefinitionError('%s: %s id %d is also used by %s' % (t.source, t.kind, t.default_id, ids[key]))
            ids[key] = t.full_name


def find_definitions(root):
    out = []
    for folder, _, files in os.walk(root):
        out += [os.path.join(folder, f) for f in files if f.endswith('.dtype')]
    return sorted(out)
