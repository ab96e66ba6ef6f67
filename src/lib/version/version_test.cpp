/*
 * Checks the packing of version tags, the queries on the build constants, and the identity and
 * revision routines. The tag tests are tables of inputs and expected numbers that need no setup.
 * The identity tests share a fixture that loads a known unique id into the chip layer before each
 * test and restores the defaults afterwards; the revision test also sets its own id code for each
 * case.
 */
#include "board_identity.h"
#include "version.h"

#include <vyr/chip_id.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>

namespace
{

// One tag and the packed number expected for it, used for both the firmware and the vendor
// packing.
struct TagCase {
	const char *tag;
	uint32_t number;
};

TEST(VersionTag, PacksNumbersAndReleaseType)
{
	// In "v2.3.4-rc1" the runs 2, 3 and 4 fill the upper three bytes and the type 192 (0xC0) the
	// lowest. For "v300.2.1", 300 - 256 = 44 = 0x2C.
	const TagCase cases[] = {
		{"v2.3.4", 0x020304FF},
		{"v2.3.4-rc1", 0x020304C0},
		{"v2.3.4-beta2", 0x02030480},
		{"v2.3.4-alpha1", 0x02030440},
		{"v2.3.4-5-gabc", 0x02030400},   // a commit count after the tag: development
		{"v2.3.4-dev", 0x02030400},
		{"v2.3.4-mine", 0x02030400},     // a suffix naming no pre-release kind: not a release
		{"v1.15.0-rc2-7-g1234567", 0x010F00C0}, // three dashes, two dots: the letters decide
		{"v300.2.1", 0x2C0201FF},        // runs are cut to their low 8 bits
		{"v2.3", 0},
		{"v2", 0},
		{"release", 0},
		{"", 0},
	};

	for (const TagCase &c : cases) {
		SCOPED_TRACE(c.tag);
		EXPECT_EQ(version_tag_to_number(c.tag), c.number);
	}

	EXPECT_EQ(version_tag_to_number(nullptr), 0u);
}

TEST(VersionTag, VendorNumberComesFromTheSecondTriple)
{
	// Run collection stops at six, so the 1 of "-rc1" in the second case does not disturb the
	// count; the letters only set the type byte. Five runs match no accepted form and give 0.
	const TagCase cases[] = {
		{"v1.2.3-4.5.6", 0x040506FF},
		{"v1.2.3-4.5.6-rc1", 0x04050600 | 0xC0},
		{"v1.2.3", 0xFF},             // three runs: the type alone
		{"v1.2.3-4-g1234567", 0x00},  // fourth run ended by '-': the type alone (dev)
		{"v1.2.3.4.5", 0},
		{"v1.2", 0},
	};

	for (const TagCase &c : cases) {
		SCOPED_TRACE(c.tag);
		EXPECT_EQ(version_tag_to_vendor_version_number(c.tag), c.number);
	}
}

TEST(VersionQueries, FirmwareVersionMatchesItsTagAndHash)
{
	// Compared through the tag rather than a fixed number, so the check holds when the build's tag
	// changes.
	EXPECT_EQ(vyr_firmware_version(), version_tag_to_number(vyr_firmware_version_tag()));

	const std::string hash = vyr_firmware_version_string();
	// An assertion, because the prefix comparison below relies on a full-length hash. Sixteen hex
	// digits are exactly 64 bits.
	ASSERT_EQ(hash.size(), 40u);
	EXPECT_EQ(vyr_firmware_version_binary(), std::stoull(hash.substr(0, 16), nullptr, 16));
	EXPECT_STREQ(vyr_board_name(), "MORVET_H743");
	EXPECT_EQ(vyr_board_version(), 54u);
	EXPECT_STREQ(vyr_firmware_git_branch(), "MorvetH743v1");
	EXPECT_STREQ(vyr_os_name(), "NuttX");
}

class BoardIdentity : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// All twelve bytes differ, so a swap of words or of bytes within a word shows up in the
		// comparisons.
		const uint32_t words[3] = {0x11223344, 0x55667788, 0x99AABBCC};
		vyr_chip_uid_set(words);
	}

	void TearDown() override
	{
		// The id code is restored here too, since the revision test leaves its last case set.
		const uint32_t zero[3] = {0, 0, 0};
		vyr_chip_uid_set(zero);
		vyr_chip_idcode_set(VYR_CHIP_IDCODE_DEFAULT);
	}
};

TEST_F(BoardIdentity, ManufacturerIdPutsTheHighestWordFirst)
{
	mfguid_t id;
	ASSERT_EQ(board_get_mfguid(id), 12);
	const uint8_t expected[12] = {0x99, 0xAA, 0xBB, 0xCC, 0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44};
	EXPECT_EQ(0, memcmp(id, expected, sizeof(expected)));

	vyr_guid_t guid;
	ASSERT_EQ(board_get_vyr_guid(guid), 18);
	const uint8_t head[6] = {0x00, 0x06, 0, 0, 0, 0};
	EXPECT_EQ(0, memcmp(guid, head, sizeof(head)));
	EXPECT_EQ(0, memcmp(guid + 6, expected, sizeof(expected)));
}

TEST_F(BoardIdentity, FormattedGuidKeepsTheLastBytesThatFit)
{
	struct Case {
		int size;
		const char *text;
	};
	const Case cases[] = {
		{37, "00060000000099aabbcc5566778811223344"},
		{64, "00060000000099aabbcc5566778811223344"},
		{9, "11223344"},
		{10, "11223344"}, // an even size counts as one less
		{1, ""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		char buffer[64];
		// Filling with 'x' leaves no stray zero byte that could pass for a terminator the routine
		// failed to write.
		memset(buffer, 'x', sizeof(buffer));
		EXPECT_EQ(board_get_vyr_guid_formated(buffer, c.size), static_cast<int>(strlen(c.text)));
		EXPECT_STREQ(buffer, c.text);
	}

	EXPECT_EQ(board_get_vyr_guid_formated(nullptr, 10), -EINVAL);
}

TEST_F(BoardIdentity, McuRevisionFromTheIdCode)
{
	struct Case {
		uint32_t idcode;
		int result;
		char rev;
		const char *family;
		bool errata;
	};
	// 0x20036450 splits into device 0x450 and revision 0x2003; bits 12 to 15 are ignored. Revision
	// 0x2001 appears with two devices because its letter depends on the family: 'X' or '3'.
	const Case cases[] = {
		{0x20036450, 0x2003, 'V', "STM32H7[4|5]xxx", false},
		{0x10036450, 0x1003, 'Y', "STM32H7[4|5]xxx", false},
		{0x20016450, 0x2001, 'X', "STM32H7[4|5]xxx", false},
		{0x30006450, -1, '?', "STM32H7[4|5]xxx", false},
		{0x20016413, 0x2001, '3', "STM32F40x", false},
		{0x10006419, 0x1000, 'A', "STM32F42x", true},
		{0x20036419, 0x2003, '5', "STM32F42x", false},
		{0x10006999, 0x1000, 'A', "STM32F???", false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.idcode);
		vyr_chip_idcode_set(c.idcode);
		char rev = 0;
		const char *family = nullptr;
		// Starts non-null so that a case without errata passes only if the call really stores
		// null. The pointer is compared, never dereferenced.
		const char *errata = reinterpret_cast<const char *>(1);
		EXPECT_EQ(board_mcu_version(&rev, &family, &errata), c.result);
		EXPECT_EQ(rev, c.rev);
		EXPECT_STREQ(family, c.family);
		EXPECT_EQ(errata != nullptr, c.errata);
	}
}

} // namespace
