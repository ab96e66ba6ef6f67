/*
 * Checks the message builders byte by byte against literal values and hand-computed lengths, and
 * the choice of parameter defaults against a table of cases. The tests build into a local buffer,
 * assert the returned length, and then mostly read fields at fixed offsets: size in bytes 0 and 1,
 * type in byte 2, payload from byte 3. Because the length is asserted first, a refused message
 * stops the test before stale buffer contents are compared. The limits are probed with input that
 * is just too large or far too large, where 0 is expected.
 */
#include "messages.h"

#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/vehicle_command.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vyr::logger;

namespace
{

// Decodes a little-endian 16-bit value at m. It serves for the size field and, given buf + 3, for
// the dropout duration as well.
uint16_t msg_size(const uint8_t *m) { return static_cast<uint16_t>(m[0] | (m[1] << 8)); }

TEST(VOriMessages, FileHeaderIsMagicVersionAndStartTime)
{
	uint8_t buf[16];
	ASSERT_EQ(vori_file_header(buf, sizeof(buf), 0x0102030405060708ULL), 16u);
	// The first seven bytes are the magic and the eighth is the version. The start time follows
	// with its lowest byte first, so 0x0102030405060708 appears as 08 down to 01.
	const uint8_t expected[16] = {0x56, 0x4F, 0x72, 0x69, 0x01, 0x12, 0x35, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
	EXPECT_EQ(0, memcmp(buf, expected, 16));
	EXPECT_EQ(vori_file_header(buf, 15, 1), 0u) << "too small a buffer writes nothing";
}

TEST(VOriMessages, FlagBitsSayParameterDefaultsMayFollow)
{
	uint8_t buf[64];
	ASSERT_EQ(vori_flag_bits(buf, sizeof(buf)), 43u);
	EXPECT_EQ(msg_size(buf), 40);
	EXPECT_EQ(buf[2], 'B');
	EXPECT_EQ(buf[3], 1) << "compat byte 0";

	// Byte 3 is the only one set in the body; the other flags and the appended offsets, up to byte
	// 42, must be zero.
	for (int i = 4; i < 43; i++) {
		EXPECT_EQ(buf[i], 0) << "byte " << i;
	}
}

// Sizes of every fixed-rule message, one row each.
TEST(VOriMessages, SizesFollowTheirRules)
{
	uint8_t buf[2048];
	const int32_t value = 7;
	struct Row {
		const char *name;
		size_t len;
		char type;
		size_t expected_msg_size;
	};
	const std::string key_p = "int32_t SDLOG_MODE"; // P key
	// The builders run while this table is initialised and overwrite the same buffer in turn, so
	// only their returned lengths are kept.
	const Row rows[] = {
		{"A: name + 3", vori_add_logged(buf, sizeof(buf), 1, 3, "sensor_accel"), 'A', strlen("sensor_accel") + 3},
		{"P: key + 5", vori_parameter(buf, sizeof(buf), "int32_t", "SDLOG_MODE", &value), 'P', key_p.size() + 5},
		{"Q: key + 6", vori_parameter_default(buf, sizeof(buf), 3, "float", "MC_ROLL_P", &value), 'Q', strlen("float MC_ROLL_P") + 6},
		{"L: text + 9", vori_logging(buf, sizeof(buf), 4, 123, "[commander] armed"), 'L', strlen("[commander] armed") + 9},
		{"S: 8 bytes", vori_sync(buf, sizeof(buf)), 'S', 8},
		{"O: 2 bytes", vori_dropout(buf, sizeof(buf), 1000, 2000), 'O', 2},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// The builders return the whole message, so the three header bytes are added to the
		// expected body size.
		ASSERT_EQ(row.len, row.expected_msg_size + 3);
	}

	// Re-build each to look at the header bytes (the buffer holds only the last one).
	ASSERT_EQ(vori_add_logged(buf, sizeof(buf), 2, 0x0102, "sensor_accel"), 3u + 12 + 3);
	EXPECT_EQ(buf[2], 'A');
	EXPECT_EQ(buf[3], 2);
	// The id 0x0102 has two different bytes, so a swapped byte order would show up here.
	EXPECT_EQ(buf[4], 0x02);
	EXPECT_EQ(buf[5], 0x01);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 6), 12), "sensor_accel");

	// The total is the key plus 8: three header bytes, one key-length byte and four value bytes.
	ASSERT_EQ(vori_parameter(buf, sizeof(buf), "int32_t", "SDLOG_MODE", &value), key_p.size() + 8);
	EXPECT_EQ(buf[3], key_p.size());
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 4), key_p.size()), key_p);
	EXPECT_EQ(0, memcmp(buf + 4 + key_p.size(), &value, 4));

	ASSERT_EQ(vori_sync(buf, sizeof(buf)), 11u);
	const uint8_t sync[8] = {0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12};
	EXPECT_EQ(0, memcmp(buf + 3, sync, 8));
}

TEST(VOriMessages, LogLevelIsTheSeverityDigit)
{
	uint8_t buf[256];
	const struct {
		uint8_t severity;
		char digit;
	} rows[] = {{4, '4'}, {3, '3'}, {6, '6'}, {0, '0'}, {7, '7'}};

	for (const auto &row : rows) {
		ASSERT_GT(vori_logging(buf, sizeof(buf), row.severity, 0x1122334455667788ULL, "x"), 0u);
		EXPECT_EQ(buf[3], row.digit);
		// The timestamp fills bytes 4 to 11, lowest byte first, so its two ends are 0x88 and 0x11.
		EXPECT_EQ(buf[4], 0x88);
		EXPECT_EQ(buf[11], 0x11);
	}

	// At most 127 characters of text.
	const std::string long_text(200, 'a');
	// 200 characters are cut to 127; the 12 is the header, the digit and the timestamp.
	ASSERT_EQ(vori_logging(buf, sizeof(buf), 6, 0, long_text.c_str()), 127u + 12u);
}

TEST(VOriMessages, DropoutDurationIsTruncatedMilliseconds)
{
	uint8_t buf[8];
	// The middle row spans 250999 us and expects 250, which shows that the division rounds down.
	const struct {
		uint64_t start_us;
		uint64_t now_us;
		uint16_t expected_ms;
	} rows[] = {
		{1000000, 71000000, 4464},    // 70 s: 70000 mod 65536
		{1000000, 1250999, 250},
		{5000000, 4000000, 0},        // the clock went backwards
	};

	for (const auto &row : rows) {
		ASSERT_EQ(vori_dropout(buf, sizeof(buf), row.start_us, row.now_us), 5u);
		EXPECT_EQ(buf[2], 'O');
		EXPECT_EQ(msg_size(buf + 3), row.expected_ms);
	}
}

TEST(VOriMessages, DataCarriesTheRecordWithoutItsPadding)
{
	uint8_t record[100];

	for (int i = 0; i < 100; i++) { record[i] = static_cast<uint8_t>(i); }

	uint8_t buf[128];
	// A 100-byte record of which 4 bytes are padding.
	ASSERT_EQ(vori_data(buf, sizeof(buf), 5, record, 96), 101u);
	EXPECT_EQ(msg_size(buf), 98);
	EXPECT_EQ(buf[2], 'D');
	EXPECT_EQ(buf[3], 5);
	EXPECT_EQ(buf[4], 0);
	EXPECT_EQ(0, memcmp(buf + 5, record, 96));

	// The logged records' sizes come from their descriptors.
	EXPECT_EQ(ORB_ID(sensor_accel)->o_size_no_padding + 2, 46);
	EXPECT_EQ(ORB_ID(vehicle_command)->o_size_no_padding + 2, 57);
}

TEST(VOriMessages, InfoKeysAndLimits)
{
	uint8_t buf[2048];
	// The terms are header, key-length byte, key and the three characters of the value.
	ASSERT_EQ(vori_info_string(buf, sizeof(buf), "sys_name", "Vyr"), 3u + 1 + strlen("char[3] sys_name") + 3);
	EXPECT_EQ(buf[2], 'I');
	EXPECT_EQ(buf[3], strlen("char[3] sys_name"));
	// Reading three bytes past the key shows that the value follows it directly, with no separator
	// or terminator.
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 4), buf[3] + 3), "char[3] sys_nameVyr");

	const uint32_t two = 2;
	ASSERT_GT(vori_info_number(buf, sizeof(buf), "uint32_t", "ver_data_format", &two, 4), 0u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 4), buf[3]), "uint32_t ver_data_format");

	// Key and value together at most 255 bytes.
	// "char[244] n" is 11 characters: 244 more fit, 245 do not.
	EXPECT_GT(vori_info_string(buf, sizeof(buf), "n", std::string(244, 'v').c_str()), 0u);
	EXPECT_EQ(vori_info_string(buf, sizeof(buf), "n", std::string(245, 'v').c_str()), 0u);

	// M: continued flag, key, value; at most 1200 bytes of key and value.
	ASSERT_GT(vori_info_multiple(buf, sizeof(buf), true, "char", "boot_console_output", "abc", 3), 0u);
	EXPECT_EQ(buf[2], 'M');
	EXPECT_EQ(buf[3], 1);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 5), buf[4]), "char[3] boot_console_output");
	const std::string big(1200, 'x');
	// The value alone reaches the limit of 1200, so the 12 characters of "char[1200] k" push it
	// over and the builder returns 0.
	EXPECT_EQ(vori_info_multiple(buf, sizeof(buf), false, "char", "k", big.c_str(), big.size()), 0u);
}

} // namespace

namespace
{

TEST(VOriMessages, ParameterDefaultsAreChosenByTheirDifferences)
{
	struct Row {
		const char *name;
		int32_t value, system_default, setup_default;
		std::vector<uint8_t> kinds;
	};
	// The expected kinds are in the order they are written, setup (2) before system (1); the
	// vector comparison checks that order as well as the count.
	const Row rows[] = {
		{"all equal: nothing", 5, 5, 5, {}},
		{"both defaults equal, value differs: once with both bits", 7, 5, 5, {3}},
		{"airframe default differs, value is the compiled one", 5, 5, 9, {2}},
		{"airframe default differs, value is the airframe one", 9, 5, 9, {1}},
		{"all three differ: both", 1, 5, 9, {2, 1}},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		uint8_t kinds[2] = {0, 0};
		const int n = vori_select_parameter_defaults(&row.value, &row.system_default, &row.setup_default, kinds);
		// Only the first n entries are compared, so the row where nothing differs yields an empty
		// vector.
		EXPECT_EQ(std::vector<uint8_t>(kinds, kinds + n), row.kinds);
	}
}

} // namespace
