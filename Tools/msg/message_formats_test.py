"""The message-format table built from msg/ (run from ctest as part of msg_generator_test)."""

import glob
import os
import re
import unittest

import generate_topics
import lzss
import message_formats
import msg_catalogue

CODE_SIZES = {chr(code): size for size, _, code in msg_catalogue.BASIC_TYPES.values()}


def field_sizes(text, sizes_by_format):
    """[(name, size in bytes)] of a format text with type codes; nested sizes by format name."""
    fields = []
    for item in text.split(';')[:-1]:
        type_text, name = item.split(' ')
        m = re.fullmatch(r'(.+?)(?:\[(\d+)\])?', type_text)
        base, count = m.group(1), int(m.group(2) or 1)
        size = CODE_SIZES[base] if base in CODE_SIZES else sizes_by_format[base]
        fields.append((name, size * count))
    return fields


class MessageFormatTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        here = os.path.dirname(os.path.abspath(__file__))
        msg_dir = os.path.join(here, '..', '..', 'msg')
        cls.topics, cls.formats = msg_catalogue.load(os.path.join(msg_dir, 'topics.txt'),
                                                     glob.glob(os.path.join(msg_dir, '*.msg')))
        cls.table = message_formats.build_table(cls.topics, cls.formats)

    def test_the_decompressed_table_parses_back_to_the_definitions(self):
        source = generate_topics.message_fields_source(self.topics, self.formats)
        array = source[source.index('= {') + 3:source.index('};')]
        compressed = bytes(int(v, 16) for v in re.findall(r'0x([0-9a-f]{2})', array))
        self.assertEqual(lzss.decompress(compressed), self.table)

        entries = message_formats.parse_table(self.table)
        self.assertEqual(len(entries), 236)
        seen_ids = []
        sizes = {f.name: f.size for f in self.formats.values()}
        for ids, deps, text in entries:
            fmt = self.topics[ids[0]].format
            with self.subTest(format=fmt.name):
                self.assertEqual(ids, sorted(self.topics_of(fmt)))
                self.assertEqual(text, msg_catalogue.format_text(fmt, type_codes=True))
                self.assertEqual([self.topics[d].name for d in deps],
                                 [n.name for n in msg_catalogue.nested_formats(fmt)])
                fields = field_sizes(text, sizes)
                self.assertEqual(fields[0], ('timestamp', 8))
                self.assertEqual(sum(size for _, size in fields), fmt.size)
            seen_ids += ids
        self.assertEqual(sorted(seen_ids), list(range(302)))

    def test_entries_of_the_stated_examples(self):
        entries = {self.topics[ids[0]].format.name: (ids, deps, text)
                   for ids, deps, text in message_formats.parse_table(self.table)}
        ids_of = {t.name: t.id for t in self.topics}

        ids, deps, text = entries['position_setpoint_triplet']
        self.assertEqual(deps, [ids_of['position_setpoint']])
        self.assertEqual(text, '\x89 timestamp;position_setpoint previous;position_setpoint current;'
                               'position_setpoint next;')
        self.assertTrue(entries['esc_status'][2].endswith('esc_report[8] esc;'))
        self.assertIn('event[5] events;', entries['arming_check_reply'][2])
        self.assertEqual(entries['vehicle_global_position'][0],
                         sorted(ids_of[n] for n in ('vehicle_global_position', 'vehicle_global_position_groundtruth',
                                                    'external_ins_global_position', 'estimator_global_position',
                                                    'aux_global_position')))
        self.assertEqual(max(len(ids) for ids, _, _ in entries.values()), 9)

    def test_a_nested_format_without_a_topic_is_refused(self):
        # the printer finds a nested format through the topic named after it
        topics = msg_catalogue.parse_topic_table('topics.txt', '0 alpha 1\n1 other 1\n')
        alpha = msg_catalogue.parse_definition('alpha.msg', 'uint64 timestamp\ninner x\n')
        inner = msg_catalogue.parse_definition('inner.msg', '# TOPICS other\nuint64 timestamp\n')
        formats = msg_catalogue.build_catalogue(topics, [alpha, inner])
        with self.assertRaises(message_formats.TableError):
            message_formats.build_table(topics, formats)

    def topics_of(self, fmt):
        return [t.id for t in self.topics if t.format is fmt]


if __name__ == '__main__':
    unittest.main()
