// The message-format table as the firmware reads it: every entry, small buffers, misuse.

#include <vEDO/MessageFormatReader.hpp>
#include <vEDO/vEDO.h>
#include <vEDO/vEDOMessageFields.hpp>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using vEDO::MessageFormatReader;
using State = vEDO::MessageFormatReader::State;
using vyr_test::StdoutCapture;

namespace
{

// One table entry copied out of the reader. The numbers in ids and deps are indexes into
// orb_get_topics(). The fields keep their type codes and have lost their ';'.
struct Entry {
	std::vector<uint16_t> ids;
	std::vector<uint16_t> deps;
	std::vector<std::string> fields;
};

// Reads the whole table with a buffer of the given size, field by field.
std::vector<Entry> read_table(unsigned buffer_size, State *end_state)
{
	std::vector<char> buffer(buffer_size);
	MessageFormatReader reader(buffer.data(), buffer_size);
	std::vector<Entry> entries;

	// The bound only stops a reader that never finishes. The state stored at the end is then not
	// Complete, which the callers check.
	for (int guard = 0; guard < 100000; guard++) {
		const State state = reader.readMore();

		if (state == State::Complete || state == State::Failure) {
			break;
		}

		// The bytes read so far do not hold the entry's whole id lists yet, so ask for more.
		if (state != State::ReadingFormat) {
			continue;
		}

		Entry entry;
		const auto &ids = reader.orbIds();
		const auto &deps = reader.orbIdsDependencies();
		entry.ids.assign(ids.ids, ids.ids + ids.count);
		entry.deps.assign(deps.ids, deps.ids + deps.count);
		// Must start at 0: readNextField() first removes the field of this length and its
		// terminator, so another value could cut into the first field.
		int field_length = 0;

		// Each field lies at the start of the buffer until the next call shifts it out, hence the
		// copy. The loop also ends when the reader fails, so the last entry may be partial; the
		// next readMore() then reports the failure.
		while (reader.readNextField(field_length)) {
			entry.fields.emplace_back(reader.buffer(), static_cast<size_t>(field_length));
		}

		entries.push_back(entry);
	}

	*end_state = reader.state();
	return entries;
}

// Size of one field "<type>[<n>] <name>": type codes by their size, nested formats by the
// record size of the topic named after them.
size_t field_size(const std::string &field)
{
	const std::string type = field.substr(0, field.find(' '));
	const size_t bracket = type.find('[');
	// For "\x8a[4] q" the bracket is at 1, strtoul() stops at ']' and gives 4, and the base is the
	// single code 0x8a: 4 * 4 = 16 bytes.
	const size_t count = (bracket == std::string::npos) ? 1 : strtoul(type.c_str() + bracket + 1, nullptr, 10);
	const std::string base = type.substr(0, bracket);
	static const std::map<unsigned char, size_t> sizes{
		{0x82, 1}, {0x83, 2}, {0x84, 4}, {0x85, 8}, {0x86, 1}, {0x87, 2}, {0x88, 4}, {0x89, 8},
		{0x8a, 4}, {0x8b, 8}, {0x8c, 1}, {0x8d, 1}};

	// The casts matter where char is signed: the codes would be negative there and miss the keys.
	if (base.size() == 1 && sizes.count(static_cast<unsigned char>(base[0]))) {
		return count * sizes.at(static_cast<unsigned char>(base[0]));
	}

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		if (base == orb_get_topics()[i]->o_name) {
			return count * orb_get_topics()[i]->o_size;
		}
	}

	// Records the failure without leaving the test; the 0 lets the caller go on to its size
	// comparison.
	ADD_FAILURE() << "unknown type in field " << field;
	return 0;
}

// Puts back the ';' that readNextField() overwrote with a zero, because expandMessageFormat()
// rejects a field without one.
std::string expanded(const Entry &entry)
{
	std::string text;

	for (const std::string &field : entry.fields) {
		text += field + ";";
	}

	std::vector<char> buf(text.begin(), text.end());
	// The expansion works in place, so the buffer needs room beyond the text for the longer type
	// names and the final zero.
	buf.resize(1024);
	const int len = MessageFormatReader::expandMessageFormat(buf.data(), static_cast<unsigned>(text.size()),
			static_cast<unsigned>(buf.size()));
	EXPECT_GT(len, 0);
	return std::string(buf.data(), len > 0 ? static_cast<size_t>(len) : 0);
}

TEST(MessageFormatReader, TheWholeTableDescribesEveryTopicOnce)
{
	State end;
	const std::vector<Entry> entries = read_table(128, &end);
	EXPECT_EQ(end, State::Complete);
	// The count is tied to the table's contents and changes with them. Topics with the same format
	// can share an entry.
	ASSERT_EQ(entries.size(), 236u);

	// A multiset, so that a topic listed in two entries counts 2 below. An id the reader dropped
	// because its list was full would count 0.
	std::multiset<uint16_t> seen;

	for (const Entry &entry : entries) {
		ASSERT_FALSE(entry.ids.empty());
		const orb_metadata *meta = orb_get_topics()[entry.ids[0]];
		SCOPED_TRACE(meta->o_name);
		seen.insert(entry.ids.begin(), entry.ids.end());
		ASSERT_FALSE(entry.fields.empty());
		EXPECT_EQ(entry.fields[0], "\x89 timestamp");

		size_t size = 0;
		std::string nested_types;

		for (const std::string &field : entry.fields) {
			// For sensor_accel this adds up to 8 + 8 + 4 + 3 * 4 + 4 + 4 + 3 + 1 + 4 = 48, padding
			// included.
			size += field_size(field);

			// Type codes lie above 0x80, so a plain ASCII first character means a nested format.
			// The space after each name keeps a dependency from matching a longer name that begins
			// with it.
			if (static_cast<unsigned char>(field[0]) < 0x80) {
				nested_types += field.substr(0, field.find_first_of("[ ")) + " ";
			}
		}

		// the fields cover the record exactly, for every topic of the format
		for (uint16_t id : entry.ids) {
			EXPECT_EQ(size, orb_get_topics()[id]->o_size) << orb_get_topics()[id]->o_name;
		}

		// a dependency is the topic of a format nested here
		for (uint16_t dep : entry.deps) {
			EXPECT_NE(nested_types.find(std::string(orb_get_topics()[dep]->o_name) + " "), std::string::npos);
		}

		// Covers the other direction: nested formats without any listed dependency fail here.
		EXPECT_EQ(entry.deps.empty(), nested_types.empty());
	}

	for (uint16_t id = 0; id < ORB_TOPICS_COUNT; id++) {
		EXPECT_EQ(seen.count(id), 1u) << orb_get_topics()[id]->o_name;
	}
}

TEST(MessageFormatReader, KnownEntriesReadBackAsDefined)
{
	State end;
	const std::vector<Entry> entries = read_table(128, &end);
	// The pointers lead into entries, which must stay unchanged while the map is used.
	std::map<std::string, const Entry *> by_topic;

	for (const Entry &entry : entries) {
		for (uint16_t id : entry.ids) {
			by_topic[orb_get_topics()[id]->o_name] = &entry;
		}
	}

	ASSERT_EQ(by_topic.size(), ORB_TOPICS_COUNT);

	EXPECT_EQ(expanded(*by_topic.at("sensor_accel")),
		  "uint64_t timestamp;uint64_t timestamp_sample;uint32_t device_id;float x;float y;float z;"
		  "float temperature;uint32_t error_count;uint8_t[3] clip_counter;uint8_t samples;uint8_t[4] _padding0;");

	const Entry &triplet = *by_topic.at("position_setpoint_triplet");
	// Listed once, though the format nests it three times.
	EXPECT_EQ(triplet.deps, std::vector<uint16_t> {static_cast<uint16_t>(ORB_ID::position_setpoint)});
	EXPECT_EQ(expanded(triplet), "uint64_t timestamp;position_setpoint previous;position_setpoint current;"
		  "position_setpoint next;");

	const Entry &esc = *by_topic.at("esc_status");
	EXPECT_EQ(esc.fields.back(), "esc_report[8] esc");
	EXPECT_EQ(esc.deps, std::vector<uint16_t> {static_cast<uint16_t>(ORB_ID::esc_report)});
	EXPECT_EQ(by_topic.at("arming_check_reply")->fields.back(), "event[5] events");

	const Entry &global = *by_topic.at("aux_global_position");
	EXPECT_EQ(global.ids, (std::vector<uint16_t> {
		static_cast<uint16_t>(ORB_ID::aux_global_position),
		static_cast<uint16_t>(ORB_ID::estimator_global_position),
		static_cast<uint16_t>(ORB_ID::external_ins_global_position),
		static_cast<uint16_t>(ORB_ID::vehicle_global_position),
		static_cast<uint16_t>(ORB_ID::vehicle_global_position_groundtruth)}));
}

TEST(MessageFormatReader, SmallBuffersReadTheSameFieldsAsLargeOnes)
{
	State end_small, end_large;
	// With 48 bytes the reader has to refill within formats, while 4096 can hold several entries
	// at once, so that removing one must leave the next intact.
	const std::vector<Entry> small = read_table(48, &end_small);
	const std::vector<Entry> large = read_table(4096, &end_large);
	EXPECT_EQ(end_small, State::Complete);
	EXPECT_EQ(end_large, State::Complete);
	ASSERT_EQ(small.size(), large.size());

	for (size_t i = 0; i < small.size(); i++) {
		EXPECT_EQ(small[i].ids, large[i].ids);
		EXPECT_EQ(small[i].deps, large[i].deps);
		EXPECT_EQ(small[i].fields, large[i].fields);
	}
}

TEST(MessageFormatReader, FindsAFormatByTopicId)
{
	char buffer[128];
	MessageFormatReader reader(buffer, sizeof(buffer));

	// the last topic, then, with the same reader, nothing more after it
	ASSERT_TRUE(reader.readUntilFormat(ORB_ID::yaw_estimator_status));
	EXPECT_TRUE(reader.orbIds().contains(static_cast<uint16_t>(ORB_ID::yaw_estimator_status)));
	int field_length = 0;
	ASSERT_TRUE(reader.readNextField(field_length));
	EXPECT_STREQ(reader.buffer(), "\x89 timestamp");

	// A reader only moves forward, so a search from the start needs a new one. It overwrites the
	// shared buffer, and the first reader must not be used after this.
	MessageFormatReader again(buffer, sizeof(buffer));
	ASSERT_TRUE(again.readUntilFormat(ORB_ID::vehicle_visual_odometry));
	// The search stops at the entry holding the wanted id, and that entry lists this topic too.
	EXPECT_TRUE(again.orbIds().contains(static_cast<uint16_t>(ORB_ID::vehicle_odometry)));
	EXPECT_FALSE(again.readUntilFormat(ORB_ID::INVALID));
	EXPECT_EQ(again.state(), State::Complete);
}

TEST(MessageFormatReader, A16ByteBufferIsTooSmall)
{
	char buffer[16];
	MessageFormatReader reader(buffer, sizeof(buffer));
	StdoutCapture console;
	// Skipped formats are dropped piecewise and may be any length, but the id lists must fit
	// whole. They take 2 + 2 * (ids + dependencies) bytes: seven numbers fill 16 exactly, eight
	// need 18.
	EXPECT_FALSE(reader.readUntilFormat(ORB_ID::sensor_accel));
	EXPECT_EQ(reader.state(), State::Failure);
	EXPECT_EQ(console.text(), "ERROR [vEDO] buffer too small\n");

	// a failed reader stays failed
	EXPECT_EQ(reader.readMore(), State::Failure);
}

TEST(MessageFormatReader, ReadingOnWithoutTakingTheFormatIsRefused)
{
	char buffer[256];
	MessageFormatReader reader(buffer, sizeof(buffer));
	State state = State::ReadOrbIDs;

	// Without readNextField() the format piles up in the buffer, which must hold all of it up to
	// its zero.
	for (int i = 0; i < 100 && state != State::FormatComplete && state != State::Failure; i++) {
		state = reader.readMore();
	}

	ASSERT_EQ(state, State::FormatComplete);
	EXPECT_EQ(reader.buffer()[reader.formatLength()], '\0');
	EXPECT_EQ(strncmp(reader.buffer(), "\x89 timestamp;", 12), 0);

	{
		StdoutCapture console;
		EXPECT_EQ(reader.readMore(), State::Failure);
		EXPECT_EQ(console.text(), "ERROR [vEDO] Invalid API calls\n");
	}

	// taking the format lets the reader go on to the next entry
	MessageFormatReader proper(buffer, sizeof(buffer));
	// Still FormatComplete from the first reader, which would skip the loop below.
	state = State::ReadOrbIDs;

	for (int i = 0; i < 100 && state != State::FormatComplete; i++) {
		state = proper.readMore();
	}

	// Taken now because the next entry's ids replace these.
	const uint16_t first_id = proper.orbIds().ids[0];
	proper.clearFormatFromBuffer();

	for (int i = 0; i < 100 && state != State::ReadingFormat; i++) {
		state = proper.readMore();
	}

	EXPECT_EQ(state, State::ReadingFormat);
	EXPECT_NE(proper.orbIds().ids[0], first_id);
}

TEST(MessageFormatReader, ExpandReplacesTypeCodesInPlace)
{
	struct Case {
		const char *name;
		const char *format;
		unsigned buf_len;
		int expected_length;
		// Null where the expansion fails; the text is not compared then.
		const char *expected;
		const char *console;
	} cases[] = {
		{"codes, an array and a nested format", "\x89 timestamp;\x8a[4] q;beta inner;\x8c ok;", 100, 49,
		 "uint64_t timestamp;float[4] q;beta inner;bool ok;", ""},
		{"exactly fits with its terminator", "\x86 a;", 11, 10, "uint8_t a;", ""},
		{"one byte short", "\x86 a;", 10, -1, nullptr, ""},
		{"a field without its ';'", "\x86 a;\x86 b", 100, -1, nullptr, "ERROR [vEDO] Format error in \x86 a;\x86 b\n"},
		{"empty", "", 1, 0, "", ""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		char buf[128] {};
		strcpy(buf, c.format);
		StdoutCapture console;
		// The limit comes from the case and stays below the real 128 bytes. "\x86 a;" grows from 4
		// to 10 characters and needs 11 with its zero, so 10 is refused, without a message.
		const int len = MessageFormatReader::expandMessageFormat(buf, static_cast<unsigned>(strlen(c.format)), c.buf_len);
		EXPECT_EQ(console.text(), c.console);
		EXPECT_EQ(len, c.expected_length);

		if (c.expected != nullptr) {
			EXPECT_STREQ(buf, c.expected);
		}
	}
}

} // namespace
