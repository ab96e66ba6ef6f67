#include <vyr/crc32.h>

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace
{

const uint8_t *bytes(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

TEST(Crc32, KnownValuesFromZero)
{
	const struct {
		const char *name;
		std::vector<uint8_t> data;
		uint32_t expected;
	} cases[] = {
		{"empty", {}, 0u},
		{"abc", {'a', 'b', 'c'}, 0xCA6598D0u},
		{"check string 123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x2DFD2D88u},
		// Single bytes read the table itself: entry 1 and entry 0x80 (the polynomial).
		{"byte 0x01", {0x01}, 0x77073096u},
		{"byte 0x80", {0x80}, 0xEDB88320u},
		{"zero bytes keep zero", {0, 0, 0, 0}, 0u},
		{"four erased flash bytes", {0xFF, 0xFF, 0xFF, 0xFF}, 0xDEBB20E3u},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(crc32part(c.data.data(), c.data.size(), 0), c.expected);
		EXPECT_EQ(crc32(c.data.data(), c.data.size()), c.expected);
	}
}

TEST(Crc32, ContinuesFromThePreviousValue)
{
	const uint8_t one = 0x01;
	EXPECT_EQ(crc32part(&one, 1, 0x12345678u), 0x29CBFDCEu);
	// No bytes: the running value passes unchanged (no inversion hidden at either end).
	EXPECT_EQ(crc32part(nullptr, 0, 0x12345678u), 0x12345678u);

	// Folding the data in two parts at every split point gives the value of the whole.
	uint8_t data[256];

	for (int i = 0; i < 256; i++) {
		data[i] = static_cast<uint8_t>(i * 7 + 3);
	}

	const uint32_t whole = crc32(data, sizeof(data));

	for (size_t split = 0; split <= sizeof(data); split++) {
		ASSERT_EQ(crc32part(data + split, sizeof(data) - split, crc32part(data, split, 0)), whole) << "split " << split;
	}
}

TEST(Crc32, WithBothInversionsIsTheCommonCrc32)
{
	const char *check = "123456789";
	EXPECT_EQ(~crc32part(bytes(check), strlen(check), ~0u), 0xCBF43926u);
}

} // namespace
