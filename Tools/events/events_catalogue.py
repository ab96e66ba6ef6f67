"""The event catalogue, read from the sources that send the events.

Every event is sent with the typed call of vyr_platform_common/events.h, written out in the
source:

    /* EVENT
     * @group health
     * @arg1 instance
     * Description, one or more lines.
     */
    events::send<uint8_t>(events::ID("vehicle_imu_accel_clipping"), events::LogLevel::Critical,
                          "Accel {1} clipping, not safe to fly!", instance);

and every enumeration that an event takes as an argument is declared with a comment line:

    // EVENT ENUM bitfield: reasons of a sensor failover
    enum class sensor_failover_reason_t : uint16_t {
            no_data = 1, // no data
            ...
    };

Read from a call: the component and key (events::ID("name"): this system's component 1 with the
low 24 bits of the 32-bit FNV-1a hash of the name; events::CommonID(key, "name"): the common
component 0 with that key), the message (string literals, concatenated), the argument types (the
template arguments), and from an EVENT comment right before the call the group, argument names
and description. Read from an enumeration: its name, underlying type, entries with values and the
descriptions behind them, whether it is a bit field and its component (common or this system's).

A health or arming check reports a failure with its event through the commander's check report,
written out the same way, with the reported modes and the health component first:

    /* EVENT
     * @arg1 instance
     * Description.
     */
    reporter.armingCheckFailure<uint8_t>(NavModes::All, health_component_t::accel,
                                         events::ID("check_accel_not_calibrated"), events::LogLevel::Error,
                                         "Accel {1} uncalibrated", instance);

(healthFailure or armingCheckFailure). On the wire such an event carries the modes (a
navigation_mode_group_t) and the health component's index (uint8_t) before its own arguments, so
the catalogue lists those two first and the message's {1}, {2} ... and the comment's @argN, which
count the call's own arguments, move up by two. Its group is "health" for healthFailure and
"arming_check" for armingCheckFailure unless the comment gives one.

Every use of events::ID or events::CommonID in the sources read must be the id of such a call: an
event put together by hand would be missing from the catalogue. Test sources are not read.

The catalogue is the JSON document ground stations read ("version" 2): per component its
namespace, enums and event groups, each event under its key with name, message, optional
description and arguments (type and name; an enumeration type as "<namespace>::<name>").
"""

import re

NAMESPACES = {0: 'common', 1: 'vyr'}
GROUPS = ('default', 'arming_check', 'health', 'calibration')
SCALAR_SIZES = {
    'uint8_t': 1, 'int8_t': 1, 'uint16_t': 2, 'int16_t': 2, 'uint32_t': 4, 'int32_t': 4,
    'uint64_t': 8, 'int64_t': 8, 'float': 4,
}
ARGUMENTS_SIZE = 25
NAME_RE = re.compile(r'^[a-z][a-z0-9_]*$')


class CatalogueError(Exception):
    pass


def fnv1a_32(text):
    h = 0x811c9dc5
    for b in text.encode('utf-8'):
        h = ((h ^ b) * 0x01000193) & 0xffffffff
    return h


# ---- Source text ----

class Source:
    """A source file split into code and comments: `code` is the text with every comment and the
    inside of every string and character literal replaced by blanks (offsets and lines kept), so
    that code can be searched without meeting commented-out or quoted text."""

    def __init__(self, name, text):
        self.name = name
        self.text = text
        self.comments = []  # (start, end, body)
        self.strings = {}   # start offset of a literal's opening quote -> its value
        code = list(text)
        i = 0
        n = len(text)
        while i < n:
            c = text[i]
            if text.startswith('//', i):
                end = text.find('\n', i)
                end = n if end < 0 else end
                self.comments.append((i, end, text[i + 2:end]))
                _blank(code, i, end)
                i = end
            elif text.startswith('/*', i):
                end = text.find('*/', i + 2)
                if end < 0:
                    raise CatalogueError(f'{name}:{self.line(i)}: comment without end')
                self.comments.append((i, end + 2, text[i + 2:end]))
                _blank(code, i, end + 2)
                i = end + 2
            elif c == '"' and _raw_prefix(text, i):
                # R"delim( ... )delim"
                open_paren = text.find('(', i)
                delim = text[i + 1:open_paren]
                close = text.find(')' + delim + '"', open_paren)
                if close < 0:
                    raise CatalogueError(f'{name}:{self.line(i)}: raw string without end')
                self.strings[i] = text[open_paren + 1:close]
                _blank(code, i + 1, close + len(delim) + 1)
                i = close + len(delim) + 2
            elif c == '"' or (c == "'" and not _digit_separator(text, i)):
                j = i + 1
                value = []
                while j < n and text[j] != c:
                    if text[j] == '\\' and j + 1 < n:
                        value.append(_escape(text[j + 1]))
                        j += 2
                    else:
                        if text[j] == '\n':
                            raise CatalogueError(f'{name}:{self.line(i)}: literal without end')
                        value.append(text[j])
                        j += 1
                if c == '"':
                    self.strings[i] = ''.join(value)
                _blank(code, i + 1, j)
                i = j + 1
            else:
                i += 1
        self.code = ''.join(code)

    def line(self, offset):
        return self.text.count('\n', 0, offset) + 1

    def where(self, offset):
        return f'{self.name}:{self.line(offset)}'

    def comment_before(self, offset):
        """The body of the comment that ends right before offset (only blanks between), or None."""
        for start, end, body in reversed(self.comments):
            if end <= offset:
                return body if self.text[end:offset].strip() == '' else None
        return None


def _blank(chars, start, end):
    for k in range(start, end):
        if chars[k] != '\n':
            chars[k] = ' '


def _raw_prefix(text, i):
    return i > 0 and text[i - 1] == 'R' and (i < 2 or not (text[i - 2].isalnum() or text[i - 2] == '_'))


def _digit_separator(text, i):
    # 1'000'000: a quote between digits is not a character literal.
    return i > 0 and text[i - 1].isalnum() and i + 1 < len(text) and text[i + 1].isalnum()


def _escape(c):
    return {'n': '\n', 't': '\t', 'r': '\r', '0': '\0', '\\': '\\', '"': '"', "'": "'"}.get(c, c)


def _matching(code, start, open_char, close_char):
    """Index of the bracket closing the one at start."""
    depth = 0
    for k in range(start, len(code)):
        if code[k] == open_char:
            depth += 1
        elif code[k] == close_char:
            depth -= 1
            if depth == 0:
                return k
    return -1


def _split_top_level(code, start, end):
    """(start, end) spans of the comma-separated parts of code[start:end]."""
    parts = []
    depth = 0
    part_start = start
    for k in range(start, end):
        c = code[k]
        if c in '([{':
            depth += 1
        elif c in ')]}':
            depth -= 1
        elif c == ',' and depth == 0:
            parts.append((part_start, k))
            part_start = k + 1
    parts.append((part_start, end))
    return parts


def _literals(src, start, end):
    """The concatenated value of the string literals that make up src.code[start:end], or None
    when the part holds anything else."""
    values = []
    k = start
    while k < end:
        if src.text[k].isspace():
            k += 1
        elif src.text[k] == 'R' and k + 1 < end and src.text[k + 1] == '"':
            k += 1
        elif src.text[k] == '"' and k in src.strings:
            values.append(src.strings[k])
            # Inside a literal the code is blank: the next quote of the code closes it.
            k = src.code.index('"', k + 1) + 1
        else:
            return None
    return ''.join(values) if values else None


# ---- Reading events and enumerations ----

SEND_RE = re.compile(r'\bevents\s*::\s*send\b')
CHECK_RE = re.compile(r'\b(healthFailure|armingCheckFailure)\b')
CHECK_GROUPS = {'healthFailure': 'health', 'armingCheckFailure': 'arming_check'}
# The arguments every check event carries before its own.
CHECK_TYPES = ['navigation_mode_group_t', 'uint8_t']
CHECK_ARG_NAMES = {1: ('modes', 'the modes the failure concerns'),
                   2: ('health_component_index', 'bit number of the health component')}
ID_RE = re.compile(r'\bevents\s*::\s*(ID|CommonID)\s*\(')
ENUM_MARK_RE = re.compile(r'^\s*EVENT\s+ENUM\b([^:\n]*)(?::\s*(.*))?$', re.S)
ENUM_DECL_RE = re.compile(r'\s*enum\s+(?:class\s+|struct\s+)?([A-Za-z_]\w*)\s*:\s*([A-Za-z_][\w:]*)\s*\{')
ENTRY_RE = re.compile(r'^\s*([A-Za-z_]\w*)\s*=\s*([^,/]+?)\s*,?\s*(?://\s*(.*))?$')


def _parse_int(text):
    text = text.strip()
    m = re.fullmatch(r'(0[xX][0-9a-fA-F]+|\d+)[uU]?', text)
    if m:
        return int(m.group(1), 0)
    m = re.fullmatch(r'1[uU]?\s*<<\s*(\d+)', text)
    if m:
        return 1 << int(m.group(1))
    return None


def read_enums(src):
    enums = []
    for start, end, body in src.comments:
        mark = ENUM_MARK_RE.match(body.strip(' *'))
        if not mark:
            continue
        options = mark.group(1).split()
        for option in options:
            if option not in ('bitfield', 'common'):
                raise CatalogueError(f'{src.where(start)}: unknown EVENT ENUM option "{option}" '
                                     '(bitfield, common)')
        decl = ENUM_DECL_RE.match(src.code, end)
        if not decl:
            raise CatalogueError(f'{src.where(start)}: EVENT ENUM must stand right before an enumeration '
                                 'with an underlying type ("enum class name : uint8_t {")')
        name, base = decl.group(1), decl.group(2).split('::')[-1]
        if base not in SCALAR_SIZES or base == 'float':
            raise CatalogueError(f'{src.where(start)}: enumeration {name}: underlying type {base} is not an '
                                 'integer type of 8 to 64 bits')
        open_brace = decl.end() - 1
        close_brace = _matching(src.code, open_brace, '{', '}')
        entries = []
        for line in src.text[open_brace + 1:close_brace].split('\n'):
            if line.strip() == '' or line.strip().startswith('//'):
                continue
            entry = ENTRY_RE.match(line)
            value = _parse_int(entry.group(2)) if entry else None
            if value is None:
                raise CatalogueError(f'{src.where(open_brace)}: enumeration {name}: every entry needs its own line '
                                     f'with an explicit value ("name = 1, // description"), not "{line.strip()}"')
            entries.append((value, entry.group(1), (entry.group(3) or '').strip()))
        enums.append({
            'name': name, 'type': base, 'bitfield': 'bitfield' in options,
            'component': 0 if 'common' in options else 1,
            'description': ' '.join((mark.group(2) or '').split()), 'entries': entries,
            'where': src.where(start),
        })
    return enums


def _event_comment(body):
    """Group, argument names and description from an EVENT comment; None for another comment."""
    lines = [re.sub(r'^\s*\*?', '', line).strip() for line in body.split('\n')]
    if not re.match(r'^EVENT\b', lines[0]):
        return None
    lines[0] = lines[0][len('EVENT'):].strip()
    group, args, paragraphs, current = None, {}, [], []
    for line in lines:
        tag = re.match(r'^@group\s+(\S+)$', line)
        arg = re.match(r'^@arg(\d+)\s+([A-Za-z_]\w*)\s*(.*)$', line)
        if tag:
            group = tag.group(1)
        elif arg:
            args[int(arg.group(1))] = (arg.group(2), arg.group(3).strip())
        elif line.startswith('@'):
            raise ValueError(f'unknown tag "{line.split()[0]}" (@group, @argN)')
        elif line:
            current.append(line)
        elif current:
            paragraphs.append(' '.join(current))
            current = []
    if current:
        paragraphs.append(' '.join(current))
    return group, args, '\n'.join(paragraphs)


def _matching_angle(code, start):
    depth = 0
    for k in range(start, len(code)):
        if code[k] == '<':
            depth += 1
        elif code[k] == '>':
            depth -= 1
            if depth == 0:
                return k
    return -1


def read_events(src):
    events = []
    calls = []  # spans of the calls' id arguments
    matches = [(m, None) for m in SEND_RE.finditer(src.code)] + \
        [(m, m.group(1)) for m in CHECK_RE.finditer(src.code)]
    for m, check in matches:
        k = m.end()
        while k < len(src.code) and src.code[k].isspace():
            k += 1
        types = []
        if src.code[k] == '<':
            close = _matching_angle(src.code, k)
            types = [src.code[a:b].strip() for a, b in _split_top_level(src.code, k + 1, close)]
            k = close + 1
            while src.code[k].isspace():
                k += 1
        if src.code[k] != '(':
            continue  # the declaration in the header, or a use as a name
        close = _matching(src.code, k, '(', ')')
        parts = _split_top_level(src.code, k + 1, close)
        if check:
            # modes and component come first; a call without an id is the failure alone
            if len(parts) < 3:
                continue
            parts = parts[2:]
        first = src.code[parts[0][0]:parts[0][1]].strip()
        id_match = ID_RE.match(first)
        if not id_match:
            continue  # a record put together by the caller: events::send(event)
        where = src.where(m.start())
        if len(parts) < 3:
            raise CatalogueError(f'{where}: events::send(id, levels, "message", arguments...) expected')
        id_open = src.code.index('(', parts[0][0])
        id_close = _matching(src.code, id_open, '(', ')')
        calls.append(id_open)
        id_parts = _split_top_level(src.code, id_open + 1, id_close)
        if id_match.group(1) == 'ID':
            name = _literals(src, *id_parts[0]) if len(id_parts) == 1 else None
            if name is None:
                raise CatalogueError(f'{where}: events::ID takes the event name as a string literal')
            component, key = 1, fnv1a_32(name) & 0xffffff
        else:
            key = _parse_int(src.code[id_parts[0][0]:id_parts[0][1]]) if len(id_parts) == 2 else None
            name = _literals(src, *id_parts[1]) if len(id_parts) == 2 else None
            if key is None or name is None or key > 0xffffff:
                raise CatalogueError(f'{where}: events::CommonID takes the key as a number (24 bits) and the '
                                     'name as a string literal')
            component = 0
        if not NAME_RE.match(name):
            raise CatalogueError(f'{where}: event name "{name}": lower-case letters, digits and "_", '
                                 'starting with a letter')
        message = _literals(src, *parts[2])
        if message is None:
            raise CatalogueError(f'{where}: event {name}: the message must be a string literal')
        arg_count = len(parts) - 3
        if len(types) != arg_count:
            raise CatalogueError(f'{where}: event {name}: {arg_count} arguments need their {arg_count} types as '
                                 f'template arguments, events::send<...>, in order (found {len(types)})')
        call_start = m.start()
        if check:
            # the object the report is reached through: reporter.armingCheckFailure(...)
            while call_start > 0 and (src.code[call_start - 1].isalnum() or src.code[call_start - 1] in '_.->'):
                call_start -= 1
        comment = src.comment_before(call_start)
        try:
            parsed = _event_comment(comment) if comment is not None else None
        except ValueError as e:
            raise CatalogueError(f'{where}: event {name}: {e}')
        group, arg_names, description = parsed if parsed else (None, {}, '')
        types = [t.split('::')[-1] for t in types]
        if check:
            for n in arg_names:
                if not 1 <= n <= len(types):
                    raise CatalogueError(f'{where}: event {name}: @arg{n} names no argument')
            for ref in re.findall(r'\{(\d+)[^}]*\}', message):
                if not 1 <= int(ref) <= len(types):
                    raise CatalogueError(f'{where}: event {name}: the message refers to argument {ref}, the call '
                                         f'has {len(types)}')
            message = re.sub(r'\{(\d+)', lambda r: '{' + str(int(r.group(1)) + len(CHECK_TYPES)), message)
            arg_names = {**CHECK_ARG_NAMES, **{n + len(CHECK_TYPES): v for n, v in arg_names.items()}}
            types = CHECK_TYPES + types
            group = group or CHECK_GROUPS[check]
        events.append({
            'component': component, 'key': key, 'name': name, 'message': message,
            'types': types, 'group': group or 'default',
            'arg_names': arg_names, 'description': description, 'where': where,
        })

    for m in ID_RE.finditer(src.code):
        open_paren = m.end() - 1
        if open_paren not in calls:
            raise CatalogueError(f'{src.where(m.start())}: events::{m.group(1)} outside an events::send(id, levels, '
                                 '"message", ...) call: an event put together by hand would be missing from the '
                                 'catalogue')
    return events


# ---- The catalogue ----

def _check_message(event, enums):
    where, name = event['where'], event['name']
    for ref in re.findall(r'\{(\d+)[^}]*\}', event['message']):
        if not 1 <= int(ref) <= len(event['types']):
            raise CatalogueError(f'{where}: event {name}: the message refers to argument {ref}, the event has '
                                 f'{len(event["types"])}')
    if event['group'] not in GROUPS:
        raise CatalogueError(f'{where}: event {name}: unknown group "{event["group"]}" ({", ".join(GROUPS)})')
    size = 0
    for t in event['types']:
        if t in SCALAR_SIZES:
            size += SCALAR_SIZES[t]
        elif t in enums:
            size += SCALAR_SIZES[enums[t]['type']]
        else:
            raise CatalogueError(f'{where}: event {name}: argument type {t} is neither an integer type of 8 to 64 '
                                 'bits, float, nor an enumeration declared with EVENT ENUM')
    if size > ARGUMENTS_SIZE:
        raise CatalogueError(f'{where}: event {name}: arguments of {size} bytes, at most {ARGUMENTS_SIZE}')
    for n in event['arg_names']:
        if not 1 <= n <= len(event['types']):
            raise CatalogueError(f'{where}: event {name}: @arg{n} names no argument')


def build(sources):
    """The catalogue document from Source objects."""
    enums = {}
    for src in sources:
        for e in read_enums(src):
            if e['name'] in enums:
                raise CatalogueError(f'{e["where"]}: enumeration {e["name"]} declared again (first at '
                                     f'{enums[e["name"]]["where"]})')
            enums[e['name']] = e

    events = {}
    for src in sources:
        for ev in read_events(src):
            _check_message(ev, enums)
            same = events.get((ev['component'], ev['name']))
            if same is not None:
                if (same['message'], same['types'], same['group']) != (ev['message'], ev['types'], ev['group']):
                    raise CatalogueError(f'{ev["where"]}: event {ev["name"]} is sent with another message, argument '
                                         f'types or group at {same["where"]}')
                if not same['description'] and ev['description']:
                    same['description'] = ev['description']
                same['arg_names'] = same['arg_names'] or ev['arg_names']
                continue
            for other in events.values():
                if other['component'] == ev['component'] and other['key'] == ev['key']:
                    raise CatalogueError(f'{ev["where"]}: events {ev["name"]} and {other["name"]} share the key '
                                         f'{ev["key"]}: rename one')
            events[(ev['component'], ev['name'])] = ev

    used = {t for ev in events.values() for t in ev['types'] if t in enums}
    components = sorted({ev['component'] for ev in events.values()} | {enums[t]['component'] for t in used} | {1})
    document = {'version': 2, 'components': {}}

    for component in components:
        namespace = NAMESPACES[component]
        enum_doc = {}
        for name in sorted(t for t in used if enums[t]['component'] == component):
            e = enums[name]
            entries = {}
            for value, entry_name, description in sorted(e['entries']):
                entry = {'name': entry_name}
                if description:
                    entry['description'] = description
                entries[str(value)] = entry
            enum_doc[name] = {'type': e['type'], 'description': e['description'], 'is_bitfield': e['bitfield'],
                              'entries': entries}
        groups = {}
        for ev in sorted((ev for ev in events.values() if ev['component'] == component), key=lambda ev: ev['key']):
            entry = {'name': ev['name'], 'message': ev['message']}
            if ev['description']:
                entry['description'] = ev['description']
            if ev['types']:
                arguments = []
                for i, t in enumerate(ev['types'], start=1):
                    arg_name, arg_description = ev['arg_names'].get(i, (f'arg{i}', ''))
                    type_name = f'{NAMESPACES[enums[t]["component"]]}::{t}' if t in enums else t
                    argument = {'type': type_name, 'name': arg_name}
                    if arg_description:
                        argument['description'] = arg_description
                    arguments.append(argument)
                entry['arguments'] = arguments
            groups.setdefault(ev['group'], {'events': {}})['events'][str(ev['key'])] = entry
        document['components'][str(component)] = {
            'namespace': namespace, 'enums': enum_doc,
            'event_groups': {g: groups[g] for g in GROUPS if g in groups},
        }
    return document
