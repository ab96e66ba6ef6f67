"""LZSS compression of the message-format table (the firmware's decoder is src/lib/lzss/).

Stream format (heatshrink-compatible with a window of 2^8 and a look-ahead of 2^4 bytes):

The stream is a sequence of bits, packed into bytes most significant bit first. It holds items
one after the other:

    literal          1, then the byte (8 bits)
    back-reference   0, then distance - 1 (WINDOW_BITS bits), then length - 1 (LOOKAHEAD_BITS bits)

A back-reference repeats `length` (1 to 16) bytes starting `distance` (1 to 256) bytes before the
next output byte, copied one byte at a time, so a distance shorter than the length repeats a
pattern. The decoder's window starts as 256 zero bytes; this encoder never reaches before the
start of its input. After the last item the final byte is filled up with 0 bits (at most 7), too
few to complete any item, so the decoder knows the stream has ended when the input does.

The encoder is greedy: at each position it takes the longest match in the window (the nearest
one among equally long matches) when it is at least MIN_MATCH bytes long, else a literal. A
back-reference costs 13 bits against 9 per literal, so two bytes are already worth one.
"""

WINDOW_BITS = 8
LOOKAHEAD_BITS = 4
WINDOW_SIZE = 1 << WINDOW_BITS
MAX_MATCH = 1 << LOOKAHEAD_BITS
MIN_MATCH = 2


class _BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.current = 0
        self.used = 0

    def push(self, value, bits):
        for shift in range(bits - 1, -1, -1):
            self.current = (self.current << 1) | ((value >> shift) & 1)
            self.used += 1
            if self.used == 8:
                self.out.append(self.current)
                self.current = 0
                self.used = 0

    def finish(self):
        if self.used:
            self.out.append(self.current << (8 - self.used))
            self.current = 0
            self.used = 0
        return bytes(self.out)


def _longest_match(data, pos):
    """(distance, length) of the longest earlier match of data[pos:], or (0, 0)."""
    start = max(0, pos - WINDOW_SIZE)
    limit = min(MAX_MATCH, len(data) - pos)
    best_distance, best_length = 0, 0
    length = MIN_MATCH
    while length <= limit:
        # A match may run on into the bytes it produces (overlap), but must start before pos.
        found = data.rfind(data[pos:pos + length], start, pos + length - 1)
        if found < 0:
            break
        best_distance, best_length = pos - found, length
        length += 1
    return best_distance, best_length


def compress(data):
    data = bytes(data)
    writer = _BitWriter()
    pos = 0
    while pos < len(data):
        distance, length = _longest_match(data, pos)
        if length >= MIN_MATCH:
            writer.push(0, 1)
            writer.push(distance - 1, WINDOW_BITS)
            writer.push(length - 1, LOOKAHEAD_BITS)
            pos += length
        else:
            writer.push(1, 1)
            writer.push(data[pos], 8)
            pos += 1
    return writer.finish()


class DecodeError(Exception):
    pass


def decompress(stream):
    """Reference decoder of the same format (used by the tests and to check the table)."""
    bits_total = len(stream) * 8
    position = 0

    def take(bits):
        nonlocal position
        value = 0
        for _ in range(bits):
            byte = stream[position >> 3]
            value = (value << 1) | ((byte >> (7 - (position & 7))) & 1)
            position += 1
        return value

    out = bytearray()
    window = bytearray(WINDOW_SIZE)
    while True:
        remaining = bits_total - position
        if remaining == 0:
            break
        if remaining < 8:
            # only the fill of the last byte can be this short
            if take(remaining) != 0:
                raise DecodeError('stream ends inside an item')
            break
        if take(1):
            if bits_total - position < 8:
                raise DecodeError('stream ends inside a literal')
            byte = take(8)
            window[len(out) % WINDOW_SIZE] = byte
            out.append(byte)
            continue
        if bits_total - position < WINDOW_BITS + LOOKAHEAD_BITS:
            raise DecodeError('stream ends inside a back-reference')
        distance = take(WINDOW_BITS) + 1
        length = take(LOOKAHEAD_BITS) + 1
        for _ in range(length):
            byte = window[(len(out) - distance) % WINDOW_SIZE]
            window[len(out) % WINDOW_SIZE] = byte
            out.append(byte)
    return bytes(out)
