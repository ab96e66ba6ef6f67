"""Topic catalogue: parses the record definitions in msg/ and the topic table, and lays records out.

Definition file (msg/<format>.msg), one record format per file, one statement per line:

    # free comment (the comment block before the first statement describes the record)
    # TOPICS name name ...        topics that carry this format (default: the file's own name)
    uint64 timestamp              # a field: <type> <name>, '# ...' after it is its comment
    uint8 clip_counter[3]         # a fixed array of 3 elements
    event events[5]               # a nested record: the name of another definition file
    uint8 COLOR_RED = 1           # a constant (upper-case name); MESSAGE_VERSION is one as well

Types: bool char int8 int16 int32 int64 uint8 uint16 uint32 uint64 float32 float64, or the name
of another format (nested record). Every record starts with `uint64 timestamp`.

Layout: the basic fields are ordered by element size, largest first, keeping the written order
among equal sizes; since every element size is a power of two, that order leaves no gap between
them. Nested records follow all basic fields, in the written order, each keeping its own padded
layout (a multiple of 8 bytes, 8-aligned since it starts with its own timestamp). When the basic
fields do not end on a multiple of 8, an explicit byte array `_padding0` fills the gap before the
first nested record; the record then already ends on a multiple of 8. A record without nested
records is filled up to a multiple of 8 bytes with the trailing byte array `_padding0`. So every
byte of a record belongs to a listed field, and a reader that walks the field list by size
never loses its place.

Topic table (msg/topics.txt): lines "<id> <name> <queue>", ids counted from 0 in line order.
"""

import math
import os
import re

# type name in the definitions: (size in bytes, C type, code of the message-format table)
BASIC_TYPES = {
    'int8': (1, 'int8_t', 0x82),
    'int16': (2, 'int16_t', 0x83),
    'int32': (4, 'int32_t', 0x84),
    'int64': (8, 'int64_t', 0x85),
    'uint8': (1, 'uint8_t', 0x86),
    'uint16': (2, 'uint16_t', 0x87),
    'uint32': (4, 'uint32_t', 0x88),
    'uint64': (8, 'uint64_t', 0x89),
    'float32': (4, 'float', 0x8a),
    'float64': (8, 'double', 0x8b),
    'bool': (1, 'bool', 0x8c),
    'char': (1, 'char', 0x8d),
}

INTEGER_RANGES = {
    'int8': (-2**7, 2**7 - 1), 'int16': (-2**15, 2**15 - 1),
    'int32': (-2**31, 2**31 - 1), 'int64': (-2**63, 2**63 - 1),
    'uint8': (0, 2**8 - 1), 'uint16': (0, 2**16 - 1),
    'uint32': (0, 2**32 - 1), 'uint64': (0, 2**64 - 1),
}

# A nested record starts with a uint64 and its size is a multiple of 8.
NESTED_ALIGNMENT = 8
RECORD_ALIGNMENT = 8
PADDING_NAME = '_padding0'

_FIELD_NAME = re.compile(r'[a-z][a-z0-9_]*$')
_CONSTANT_NAME = re.compile(r'[A-Z][A-Z0-9_]*$')
_TYPE_NAME = re.compile(r'[a-z][a-z0-9_]*$')
_STATEMENT = re.compile(
    r'^(?P<type>\S+)\s+(?P<name>[A-Za-z_][A-Za-z0-9_]*)'
    r'(?:\[(?P<count>[^\]]*)\])?'
    r'(?:\s*=\s*(?P<value>[^#]*?))?\s*(?:#\s?(?P<comment>.*))?$')

# Names that would not compile as struct members.
_CXX_KEYWORDS = {
    'alignas', 'alignof', 'and', 'asm', 'auto', 'bool', 'break', 'case', 'catch', 'char',
    'class', 'const', 'constexpr', 'continue', 'default', 'delete', 'do', 'double', 'else',
    'enum', 'explicit', 'export', 'extern', 'false', 'float', 'for', 'friend', 'goto', 'if',
    'inline', 'int', 'long', 'mutable', 'namespace', 'new', 'noexcept', 'not', 'nullptr',
    'operator', 'or', 'private', 'protected', 'public', 'register', 'return', 'short',
    'signed', 'sizeof', 'static', 'struct', 'switch', 'template', 'this', 'throw', 'true',
    'try', 'typedef', 'typename', 'union', 'unsigned', 'using', 'virtual', 'void',
    'volatile', 'while', 'xor',
}


class CatalogueError(Exception):
    """A definition or the topic table is malformed; the text names file and line."""


class Field:
    def __init__(self, type_name, name, count, comment, where):
        self.type_name = type_name      # 'uint8', 'float32', or a format name
        self.name = name
        self.count = count              # None for a scalar, else the array length
        self.comment = comment
        self.where = where
        # set by layout()
        self.nested = None              # the Format of a nested record
        self.offset = None
        self.is_fill = False            # the gap filler before the nested records

    @classmethod
    def fill(cls, size, offset, where):
        field = cls('uint8', PADDING_NAME, size, 'fill up to the nested records', where)
        field.offset = offset
        field.is_fill = True
        return field

    @property
    def is_basic(self):
        return self.type_name in BASIC_TYPES

    @property
    def element_size(self):
        if self.is_basic:
            return BASIC_TYPES[self.type_name][0]
        return self.nested.size

    @property
    def alignment(self):
        return BASIC_TYPES[self.type_name][0] if self.is_basic else NESTED_ALIGNMENT

    @property
    def size(self):
        return self.element_size * (self.count if self.count is not None else 1)


class Constant:
    def __init__(self, type_name, name, value, comment, where):
        self.type_name = type_name
        self.name = name
        self.value = value              # int, float or bool
        self.comment = comment
        self.where = where


class Format:
    def __init__(self, name, path):
        self.name = name
        self.path = path
        self.doc = []                   # leading comment lines
        self.fields = []                # as written
        self.constants = []
        self.topics = []                # names, as written or [name]
        # set by layout()
        self.ordered = None             # fields in record order
        self.size_no_padding = None
        self.size = None

    @property
    def padding(self):
        return self.size - self.size_no_padding

    def constant(self, name):
        for c in self.constants:
            if c.name == name:
                return c
        return None


class Topic:
    def __init__(self, topic_id, name, queue):
        self.id = topic_id
        self.name = name
        self.queue = queue
        self.format = None              # Format, or None while its definition is missing


def _parse_constant_value(type_name, text, where):
    text = text.strip()
    if type_name == 'bool':
        if text not in ('true', 'false'):
            raise CatalogueError(f'{where}: bool constant must be true or false, not "{text}"')
        return text == 'true'
    if type_name in ('float32', 'float64'):
        try:
            value = float(text)
        except ValueError:
            raise CatalogueError(f'{where}: "{text}" is not a number') from None
        if not math.isfinite(value):
            raise CatalogueError(f'{where}: a constant must be finite')
        return value
    if type_name in INTEGER_RANGES:
        try:
            value = int(text, 0)
        except ValueError:
            raise CatalogueError(f'{where}: "{text}" is not an integer') from None
        low, high = INTEGER_RANGES[type_name]
        if not low <= value <= high:
            raise CatalogueError(f'{where}: {value} does not fit {type_name}')
        return value
    raise CatalogueError(f'{where}: a constant must have a basic type other than char, not {type_name}')


def parse_definition(path, text=None):
    """Parses one definition file into a Format (fields not yet laid out)."""
    name = os.path.splitext(os.path.basename(path))[0]
    if not _TYPE_NAME.match(name):
        raise CatalogueError(f'{path}: format name "{name}" must be lower-case snake case')
    if text is None:
        with open(path, encoding='utf-8') as f:
            text = f.read()
    fmt = Format(name, path)
    names = set()
    topics_given = False
    in_doc = True
    for number, raw in enumerate(text.splitlines(), start=1):
        where = f'{path}:{number}'
        line = raw.strip()
        if not line:
            if in_doc and fmt.doc:
                fmt.doc.append('')
            continue
        if line.startswith('#'):
            body = line[1:].strip()
            if body.startswith('TOPICS'):
                if topics_given:
                    raise CatalogueError(f'{where}: a second TOPICS line')
                fmt.topics = body.split()[1:]
                if not fmt.topics:
                    raise CatalogueError(f'{where}: TOPICS names no topic')
                topics_given = True
            elif in_doc:
                fmt.doc.append(body)
            continue
        in_doc = False
        m = _STATEMENT.match(line)
        if not m:
            raise CatalogueError(f'{where}: cannot read "{line}"')
        type_name, member, count_text, value, comment = m.group('type', 'name', 'count', 'value', 'comment')
        comment = (comment or '').strip()
        if member in names:
            raise CatalogueError(f'{where}: "{member}" is defined twice')
        names.add(member)
        if value is not None:
            if count_text is not None:
                raise CatalogueError(f'{where}: a constant cannot be an array')
            if not _CONSTANT_NAME.match(member):
                raise CatalogueError(f'{where}: constant name "{member}" must be upper case')
            fmt.constants.append(Constant(type_name, member, _parse_constant_value(type_name, value, where),
                                          comment, where))
            continue
        if not _FIELD_NAME.match(member) or member in _CXX_KEYWORDS:
            raise CatalogueError(f'{where}: field name "{member}" must be lower-case snake case and no C++ keyword')
        if type_name not in BASIC_TYPES and not _TYPE_NAME.match(type_name):
            raise CatalogueError(f'{where}: "{type_name}" is not a type')
        count = None
        if count_text is not None:
            if not count_text.isdigit() or int(count_text) < 1:
                raise CatalogueError(f'{where}: array length "{count_text}" must be a positive integer')
            count = int(count_text)
        fmt.fields.append(Field(type_name, member, count, comment, where))
    while fmt.doc and not fmt.doc[-1]:
        fmt.doc.pop()
    if not fmt.fields:
        raise CatalogueError(f'{path}: no fields')
    first = fmt.fields[0]
    if (first.name, first.type_name, first.count) != ('timestamp', 'uint64', None):
        raise CatalogueError(f'{first.where}: the first field must be "uint64 timestamp"')
    if not topics_given:
        fmt.topics = [name]
    return fmt


def parse_topic_table(path, text=None):
    """Returns the list of Topic in id order."""
    if text is None:
        with open(path, encoding='utf-8') as f:
            text = f.read()
    topics = []
    seen = set()
    for number, raw in enumerate(text.splitlines(), start=1):
        where = f'{path}:{number}'
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if len(parts) != 3 or not parts[0].isdigit() or not parts[2].isdigit():
            raise CatalogueError(f'{where}: expected "<id> <name> <queue>"')
        topic_id, name, queue = int(parts[0]), parts[1], int(parts[2])
        if topic_id != len(topics):
            raise CatalogueError(f'{where}: id {topic_id} out of sequence, expected {len(topics)}')
        if not _FIELD_NAME.match(name) or name == 'INVALID':
            raise CatalogueError(f'{where}: bad topic name "{name}"')
        if name in seen:
            raise CatalogueError(f'{where}: topic "{name}" listed twice')
        if not 1 <= queue <= 255:
            raise CatalogueError(f'{where}: queue depth {queue} outside 1..255')
        seen.add(name)
        topics.append(Topic(topic_id, name, queue))
    if not topics:
        raise CatalogueError(f'{path}: no topics')
    return topics


def layout(fmt, formats, _visiting=None):
    """Orders the fields of fmt and computes offsets and sizes (nested formats first)."""
    if fmt.ordered is not None:
        return
    visiting = _visiting if _visiting is not None else set()
    if fmt.name in visiting:
        raise CatalogueError(f'{fmt.path}: record nests itself')
    visiting.add(fmt.name)
    for field in fmt.fields:
        if not field.is_basic:
            nested = formats.get(field.type_name)
            if nested is None:
                raise CatalogueError(f'{field.where}: unknown type "{field.type_name}"')
            layout(nested, formats, visiting)
            field.nested = nested
    visiting.discard(fmt.name)

    # sorted() is stable: equal sizes keep the written order, and timestamp stays first.
    basic = sorted((f for f in fmt.fields if f.is_basic), key=lambda f: -f.alignment)
    nested = [f for f in fmt.fields if not f.is_basic]
    fmt.ordered = []
    offset = 0
    for field in basic:
        if offset % field.alignment:
            raise CatalogueError(f'{field.where}: "{field.name}" would need a gap before it')
        field.offset = offset
        offset += field.size
        fmt.ordered.append(field)
    if nested and offset % NESTED_ALIGNMENT:
        gap = NESTED_ALIGNMENT - offset % NESTED_ALIGNMENT
        fmt.ordered.append(Field.fill(gap, offset, nested[0].where))
        offset += gap
    for field in nested:
        field.offset = offset
        offset += field.size
        fmt.ordered.append(field)
    fmt.size_no_padding = offset
    fmt.size = -(-offset // RECORD_ALIGNMENT) * RECORD_ALIGNMENT
    if fmt.size > 0xffff:
        raise CatalogueError(f'{fmt.path}: record of {fmt.size} bytes is too large')


def format_text(fmt, type_codes):
    """The field list as the message-format table carries it: '<type> <name>;' per field in
    record order, the fill as a uint8 array named _padding0. With type_codes the basic types are
    the one-byte table codes, otherwise their C names; nested types are format names."""
    parts = []

    def type_text(type_name):
        if type_name in BASIC_TYPES:
            return chr(BASIC_TYPES[type_name][2]) if type_codes else BASIC_TYPES[type_name][1]
        return type_name

    for field in fmt.ordered:
        suffix = f'[{field.count}]' if field.count is not None else ''
        parts.append(f'{type_text(field.type_name)}{suffix} {field.name};')
    if fmt.padding:
        # nested records end on a multiple of 8, so a record never has both fillers
        assert not any(f.is_fill for f in fmt.ordered)
        parts.append(f'{type_text("uint8")}[{fmt.padding}] {PADDING_NAME};')
    return ''.join(parts)


def nested_formats(fmt):
    """Formats nested in fmt, in order of first use, each once (direct ones only)."""
    result = []
    for field in fmt.ordered:
        if field.nested is not None and field.nested not in result:
            result.append(field.nested)
    return result


def fnv1a32(data):
    h = 0x811c9dc5
    for byte in data:
        h ^= byte
        h = (h * 0x01000193) & 0xffffffff
    return h


def message_hash(fmt):
    """32-bit FNV-1a over "<format name>:<field text>" (C type names) of the record, followed by
    the same for every record nested in it, depth first, each once, joined by newlines: any change
    of a field's type, name, array length or position, here or in a nested record, changes the
    hash, and two formats with the same fields still differ."""
    texts = []
    seen = set()

    def walk(f):
        if f.name in seen:
            return
        seen.add(f.name)
        texts.append(f'{f.name}:{format_text(f, type_codes=False)}')
        for n in nested_formats(f):
            walk(n)

    walk(fmt)
    return fnv1a32('\n'.join(texts).encode('ascii'))


def build_catalogue(topics, formats_list):
    """Links formats and topics, lays every format out and checks the catalogue.

    Returns the formats as a dict name -> Format (in the given order)."""
    formats = {}
    for fmt in formats_list:
        if fmt.name in formats:
            raise CatalogueError(f'{fmt.path}: format "{fmt.name}" defined twice')
        formats[fmt.name] = fmt
    by_name = {t.name: t for t in topics}
    for fmt in formats.values():
        layout(fmt, formats)
        for topic_name in fmt.topics:
            topic = by_name.get(topic_name)
            if topic is None:
                raise CatalogueError(f'{fmt.path}: topic "{topic_name}" is not in the topic table')
            if topic.format is not None:
                raise CatalogueError(f'{fmt.path}: topic "{topic_name}" already carries '
                                     f'format "{topic.format.name}"')
            topic.format = fmt
        queue = fmt.constant('ORB_QUEUE_LENGTH')
        if queue is not None:
            for topic_name in fmt.topics:
                if by_name[topic_name].queue != queue.value:
                    raise CatalogueError(f'{queue.where}: ORB_QUEUE_LENGTH {queue.value} but topic '
                                         f'"{topic_name}" keeps {by_name[topic_name].queue}')
    return formats


def load(topic_table_path, definition_paths):
    topics = parse_topic_table(topic_table_path)
    formats = build_catalogue(topics, [parse_definition(p) for p in sorted(definition_paths)])
    return topics, formats
