#!/usr/bin/env python3
"""Reads a BSON document with a decoder of its own (standard library only) and prints one line
per element: "<name> <type> <value>", types int32, int64, double, bool, string. Exits 1 with a
message on anything that is not a well-formed document: wrong length, missing terminator,
unknown type, names without terminator, bytes after the document."""

import struct
import sys


def decode(data):
    if len(data) < 5:
        raise ValueError('shorter than an empty document')
    (length,) = struct.unpack_from('<i', data, 0)
    if length != len(data):
        raise ValueError(f'length field {length} but {len(data)} bytes')
    if data[-1] != 0:
        raise ValueError('no terminator')
    pos = 4
    out = []
    while True:
        kind = data[pos]
        pos += 1
        if kind == 0:
            break
        end = data.index(b'\0', pos)
        name = data[pos:end].decode('ascii')
        pos = end + 1
        if kind == 0x10:
            (v,) = struct.unpack_from('<i', data, pos)
            pos += 4
            out.append((name, 'int32', str(v)))
        elif kind == 0x12:
            (v,) = struct.unpack_from('<q', data, pos)
            pos += 8
            out.append((name, 'int64', str(v)))
        elif kind == 0x01:
            (v,) = struct.unpack_from('<d', data, pos)
            pos += 8
            out.append((name, 'double', repr(v)))
        elif kind == 0x08:
            out.append((name, 'bool', str(data[pos])))
            pos += 1
        elif kind == 0x02:
            (n,) = struct.unpack_from('<i', data, pos)
            s = data[pos + 4:pos + 4 + n]
            if n < 1 or s[-1] != 0:
                raise ValueError('bad string')
            out.append((name, 'string', s[:-1].decode('utf-8')))
            pos += 4 + n
        else:
            raise ValueError(f'unknown element type {kind}')
    if pos != len(data):
        raise ValueError(f'document ends at {pos} of {len(data)}')
    return out


def main():
    with open(sys.argv[1], 'rb') as f:
        data = f.read()
    try:
        for name, kind, value in decode(data):
            print(name, kind, value)
    except (ValueError, IndexError, struct.error) as e:
        print(f'not a BSON document: {e}')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
