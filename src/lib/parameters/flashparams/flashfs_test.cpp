// The flash file system of the parameter document, on the flash model: entry layout, appending,
// superseding, the full sector, interrupted saves.

#include "flashfs.h"

#include "../param_store.h"
#include "../persistence_test_support.h"

#include <vyr/crc32.h>
#include <vyr/flash_model.h>
#include <vyr/progmem.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <vector>

using persistence_test::FlashBoard;
using persistence_test::TempRoot;

namespace
{

// Checks the parameter flash file system by saving documents and then comparing both the raw
// sector bytes and what the store reads back. The fixture's helpers carry a document through
// alloc, copy, write and free, read it back as a copy, and restart the store on the same flash.
// The flash model shared by the tests counts programmed words and erased blocks and can cut the
// power after a given number of words. Offsets in the checks follow from 74 bytes in front of the
// data and entries rounded up to 32-byte flash words.
constexpr size_t kSector = VYR_PROGMEM_BLOCK_SIZE;

// The top byte is cast before the shift, since a promoted int would shift a set bit 7 into its
// sign.
uint32_t u32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::vector<uint8_t> data_of(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);

	for (size_t i = 0; i < n; i++) {
		// Different seeds differ at every index, so leftover bytes of another document cannot pass
		// for the expected one.
		v[i] = static_cast<uint8_t>(seed ^ (i * 13));
	}

	return v;
}

class FlashfsTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(board.power_up(), 0);
		// Starting the store may erase the sector, so the counts begin only after it.
		vyr_flash_model_reset_stats();
	}

	void TearDown() override
	{
		parameter_flashfs_free();
		board.power_down();
	}

	// Writes data as the parameter file; the write's result.
	int write(const std::vector<uint8_t> &data)
	{
		uint8_t *buffer;
		size_t size = data.size();
		// size goes in as the bytes needed and comes back as the room available, which may be
		// more.
		int ret = parameter_flashfs_alloc(parameters_token, &buffer, &size);

		if (ret != 0) {
			return ret;
		}

		EXPECT_GE(size, data.size());
		memcpy(buffer, data.data(), data.size());
		ret = parameter_flashfs_write(parameters_token, buffer, data.size());
		parameter_flashfs_free();
		return ret;
	}

	// Any error gives an empty vector; tests that need the error code call parameter_flashfs_read
	// themselves.
	std::vector<uint8_t> read()
	{
		const uint8_t *data;
		size_t size;

		if (parameter_flashfs_read(parameters_token, &data, &size) != 0) {
			return {};
		}

		return std::vector<uint8_t>(data, data + size);
	}

	// A reset: the store is started again on the same flash.
	void reboot()
	{
		board.power_down();
		ASSERT_EQ(board.power_up(), 0);
	}

	TempRoot root;
	FlashBoard board;
};

TEST_F(FlashfsTest, AThousandByteDocumentTakesAnEntryOf1088Bytes)
{
	const auto data = data_of(1000, 7);
	ASSERT_EQ(write(data), 1000);

	const uint8_t *e = board.sector_bytes();
	EXPECT_EQ(u32(e + 0), 0xAA553CC3u);
	EXPECT_EQ(u16(e + 4), 0xA5A0u + 14);

	for (int i = 6; i < 64; i++) {
		ASSERT_EQ(e[i], 0xFF) << "offset " << i << ": unused bytes and flag_erased stay erased";
	}

	EXPECT_EQ(u16(e + 68), 1088u);
	EXPECT_EQ(memcmp(e + 70, "parm", 4), 0);
	EXPECT_EQ(memcmp(e + 74, data.data(), data.size()), 0);

	for (int i = 74 + 1000; i < 1088; i++) {
		ASSERT_EQ(e[i], 0xFF) << "fill at " << i;
	}

	// The CRC covers length, name, data and fill, 1020 bytes from offset 68, but neither itself
	// nor the header, whose erase mark changes later.
	EXPECT_EQ(u32(e + 64), crc32part(e + 68, 1088 - 68, 0));
	EXPECT_EQ(e[1088], 0xFF) << "nothing behind the entry";

	// Programmed: the entry without the erase-mark word.
	EXPECT_EQ(vyr_flash_model_get_stats().words_programmed, 1088u / 32 - 1);
	EXPECT_EQ(read(), data);
}

TEST_F(FlashfsTest, ANewEntryGoesBehindTheCurrentOneWhichIsMarkedErased)
{
	ASSERT_EQ(write(data_of(100, 1)), 100);
	const auto second = data_of(40, 2);
	ASSERT_EQ(write(second), 40);

	const uint8_t *e = board.sector_bytes();
	// 74 + 100 = 174 bytes, rounded up to six words, 192.
	const size_t first_length = u16(e + 68);
	EXPECT_EQ(first_length, 192u);

	// Programming can clear bits without an erase, so the old entry is marked in place.
	for (int i = 32; i < 64; i++) {
		ASSERT_EQ(e[i], 0) << "erase mark word of the first entry, offset " << i;
	}

	EXPECT_EQ(u32(e + first_length), 0xAA553CC3u);
	EXPECT_EQ(read(), second);

	reboot();
	EXPECT_EQ(read(), second);
}

TEST_F(FlashfsTest, AFullSectorIsErasedAndTheNewEntryWrittenAtItsStart)
{
	const auto big = data_of(30000, 3);
	int writes = 0;

	// Entries of 30080 bytes: four fit, the fifth starts the sector over.
	for (; writes < 4; writes++) {
		ASSERT_EQ(write(big), 30000);
	}

	EXPECT_EQ(vyr_flash_model_get_stats().blocks_erased, 0u);
	const auto last = data_of(30000, 9);
	ASSERT_EQ(write(last), 30000);
	EXPECT_EQ(vyr_flash_model_get_stats().blocks_erased, 1u);
	EXPECT_EQ(u16(board.sector_bytes() + 68), 30080u);
	EXPECT_EQ(memcmp(board.sector_bytes() + 74, last.data(), last.size()), 0);
	// The second of the four earlier entries began here, so an erased byte shows that the sector
	// was really erased.
	EXPECT_EQ(board.sector_bytes()[30080], 0xFF) << "the only entry";
	EXPECT_EQ(read(), last);
}

TEST_F(FlashfsTest, ADocumentLargerThanTheSectorDoesNotFit)
{
	// The data alone fills the sector, leaving no room for the 74 bytes in front of it.
	EXPECT_EQ(write(data_of(kSector, 1)), -ENOSPC);
	EXPECT_TRUE(read().empty());
}

TEST_F(FlashfsTest, WithoutACurrentEntryTheStartErasesTheSector)
{
	// Something that is not an entry (a torn header).
	const uint8_t junk[32] = {0xC3, 0x3C, 0x55, 0xAA, 1, 2, 3};
	// The junk starts with the entry magic, but what follows does not match a header.
	ASSERT_EQ(up_progmem_write(board.sectors()[0].address + 64, junk, sizeof(junk)), 32);
	reboot();
	EXPECT_EQ(up_progmem_ispageerased(persistence_test::kParamSector), 0);
	const uint8_t *data;
	size_t size;
	EXPECT_EQ(parameter_flashfs_read(parameters_token, &data, &size), -ENOENT);
}

TEST_F(FlashfsTest, TornRemainsBehindTheCurrentEntryArePassedOver)
{
	const auto first = data_of(100, 4);
	ASSERT_EQ(write(first), 100);

	// A save cut off in the middle of its data.
	vyr_flash_model_power_cut(3, true);
	// 500 bytes make an entry of 576, 17 words to program, so a cut after 3 leaves it incomplete
	// and the first entry unmarked.
	EXPECT_EQ(write(data_of(500, 5)), -EIO);
	reboot();
	EXPECT_EQ(read(), first) << "the previous entry is still current";

	const auto next = data_of(300, 6);
	ASSERT_EQ(write(next), 300) << "the next save finds erased flash behind the remains";
	EXPECT_EQ(read(), next);
	reboot();
	EXPECT_EQ(read(), next);
}

TEST_F(FlashfsTest, AfterACutBeforeTheOldEntryWasSupersededTheNewerOneCounts)
{
	const auto first = data_of(100, 4);
	const auto second = data_of(120, 8);
	ASSERT_EQ(write(first), 100);

	// The second entry is 224 bytes: 6 words to program (its erase-mark word stays erased); the
	// power fails before the erase mark of the first.
	vyr_flash_model_power_cut(6, false);
	// The save reports failure although the new entry is complete, because marking the old one is
	// part of it.
	EXPECT_EQ(write(second), -EIO);
	EXPECT_EQ(board.sector_bytes()[32], 0xFF) << "first entry still current";
	reboot();
	EXPECT_EQ(read(), second);
	EXPECT_EQ(board.sector_bytes()[32], 0) << "the start finishes the interrupted save";
}

TEST_F(FlashfsTest, BadCallsAreRefused)
{
	uint8_t *buffer;
	size_t size = 10;
	ASSERT_EQ(parameter_flashfs_alloc(parameters_token, &buffer, &size), 0);
	uint8_t other[200];
	// The 74 bytes in front match the layout of a real working buffer, so only the address is
	// wrong.
	EXPECT_EQ(parameter_flashfs_write(parameters_token, other + 74, 10), -EINVAL) << "not the working buffer";
	parameter_flashfs_free();
	EXPECT_EQ(parameter_flashfs_write(parameters_token, buffer, 10), -EINVAL) << "freed";

	// A static working buffer limits the document size.
	uint8_t work[74 + 31 + 64];
	ASSERT_EQ(parameter_flashfs_init(board.sectors(), work, sizeof(work)), 0);
	size = 64;
	ASSERT_EQ(parameter_flashfs_alloc(parameters_token, &buffer, &size), 0);
	EXPECT_EQ(buffer, work + 74);
	EXPECT_EQ(size, 64u);
	size = 65;
	// 74 + 65 = 139 would round to 160 and fit in the 169 bytes, but the limit always sets aside
	// 31 bytes for fill.
	EXPECT_EQ(parameter_flashfs_alloc(parameters_token, &buffer, &size), -ENOMEM);

	// Without sectors the store has nothing to work on, so the calls after this one report -ENXIO.
	EXPECT_EQ(parameter_flashfs_init(nullptr, nullptr, 0), -ENXIO);
	const uint8_t *data;
	EXPECT_EQ(parameter_flashfs_read(parameters_token, &data, &size), -ENXIO);
	EXPECT_EQ(parameter_flashfs_alloc(parameters_token, &buffer, &size), -ENXIO);
}

} // namespace
