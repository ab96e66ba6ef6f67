"""Tests of the DroneCAN definition model: CRC, signatures, lengths, tail arrays, errors."""

import os
import unittest

import dtype_model as model

ROOT = os.path.join(os.path.dirname(__file__), '..', '..', 'src', 'lib', 'uavcan', 'types')


def load_all():
    return model.load(ROOT, model.find_definitions(ROOT))


def parse_set(texts):
    """{full name: text} -> bound types."""
    types = {name: model.parse_text(name, text) for name, text in texts.items()}
    model.bind(types)
    return types


class Crc64Test(unittest.TestCase):
    def test_check_value(self):
        self.assertEqual(model.Crc64We().add(b'123456789').value(), 0x62EC59E3F1A4F00A)

    def test_continuing_a_finished_value_equals_one_pass(self):
        first = model.Crc64We().add(b'1234').value()
        self.assertEqual(model.Crc64We(first).add(b'56789').value(), 0x62EC59E3F1A4F00A)


class ReferenceTypesTest(unittest.TestCase):
    """The protocol's published values for five types, from our own definitions."""

    @classmethod
    def setUpClass(cls):
        cls.types = load_all()

    def test_ids_signatures_and_lengths(self):
        rows = [
            # name, kind, id, data type signature, max bytes per section
            ('uavcan.protocol.NodeStatus', 'message', 341, 0x0f0868d0c1a7c6f1, [7]),
            ('uavcan.protocol.GetNodeInfo', 'service', 1, 0xee468a8121c46a9e, [0, 377]),
            ('uavcan.equipment.esc.RawCommand', 'message', 1030, 0x217f5c87d7ec951d, [36]),
            ('uavcan.equipment.gnss.Fix2', 'message', 1063, 0xca41e7000f37435f, [222]),
            ('uavcan.protocol.param.GetSet', 'service', 11, 0xa7b622f939d1a4d5, [224, 371]),
        ]
        for name, kind, type_id, signature, max_bytes in rows:
            with self.subTest(name):
                t = self.types[name]
                self.assertEqual(t.kind, kind)
                self.assertEqual(t.default_id, type_id)
                self.assertEqual(t.data_type_signature(), signature)
                self.assertEqual([(s.max_bits() + 7) // 8 for s in t.sections], max_bytes)

    def test_normalized_definition_of_a_service(self):
        text = self.types['uavcan.protocol.RestartNode'].normalized_definition()
        self.assertEqual(text, 'uavcan.protocol.RestartNode\nsaturated uint40 magic_number\n---\nsaturated bool ok')

    def test_union_line_and_tag(self):
        value = self.types['uavcan.protocol.param.Value']
        self.assertIn('\n@union\n', value.normalized_definition())
        self.assertEqual(value.sections[0].union_tag_bits(), 3)

    def test_tail_array_paths(self):
        rows = [
            ('uavcan.protocol.file.BeginFirmwareUpdate', 0, [['image_file_remote_path', 'path']]),
            ('uavcan.protocol.param.Value', 0, [['string_value']]),
            ('uavcan.equipment.gnss.Fix2', 0, [['ecef_position_velocity']]),
            ('uavcan.protocol.GetNodeInfo', 0, []),
            ('uavcan.protocol.GetNodeInfo', 1, [['name']]),
            ('uavcan.protocol.NodeStatus', 0, []),
        ]
        for name, section, paths in rows:
            with self.subTest(name):
                self.assertEqual(self.types[name].sections[section].tail_array_paths(), paths)


class SyntheticTypesTest(unittest.TestCase):
    def test_bit_array_last_keeps_its_prefix_and_static_compound_array_passes_into_last_element(self):
        types = parse_set({
            'a.Flags': 'message\nuint8 x\nbool[<=5] bits\n',
            'a.Inner': 'message\nuint8[<=3] data\n',
            'a.Outer': 'message 100\nuint8 n\na.Inner[2] items\n',
        })
        self.assertEqual(types['a.Flags'].sections[0].tail_array_paths(), [])
        self.assertEqual(types['a.Outer'].sections[0].tail_array_paths(), [['items', '[last]', 'data']])
        self.assertEqual(types['a.Flags'].max_bits(), 8 + 3 + 5)
        self.assertEqual(types['a.Outer'].max_bits(), 8 + 2 * (2 + 24))
        self.assertEqual(types['a.Outer'].min_bits(), 8)

    def test_nested_signature_differs_from_the_plain_one(self):
        types = parse_set({'a.In': 'message\nuint8 x\n', 'a.Out': 'message 5\na.In v\n'})
        out = types['a.Out']
        expected = model.Crc64We(out.dsdl_signature())
        current = expected.value()
        expected.add(model.u64_le(types['a.In'].data_type_signature())).add(model.u64_le(current))
        self.assertNotEqual(out.data_type_signature(), out.dsdl_signature())
        self.assertEqual(out.data_type_signature(), expected.value())

    def test_constants(self):
        t = model.parse_text('a.C', "message\nconst uint8 SLASH = '/'\nconst uint40 MAGIC = 0xACCE551B1E\n"
                                    "const float32 K = 4.5\nconst int8 LOW = -128\n")
        self.assertEqual([(c.name, c.value) for c in t.sections[0].constants],
                         [('SLASH', 47), ('MAGIC', 0xACCE551B1E), ('K', 4.5), ('LOW', -128)])

    def test_definition_errors(self):
        rows = [
            ('unknown type', {'a.X': 'message\nuint99 x\n'}),
            ('float width', {'a.X': 'message\nfloat24 x\n'}),
            ('no kind line', {'a.X': 'uint8 x\n'}),
            ('service without id', {'a.X': 'service\nrequest\nresponse\n'}),
            ('service without response', {'a.X': 'service 3\nrequest\nuint8 x\n'}),
            ('fields before request', {'a.X': 'service 3\nuint8 x\nrequest\nresponse\n'}),
            ('message id too large', {'a.X': 'message 65536\n'}),
            ('service id too large', {'a.X': 'service 256\nrequest\nresponse\n'}),
            ('duplicate field', {'a.X': 'message\nuint8 x\nuint16 x\n'}),
            ('union of one', {'a.X': 'message\nunion\nuint8 x\n'}),
            ('union after fields', {'a.X': 'message\nuint8 x\nunion\nuint8 y\n'}),
            ('named padding', {'a.X': 'message\nvoid3 pad\n'}),
            ('constant too large', {'a.X': 'message\nconst uint2 K = 4\n'}),
            ('array of zero', {'a.X': 'message\nuint8[0] x\n'}),
            ('unknown nested type', {'a.X': 'message\na.Missing m\n'}),
            ('nested service', {'a.S': 'service 1\nrequest\nresponse\n', 'a.X': 'message\na.S s\n'}),
            ('contains itself', {'a.X': 'message\na.Y y\n', 'a.Y': 'message\na.X[<=2] x\n'}),
            ('same id twice', {'a.X': 'message 7\n', 'a.Y': 'message 7\n'}),
        ]
        for name, texts in rows:
            with self.subTest(name):
                with self.assertRaises(model.DefinitionError):
                    parse_set(texts)

    def test_same_id_for_a_message_and_a_service_is_allowed(self):
        parse_set({'a.X': 'message 7\n', 'a.Y': 'service 7\nrequest\nresponse\n'})


if __name__ == '__main__':
    unittest.main()
