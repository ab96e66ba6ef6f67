"""The LZSS coder of the message-format table (run from ctest as part of msg_generator_test)."""

import os
import random
import unittest

import lzss

# "abcabcabcd", worked out by hand (items, then the bits in bytes, most significant bit first):
#   1 01100001              literal 'a'
#   1 01100010              literal 'b'
#   1 01100011              literal 'c'
#   0 00000010 0101         back-reference: distance 3 (stored 2), length 6 (stored 5)
#   1 01100100              literal 'd'
#   0000000                 fill to the byte boundary
#   10110000 11011000 10101100 01100000 00100101 10110010 00000000
KNOWN_INPUT = b'abcabcabcd'
KNOWN_STREAM = bytes([0xb0, 0xd8, 0xac, 0x60, 0x25, 0xb2, 0x00])

# "aaaaaaaaaa": literal 'a', then a back-reference of distance 1 and length 9 that overlaps its
# own output:  1 01100001 | 0 00000000 1000 | 00 (fill)  ->  10110000 10000000 00100000
RUN_INPUT = b'a' * 10
RUN_STREAM = bytes([0xb0, 0x80, 0x20])


class LzssTest(unittest.TestCase):
    def test_known_streams_byte_for_byte(self):
        for data, stream in ((KNOWN_INPUT, KNOWN_STREAM), (RUN_INPUT, RUN_STREAM), (b'', b'')):
            with self.subTest(data=data):
                self.assertEqual(lzss.compress(data), stream)
                self.assertEqual(lzss.decompress(stream), data)

    def test_round_trip_of_text_binary_and_long_runs(self):
        rng = random.Random(7)
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, 'msg_catalogue.py'), 'rb') as f:
            text = f.read()
        cases = {
            'source text': text,
            'random bytes': bytes(rng.randrange(256) for _ in range(3000)),
            'few symbols': bytes(rng.choice(b'\x00\x89;') for _ in range(3000)),
            'long run': b'\xff' * 1000,
            'period of the window': bytes(range(256)) * 4,
            'period beyond the window': bytes(rng.randrange(256) for _ in range(257)) * 3,
        }
        for name, data in cases.items():
            with self.subTest(name):
                stream = lzss.compress(data)
                self.assertEqual(lzss.decompress(stream), data)
        self.assertLess(len(lzss.compress(text)), len(text) * 3 // 4)

    def test_matches_stay_inside_window_and_look_ahead(self):
        # a run is cut into back-references of at most 16 bytes; 4097 bytes of one value give a
        # literal and 256 back-references of 16
        self.assertEqual(len(lzss.compress(b'z' * 4097)), (9 + 256 * 13 + 7) // 8)
        # a repeat 257 bytes back is out of the window: all literals
        data = bytes(range(256)) + b'\x01' + bytes(range(1, 3))
        self.assertEqual(lzss.decompress(lzss.compress(data)), data)
        self.assertEqual(len(lzss.compress(bytes(range(256)))), 256 * 9 // 8)

    def test_truncated_or_trailing_garbage_is_refused(self):
        for title, stream in (('inside a literal', KNOWN_STREAM[:1]),
                              ('inside a back-reference', bytes([0x00])),
                              ('fill not zero', bytes([0xb0, 0x81]))):
            with self.subTest(title):
                with self.assertRaises(lzss.DecodeError):
                    lzss.decompress(stream)


if __name__ == '__main__':
    unittest.main()
