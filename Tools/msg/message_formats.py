"""The message-format table: the field layout of every record format, for printing and logging.

One entry per record format, in the order of the format names:

    n_ids    u8                   number of topics that carry the format
    ids      n_ids x u16 (LE)     their topic ids, ascending
    n_deps   u8                   number of formats nested in this one
    deps     n_deps x u16 (LE)    for each, the id of the topic named after it
    format   text, zero-ended     '<type> <name>;' per field in record order (msg_catalogue.format_text
                                  with the one-byte type codes), the fill as '_padding0'

The firmware carries the table compressed (lzss.py) and reads it with vEDO::MessageFormatReader.
"""

import struct

import msg_catalogue


class TableError(Exception):
    pass


def build_table(topics, formats):
    """The uncompressed table (bytes) of every format that at least one topic carries."""
    by_name = {t.name: t for t in topics}
    out = bytearray()
    for fmt in sorted(formats.values(), key=lambda f: f.name):
        ids = sorted(by_name[name].id for name in fmt.topics)
        if not ids:
            continue
        if len(ids) > 255:
            raise TableError(f'{fmt.name}: more than 255 topics')
        deps = []
        for nested in msg_catalogue.nested_formats(fmt):
            topic = by_name.get(nested.name)
            if topic is None or topic.format is not nested:
                # the printer finds a nested format through the topic of the same name
                raise TableError(f'{fmt.name}: nested format {nested.name} is not a topic of its own')
            deps.append(topic.id)
        text = msg_catalogue.format_text(fmt, type_codes=True).encode('latin-1')
        if b'\0' in text:
            raise TableError(f'{fmt.name}: zero byte in the field text')
        out.append(len(ids))
        out += struct.pack(f'<{len(ids)}H', *ids)
        out.append(len(deps))
        out += struct.pack(f'<{len(deps)}H', *deps)
        out += text + b'\0'
    return bytes(out)


def parse_table(table):
    """[(ids, deps, format text)] of an uncompressed table; TableError when malformed."""
    entries = []
    pos = 0
    try:
        while pos < len(table):
            n_ids = table[pos]
            ids = list(struct.unpack_from(f'<{n_ids}H', table, pos + 1))
            pos += 1 + 2 * n_ids
            n_deps = table[pos]
            deps = list(struct.unpack_from(f'<{n_deps}H', table, pos + 1))
            pos += 1 + 2 * n_deps
            end = table.index(b'\0', pos)
            entries.append((ids, deps, table[pos:end].decode('latin-1')))
            pos = end + 1
    except (IndexError, ValueError, struct.error) as e:
        raise TableError(f'malformed table at byte {pos}: {e}') from None
    return entries
