"""The general metadata file the build made: its entries and checksums against the files as
stored, and the image's checksum constant against the uncompressed document.

Run by ctest with VYR_EXTRAS_DIR (the build's etc/extras) and VYR_METADATA_SOURCE (the generated
constant's source file)."""

import json
import lzma
import os
import re
import unittest

from generate_component_general import crc32part


class ComponentGeneralTest(unittest.TestCase):
    def setUp(self):
        self.extras = os.environ['VYR_EXTRAS_DIR']
        with open(os.path.join(self.extras, 'component_general.json.xz'), 'rb') as f:
            self.text = lzma.decompress(f.read())
        self.doc = json.loads(self.text)

    def test_crc32part_matches_the_firmware_on_its_test_vector(self):
        self.assertEqual(crc32part(b'abc'), 0xCA6598D0)
        self.assertEqual(crc32part(b'c', crc32part(b'ab')), 0xCA6598D0)

    def test_lists_the_parameter_event_and_actuator_files_with_their_stored_checksums(self):
        self.assertEqual(self.doc['version'], 1)
        entries = {e['type']: e for e in self.doc['metadataTypes']}
        self.assertEqual(sorted(entries), [1, 4, 5])
        for kind, name in ((1, 'parameters.json.xz'), (4, 'all_events.json.xz'), (5, 'actuators.json.xz')):
            self.assertEqual(entries[kind]['uri'], 'mftp://etc/extras/' + name)
            with open(os.path.join(self.extras, name), 'rb') as f:
                self.assertEqual(entries[kind]['fileCrc'], crc32part(f.read()), name)

    def test_the_image_constant_is_the_checksum_of_the_uncompressed_document(self):
        with open(os.environ['VYR_METADATA_SOURCE']) as f:
            constant = int(re.search(r'= 0x([0-9a-f]{8})u;', f.read()).group(1), 16)
        self.assertEqual(constant, crc32part(self.text))


if __name__ == '__main__':
    unittest.main()
