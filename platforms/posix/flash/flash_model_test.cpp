// The flash model: erase and programming rules, reads through addresses, the image file, the
// power cut.

#include <vyr/flash_model.h>
#include <vyr/fs.h>
#include <vyr/progmem.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Tests the flash model through its public calls, reading flash directly through the addresses it
// hands out. Each test gets a new temporary root folder, and with it a fresh erased image and
// zeroed statistics; TearDown restores the power, detaches and deletes the folder. Most tests make
// data with pattern, program or erase, and then compare the bytes through at, which asks for the
// page's address on every call.
constexpr size_t kWord = VYR_PROGMEM_WRITE_UNIT;
constexpr size_t kBlock = VYR_PROGMEM_BLOCK_SIZE;

class FlashModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// mkdtemp writes the final name over the X characters, so this must be a writable array.
		char tmpl[] = "/tmp/vyr_flash_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		// The image path is resolved under this root, so it has to be set before attaching.
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_flash_model_attach(), 0);
		vyr_flash_model_reset_stats();
	}

	void TearDown() override
	{
		// The cut state lives in the global model and detaching does not clear it, so a power cut
		// left on would fail the next test's operations.
		vyr_flash_model_power_restore();
		vyr_flash_model_detach();
		vyr_fs_set_root(nullptr);
		std::filesystem::remove_all(_root);
	}

	static const uint8_t *at(size_t page, size_t offset = 0)
	{
		return reinterpret_cast<const uint8_t *>(up_progmem_getaddress(page) + offset);
	}

	static std::vector<uint8_t> pattern(size_t n, uint8_t seed)
	{
		std::vector<uint8_t> v(n);

		for (size_t i = 0; i < n; i++) {
			// Steps of 7 make neighbouring bytes differ, which exposes shifted data. The value
			// wraps at 256: seed 1 at index 37 gives 260, stored as 4.
			v[i] = static_cast<uint8_t>(seed + i * 7);
		}

		return v;
	}

	static bool all_erased(const uint8_t *p, size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			if (p[i] != 0xFF) {
				return false;
			}
		}

		return true;
	}

	std::string _root;
};

TEST_F(FlashModelTest, GeometryIsSixteenUniformSectorsOf128KiB)
{
	EXPECT_EQ(up_progmem_neraseblocks(), 16u);
	EXPECT_TRUE(up_progmem_isuniform());
	// With 16 blocks, 15 is the last valid index and 16 the first one past the end.
	EXPECT_EQ(up_progmem_erasesize(15), kBlock);
	EXPECT_EQ(up_progmem_pagesize(15), kBlock);
	EXPECT_EQ(up_progmem_erasesize(16), 0u);
	EXPECT_EQ(up_progmem_erasestate(), 0xFF);
	EXPECT_EQ(up_progmem_getaddress(16), SIZE_MAX);

	const size_t base = up_progmem_getaddress(0);
	EXPECT_EQ(up_progmem_getaddress(15), base + 15 * kBlock);
	// An address 100 bytes into the block still belongs to page 15, as the division drops the
	// remainder.
	EXPECT_EQ(up_progmem_getpage(base + 15 * kBlock + 100), 15);
	EXPECT_EQ(up_progmem_getpage(base + VYR_PROGMEM_SIZE), -EFAULT);
}

TEST_F(FlashModelTest, ANewImageIsAnErasedFileOfTwoMebibytesInTheBoardFolder)
{
	struct stat st;
	ASSERT_EQ(stat((_root + "/board/internal_flash.bin").c_str(), &st), 0);
	EXPECT_EQ(static_cast<size_t>(st.st_size), VYR_PROGMEM_SIZE);
	EXPECT_TRUE(all_erased(at(0), VYR_PROGMEM_SIZE));
	EXPECT_EQ(up_progmem_ispageerased(15), 0);
}

TEST_F(FlashModelTest, ProgrammedWordsAreReadThroughTheirAddressAndSurviveAReattach)
{
	const auto data = pattern(3 * kWord, 1);
	// Starting at the fifth word leaves four words before it that must stay erased.
	const size_t addr = up_progmem_getaddress(15) + 4 * kWord;
	ASSERT_EQ(up_progmem_write(addr, data.data(), data.size()), static_cast<ssize_t>(data.size()));
	EXPECT_EQ(memcmp(at(15, 4 * kWord), data.data(), data.size()), 0);
	EXPECT_TRUE(all_erased(at(15), 4 * kWord));
	// The model returns how many bytes are not erased. A data byte of 0xFF cannot be told from an
	// erased one, so the expected count leaves those out.
	EXPECT_EQ(up_progmem_ispageerased(15), std::count_if(data.begin(), data.end(), [](uint8_t b) { return b != 0xFF; }));

	// A reset: the image file keeps what was programmed.
	vyr_flash_model_detach();
	EXPECT_EQ(up_progmem_getaddress(15), SIZE_MAX);
	ASSERT_EQ(vyr_flash_model_attach(), 0);
	// The new mapping may sit at another address, so the page address is asked for again instead
	// of reusing addr.
	EXPECT_EQ(memcmp(at(15, 4 * kWord), data.data(), data.size()), 0);
}

TEST_F(FlashModelTest, AWordThatIsNotErasedCannotBeProgrammedAgain)
{
	const size_t addr = up_progmem_getaddress(3);
	const auto first = pattern(2 * kWord, 5);
	ASSERT_EQ(up_progmem_write(addr + kWord, first.data(), kWord), static_cast<ssize_t>(kWord));

	// Clearing more bits of a programmed word would be possible by AND, but the chip refuses it.
	// A write that reaches the programmed word keeps the words before it and stops there.
	std::vector<uint8_t> zeros(2 * kWord, 0);
	EXPECT_EQ(up_progmem_write(addr, zeros.data(), zeros.size()), -EIO);
	EXPECT_TRUE(std::all_of(at(3), at(3) + kWord, [](uint8_t b) { return b == 0; }));
	EXPECT_EQ(memcmp(at(3, kWord), first.data(), kWord), 0);
	// The call stops at the refused word, so it adds one error, not one per word.
	EXPECT_EQ(vyr_flash_model_get_stats().errors, 1u);

	// After an erase the word takes a new value.
	ASSERT_EQ(up_progmem_eraseblock(3), static_cast<ssize_t>(kBlock));
	EXPECT_TRUE(all_erased(at(3), kBlock));
	ASSERT_EQ(up_progmem_write(addr + kWord, zeros.data(), kWord), static_cast<ssize_t>(kWord));
}

TEST_F(FlashModelTest, EraseTouchesOnlyItsBlock)
{
	const auto data = pattern(kWord, 9);
	// The last word of block 14 touches the first word of block 15, so an erase that began too
	// early would damage it.
	ASSERT_EQ(up_progmem_write(up_progmem_getaddress(14) + kBlock - kWord, data.data(), kWord), static_cast<ssize_t>(kWord));
	ASSERT_EQ(up_progmem_write(up_progmem_getaddress(15), data.data(), kWord), static_cast<ssize_t>(kWord));
	ASSERT_EQ(up_progmem_eraseblock(15), static_cast<ssize_t>(kBlock));
	EXPECT_TRUE(all_erased(at(15), kBlock));
	EXPECT_EQ(memcmp(at(14, kBlock - kWord), data.data(), kWord), 0);
}

TEST_F(FlashModelTest, BadArgumentsAreRefusedWithoutChanges)
{
	const size_t base = up_progmem_getaddress(0);
	const auto data = pattern(2 * kWord, 3);
	// In the last case addr + count wraps to exactly base, so a range check on the sum would
	// accept it. The model must refuse it by comparing count with the space left.
	const struct {
		const char *name;
		size_t addr;
		size_t count;
		ssize_t expected;
	} cases[] = {
		{"address not on a word", base + 4, kWord, -EINVAL},
		{"length not whole words", base, kWord + 1, -EINVAL},
		{"before the flash", base - kWord, kWord, -EFAULT},
		{"past the end", base + VYR_PROGMEM_SIZE - kWord, 2 * kWord, -EFAULT},
		{"length wrapping around", base + kWord, SIZE_MAX - kWord + 1, -EFAULT},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(up_progmem_write(c.addr, data.data(), c.count), c.expected);
	}

	EXPECT_EQ(up_progmem_write(base, nullptr, kWord), -EINVAL);
	EXPECT_EQ(up_progmem_eraseblock(16), -EFAULT);
	EXPECT_EQ(up_progmem_ispageerased(16), -EFAULT);
	// The refused writes must leave no partial data anywhere in the image, not just at the
	// addresses tried.
	EXPECT_TRUE(all_erased(at(0), VYR_PROGMEM_SIZE));
	EXPECT_EQ(vyr_flash_model_get_stats().operations, 0u);
}

TEST_F(FlashModelTest, WithoutAnImageEveryCallReportsNoFlash)
{
	vyr_flash_model_detach();
	const uint8_t word[kWord] = {};
	// The address does not matter here: the missing mapping is reported before the range is
	// checked.
	EXPECT_EQ(up_progmem_write(0x08000000, word, kWord), -ENODEV);
	EXPECT_EQ(up_progmem_eraseblock(0), -ENODEV);
	EXPECT_EQ(up_progmem_getpage(0x08000000), -ENODEV);
	EXPECT_EQ(up_progmem_ispageerased(0), -ENODEV);
	EXPECT_FALSE(vyr_flash_model_attached());
}

TEST_F(FlashModelTest, AnImageOfAnotherSizeIsRefused)
{
	vyr_flash_model_detach();
	// The file is cut only after detaching, so no mapping covers the lost part. The size must not
	// be 0, because an empty file is filled as a new image.
	ASSERT_EQ(truncate((_root + "/board/internal_flash.bin").c_str(), 1024), 0);
	EXPECT_EQ(vyr_flash_model_attach(), -EINVAL);
	EXPECT_FALSE(vyr_flash_model_attached());
}

TEST_F(FlashModelTest, StatisticsCountWordsAndErases)
{
	const auto data = pattern(4 * kWord, 2);
	ASSERT_EQ(up_progmem_write(up_progmem_getaddress(1), data.data(), data.size()), static_cast<ssize_t>(data.size()));
	ASSERT_EQ(up_progmem_eraseblock(2), static_cast<ssize_t>(kBlock));
	const vyr_flash_model_stats stats = vyr_flash_model_get_stats();
	EXPECT_EQ(stats.words_programmed, 4u);
	EXPECT_EQ(stats.bytes_programmed, 4u * kWord);
	EXPECT_EQ(stats.blocks_erased, 1u);
	// Four programmed words and one block erase make five operations.
	EXPECT_EQ(stats.operations, 5u);
	EXPECT_EQ(stats.errors, 0u);
}

TEST_F(FlashModelTest, APowerCutStopsEveryOperationAfterTheGivenNumber)
{
	const auto data = pattern(4 * kWord, 11);
	const size_t addr = up_progmem_getaddress(7);

	// The write needs four operations and gets two, so the third word fails. The first two words
	// hold data and the rest of the block stays erased.
	vyr_flash_model_power_cut(2, false);
	EXPECT_TRUE(vyr_flash_model_powered());
	EXPECT_EQ(up_progmem_write(addr, data.data(), data.size()), -EIO);
	EXPECT_FALSE(vyr_flash_model_powered());
	EXPECT_EQ(memcmp(at(7), data.data(), 2 * kWord), 0);
	EXPECT_TRUE(all_erased(at(7, 2 * kWord), kBlock - 2 * kWord));

	// Nothing else happens while the power is off.
	EXPECT_EQ(up_progmem_eraseblock(7), -EIO);
	EXPECT_EQ(memcmp(at(7), data.data(), 2 * kWord), 0);

	vyr_flash_model_power_restore();
	// The restored power also lifts the earlier failure: the same erase that was refused now runs.
	EXPECT_EQ(up_progmem_eraseblock(7), static_cast<ssize_t>(kBlock));
}

TEST_F(FlashModelTest, ATornCutLeavesTheRunningOperationHalfDone)
{
	const auto data = pattern(2 * kWord, 13);
	const size_t addr = up_progmem_getaddress(8);

	// The first word is allowed and the second is torn, so one and a half words hold data.
	vyr_flash_model_power_cut(1, true);
	EXPECT_EQ(up_progmem_write(addr, data.data(), data.size()), -EIO);
	EXPECT_EQ(memcmp(at(8), data.data(), kWord + kWord / 2), 0);
	EXPECT_TRUE(all_erased(at(8, kWord + kWord / 2), kWord / 2));

	// The half-programmed word is not erased: it cannot be programmed again.
	vyr_flash_model_power_restore();
	EXPECT_EQ(up_progmem_write(addr + kWord, data.data(), kWord), -EIO);

	// A torn erase leaves the second half of the block as it was.
	const size_t last_word = kBlock - kWord;
	// This word lies in the second half of the block, the part a torn erase must not touch.
	ASSERT_EQ(up_progmem_write(addr + last_word, data.data(), kWord), static_cast<ssize_t>(kWord));
	// With no operations allowed first, the erase itself is the one torn.
	vyr_flash_model_power_cut(0, true);
	EXPECT_EQ(up_progmem_eraseblock(8), -EIO);
	// The first half held the words programmed above, so this shows that data was really erased
	// there.
	EXPECT_TRUE(all_erased(at(8), kBlock / 2));
	EXPECT_EQ(memcmp(at(8, last_word), data.data(), kWord), 0);
}

TEST_F(FlashModelTest, WritingThroughAReadAddressStopsTheProgram)
{
	// A store into flash is a bus fault on the chip; the host's read-only view stops the process.
	volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(up_progmem_getaddress(15));
	// The death test runs the store in a child process, so the fault does not end the test
	// program. The volatile pointer keeps the compiler from dropping the store.
	EXPECT_DEATH(*p = 0, "");
}

} // namespace
