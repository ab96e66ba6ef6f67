"""Reader of the MAVLink dialect definitions (src/lib/mavlink/definitions/*.mavdef) and the wire
layout computed from them.

File format, one statement per line, '#' starts a comment, a block's lines are indented:

    dialect <name> [version <n>]
    include <dialect>                 (a dialect whose messages and enumerations this one uses)

    enum <NAME> [bitmask]
        <ENTRY_NAME> = <value>

    message <id> <NAME> crc <crc_extra> length <min>[..<max>]
        <type>[[<count>]] <field_name> [protocol_version]
        extensions                    (the fields below it are extension fields)

Types are the protocol's: char, int8_t .. uint64_t, float, double. A field marked protocol_version
always carries the dialect's protocol version on the wire.

The layout is computed from the fields, never taken from the file: the wire order (non-extension
fields by element size, largest first, stable for equal sizes; then the extension fields as
declared), every field's offset, the minimum length (non-extension fields) and the maximum length
(all fields), the offsets of target_system and target_component, and the crc_extra byte (the X.25
checksum over the message name and the non-extension fields in wire order). The crc and lengths
that the file records must agree with the computed ones, or the definitions are refused, naming
the message.
"""

import re

TYPE_SIZES = {
    'char': 1, 'int8_t': 1, 'uint8_t': 1,
    'int16_t': 2, 'uint16_t': 2,
    'int32_t': 4, 'uint32_t': 4, 'float': 4,
    'int64_t': 8, 'uint64_t': 8, 'double': 8,
}

MAX_PAYLOAD_LEN = 255
MAX_MESSAGE_ID = (1 << 24) - 1


class DefinitionError(Exception):
    """A definition file that cannot be used; the text names the file, line or message."""


class Field:
    def __init__(self, name, type_name, count, extension, protocol_version=False):
        self.name = name
        self.type_name = type_name
        self.count = count  # 0 for a scalar
        self.extension = extension
        self.protocol_version = protocol_version
        self.offset = None  # wire offset, set by layout()

    @property
    def element_size(self):
        return TYPE_SIZES[self.type_name]

    @property
    def size(self):
        return self.element_size * max(self.count, 1)


class Message:
    def __init__(self, msg_id, name, crc_extra, min_len, max_len, dialect, where):
        self.id = msg_id
        self.name = name
        self.recorded_crc_extra = crc_extra
        self.recorded_min_len = min_len
        self.recorded_max_len = max_len
        self.dialect = dialect
        self.where = where
        self.fields = []  # declaration order
        # Computed by layout():
        self.wire_fields = []
        self.crc_extra = None
        self.min_len = None
        self.max_len = None
        self.target_system_ofs = None
        self.target_component_ofs = None


class Enum:
    def __init__(self, name, bitmask, dialect):
        self.name = name
        self.bitmask = bitmask
        self.dialect = dialect
        self.entries = []  # (name, value)


class Dialect:
    def __init__(self, name, version, path):
        self.name = name
        self.version = version
        self.path = path
        self.includes = []
        self.enums = []
        self.messages = []


_IDENT = r'[A-Za-z_][A-Za-z0-9_]*'
_DIALECT_RE = re.compile(rf'^dialect\s+({_IDENT})(?:\s+version\s+(\d+))?$')
_INCLUDE_RE = re.compile(rf'^include\s+({_IDENT})$')
_ENUM_RE = re.compile(rf'^enum\s+({_IDENT})(\s+bitmask)?$')
_ENTRY_RE = re.compile(rf'^({_IDENT})\s*=\s*(\d+)$')
_MESSAGE_RE = re.compile(rf'^message\s+(\d+)\s+({_IDENT})\s+crc\s+(\d+)\s+length\s+(\d+)(?:\.\.(\d+))?$')
_FIELD_RE = re.compile(rf'^({_IDENT})(?:\[(\d+)\])?\s+({_IDENT})(\s+protocol_version)?$')


def parse_dialect(path, text):
    """Parses one definition file; checks its syntax, not the layout."""
    dialect = None
    block = None  # the Enum or Message whose indented lines follow
    in_extensions = False

    for number, raw in enumerate(text.splitlines(), 1):
        where = f'{path}:{number}'
        line = raw.split('#', 1)[0].rstrip()
        if not line.strip():
            continue
        indented = line[0] in ' \t'
        line = line.strip()

        if dialect is None:
            m = _DIALECT_RE.match(line)
            if not m or indented:
                raise DefinitionError(f'{where}: expected "dialect <name> [version <n>]" first')
            dialect = Dialect(m.group(1), int(m.group(2)) if m.group(2) else None, path)
            continue

        if indented:
            if isinstance(block, Enum):
                m = _ENTRY_RE.match(line)
                if not m:
                    raise DefinitionError(f'{where}: expected "<NAME> = <value>" in enum {block.name}')
                block.entries.append((m.group(1), int(m.group(2))))
            elif isinstance(block, Message):
                if line == 'extensions':
                    if in_extensions:
                        raise DefinitionError(f'{where}: message {block.name}: "extensions" given twice')
                    in_extensions = True
                    continue
                m = _FIELD_RE.match(line)
                if not m:
                    raise DefinitionError(f'{where}: message {block.name}: expected "<type>[[<count>]] <name>"')
                type_name, count, name, version_mark = m.groups()
                if type_name not in TYPE_SIZES:
                    raise DefinitionError(f'{where}: message {block.name}: unknown type "{type_name}"')
                count = int(count) if count is not None else 0
                if m.group(2) is not None and count < 1:
                    raise DefinitionError(f'{where}: message {block.name}: array "{name}" of length 0')
                if version_mark and (type_name != 'uint8_t' or count):
                    raise DefinitionError(f'{where}: message {block.name}: protocol_version field "{name}" must be uint8_t')
                block.fields.append(Field(name, type_name, count, in_extensions, bool(version_mark)))
            else:
                raise DefinitionError(f'{where}: indented line outside an enum or message')
            continue

        block = None
        in_extensions = False
        m = _INCLUDE_RE.match(line)
        if m:
            dialect.includes.append(m.group(1))
            continue
        m = _ENUM_RE.match(line)
        if m:
            block = Enum(m.group(1), bool(m.group(2)), dialect.name)
            dialect.enums.append(block)
            continue
        m = _MESSAGE_RE.match(line)
        if m:
            msg_id, name, crc, min_len, max_len = m.groups()
            min_len = int(min_len)
            block = Message(int(msg_id), name, int(crc), min_len, int(max_len) if max_len else min_len,
                            dialect.name, where)
            dialect.messages.append(block)
            continue
        raise DefinitionError(f'{where}: cannot read "{line}"')

    if dialect is None:
        raise DefinitionError(f'{path}: empty definition file')
    return dialect


def crc_accumulate(byte, crc):
    """One step of the X.25 checksum the protocol uses (the same as the firmware's)."""
    tmp = byte ^ (crc & 0xFF)
    tmp = (tmp ^ (tmp << 4)) & 0xFF
    return ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF


def crc_accumulate_str(text, crc):
    for byte in text.encode('ascii'):
        crc = crc_accumulate(byte, crc)
    return crc


def compute_crc_extra(name, wire_fields):
    crc = crc_accumulate_str(name + ' ', 0xFFFF)
    for field in wire_fields:
        if field.extension:
            continue
        crc = crc_accumulate_str(f'{field.type_name} {field.name} ', crc)
        if field.count:
            crc = crc_accumulate(field.count, crc)
    return (crc & 0xFF) ^ (crc >> 8)


def layout(message):
    """Computes the wire order, offsets, lengths, target offsets and crc_extra of a message."""
    if not message.fields:
        raise DefinitionError(f'{message.where}: message {message.name} has no fields')
    names = set()
    for field in message.fields:
        if field.name in names:
            raise DefinitionError(f'{message.where}: message {message.name}: field "{field.name}" given twice')
        names.add(field.name)

    base = [f for f in message.fields if not f.extension]
    extensions = [f for f in message.fields if f.extension]
    # sorted() is stable: fields of equal element size keep their declaration order.
    message.wire_fields = sorted(base, key=lambda f: -f.element_size) + extensions

    offset = 0
    for field in message.wire_fields:
        field.offset = offset
        offset += field.size
    message.min_len = sum(f.size for f in base)
    message.max_len = offset
    if message.max_len > MAX_PAYLOAD_LEN:
        raise DefinitionError(f'{message.where}: message {message.name}: payload of {message.max_len} bytes is longer than {MAX_PAYLOAD_LEN}')

    by_name = {f.name: f for f in message.fields}
    message.target_system_ofs = _target_offset(message, by_name.get('target_system'))
    message.target_component_ofs = _target_offset(message, by_name.get('target_component'))
    message.crc_extra = compute_crc_extra(message.name, message.wire_fields)


def _target_offset(message, field):
    if field is None:
        return None
    if field.type_name != 'uint8_t' or field.count:
        raise DefinitionError(f'{message.where}: message {message.name}: {field.name} must be a uint8_t')
    return field.offset


def check_recorded(message):
    """Refuses a message whose recorded crc or lengths disagree with the computed ones."""
    problems = []
    if message.recorded_crc_extra != message.crc_extra:
        problems.append(f'crc {message.recorded_crc_extra} recorded, {message.crc_extra} computed from the fields')
    if message.recorded_min_len != message.min_len:
        problems.append(f'minimum length {message.recorded_min_len} recorded, {message.min_len} computed')
    if message.recorded_max_len != message.max_len:
        problems.append(f'maximum length {message.recorded_max_len} recorded, {message.max_len} computed')
    if problems:
        raise DefinitionError(f'{message.where}: message {message.name} ({message.id}): ' + '; '.join(problems))


class Catalogue:
    """Every message and enumeration of a set of dialects, checked."""

    def __init__(self, dialects):
        self.dialects = dialects
        self.messages = []  # sorted by id
        self.enums = []
        self.version = None
        by_name = {d.name: d for d in dialects}
        if len(by_name) != len(dialects):
            raise DefinitionError('a dialect is given twice')
        for dialect in dialects:
            for inc in dialect.includes:
                if inc not in by_name:
                    raise DefinitionError(f'{dialect.path}: includes dialect "{inc}", which is not given')
            if dialect.version is not None:
                if self.version is not None and self.version != dialect.version:
                    raise DefinitionError(f'{dialect.path}: version {dialect.version} differs from {self.version}')
                self.version = dialect.version
        if self.version is None:
            raise DefinitionError('no dialect gives the protocol version')

        ids = {}
        names = {}
        for dialect in dialects:
            for message in dialect.messages:
                if message.id > MAX_MESSAGE_ID:
                    raise DefinitionError(f'{message.where}: message {message.name}: id {message.id} does not fit 24 bits')
                if message.id in ids:
                    raise DefinitionError(f'{message.where}: message {message.name}: id {message.id} already used by {ids[message.id].name}')
                if message.name in names:
                    raise DefinitionError(f'{message.where}: message {message.name} defined twice')
                layout(message)
                check_recorded(message)
                ids[message.id] = message
                names[message.name] = message
        self.messages = sorted(ids.values(), key=lambda m: m.id)

        constants = {}
        enum_names = set()
        for dialect in dialects:
            for enum in dialect.enums:
                if enum.name in enum_names:
                    raise DefinitionError(f'{dialect.path}: enum {enum.name} defined twice')
                enum_names.add(enum.name)
                if not enum.entries:
                    raise DefinitionError(f'{dialect.path}: enum {enum.name} has no entries')
                for name, _value in enum.entries:
                    if name in constants:
                        raise DefinitionError(f'{dialect.path}: enum {enum.name}: {name} already defined in {constants[name]}')
                    constants[name] = enum.name
                self.enums.append(enum)


def load(paths):
    dialects = []
    for path in paths:
        with open(path, encoding='utf-8') as f:
            dialects.append(parse_dialect(path, f.read()))
    return Catalogue(dialects)
