// RTC backup registers: write protection, persistence in the board folder, bad files.

#include <vyr/fs.h>
#include <vyr/rtc_backup.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

// Runs each test on a new temporary folder set as the board's root, with the registers attached to
// a file in it. The register state is shared by the whole process, so the teardown detaches it
// before the folder is deleted. Tests detach and attach again to stand for a reset.
class RtcBackupTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vyr_rtc_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_rtc_bkp_attach(), 0);
	}

	void TearDown() override
	{
		vyr_rtc_bkp_detach();
		vyr_fs_set_root(nullptr);
		std::filesystem::remove_all(_root);
	}

	std::string _root;
};

TEST_F(RtcBackupTest, RegistersStartAtZeroAndAreWrittenOnlyWithAccessEnabled)
{
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0u);
	EXPECT_EQ(vyr_rtc_bkp_write(0, 0xB007B007u), -EACCES);
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0u);

	vyr_rtc_bkp_write_access(true);
	EXPECT_EQ(vyr_rtc_bkp_write(0, 0xB007B007u), 0);
	EXPECT_EQ(vyr_rtc_bkp_write(VYR_RTC_BKP_REGS, 1), -EINVAL);
	vyr_rtc_bkp_write_access(false);
	// Register 1 is in range, so only the withdrawn access can refuse this.
	EXPECT_EQ(vyr_rtc_bkp_write(1, 5), -EACCES);
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0xB007B007u);
	EXPECT_EQ(vyr_rtc_bkp_read(VYR_RTC_BKP_REGS), 0u);
}

TEST_F(RtcBackupTest, ValuesSurviveAResetInTheBoardFolderFile)
{
	vyr_rtc_bkp_write_access(true);
	ASSERT_EQ(vyr_rtc_bkp_write(0, 0xB0070002u), 0);
	ASSERT_EQ(vyr_rtc_bkp_write(31, 0x12345678u), 0);
	// Detaching clears the words in memory, so what is read after the next attach must come from
	// the file.
	vyr_rtc_bkp_detach();
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0u) << "no image, no registers";
	EXPECT_EQ(vyr_rtc_bkp_write(0, 1), -ENODEV);

	ASSERT_EQ(vyr_rtc_bkp_attach(), 0);
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0xB0070002u);
	EXPECT_EQ(vyr_rtc_bkp_read(31), 0x12345678u);

	// Little-endian words in the file.
	std::ifstream in(_root + "/board/rtc_backup.bin", std::ios::binary);
	unsigned char b[4];
	in.read(reinterpret_cast<char *>(b), 4);
	EXPECT_EQ(b[0], 0x02);
	EXPECT_EQ(b[3], 0xB0);
}

TEST_F(RtcBackupTest, AFileOfAnotherSizeIsRefused)
{
	vyr_rtc_bkp_detach();
	// The size must not be 0: an empty file is filled with zeros and accepted, while 7 bytes match
	// no whole set of registers.
	ASSERT_EQ(truncate((_root + "/board/rtc_backup.bin").c_str(), 7), 0);
	EXPECT_EQ(vyr_rtc_bkp_attach(), -EINVAL);
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0u);
}

} // namespace
