// The board's reset services: the reset-mode word and the reset handler.

#include <vyr/boardctl.h>
#include <vyr/fs.h>
#include <vyr/reset.h>
#include <vyr/rtc_backup.h>
#include <vyr_platform_common/board_reset.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Exit codes the hook has seen, at file scope because the hook receives the exit code and nothing
// else. SetUp empties it, and the reset table empties it again before each case.
std::vector<int> resets;

void record_reset(int exit_code)
{
	resets.push_back(exit_code);
}

// Runs each test with a fresh temporary directory as file-system root, the backup registers
// attached and a hook that records a reset. TearDown puts the earlier hook back first and removes
// the directory last, after the registers are detached and the root is unset.
class BoardResetTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/vyr_board_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_rtc_bkp_attach(), 0);
		resets.clear();
		_previous = vyr_set_reset_hook(record_reset);
	}

	void TearDown() override
	{
		vyr_set_reset_hook(_previous);
		vyr_rtc_bkp_detach();
		vyr_fs_set_root(nullptr);
		std::filesystem::remove_all(_root);
	}

	std::string _root;
	vyr_reset_hook_t _previous{nullptr};
};

TEST_F(BoardResetTest, EachModeWritesItsWord)
{
	// In the CAN case the argument's low byte is masked off: 0x123456FF becomes 0x12345600, which
	// or-ed with 0xB0080000 gives 0xB23C5600.
	const struct {
		const char *name;
		int mode;
		uint32_t arg;
		int result;
		uint32_t word;
	} cases[] = {
		{"clear", BOARD_RESET_MODE_CLEAR, 0, 0, 0x00000000u},
		{"boot loader", BOARD_RESET_MODE_BOOT_TO_BL, 0, 0, 0xB007B007u},
		{"valid application", BOARD_RESET_MODE_BOOT_TO_VALID_APP, 0, 0, 0xB0070002u},
		{"CAN boot loader keeps bits 8-31 of the argument", BOARD_RESET_MODE_CAN_BL, 0x123456FFu, 0, 0xB0080000u | 0x12345600u},
		{"firmware ok", BOARD_RESET_MODE_RTC_BOOT_FWOK, 0, 0, 0xB0093A26u},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(board_configure_reset(static_cast<board_reset_mode_t>(c.mode), c.arg), c.result);
		EXPECT_EQ(vyr_rtc_bkp_read(BOARD_RESET_MODE_RTC_REGISTER), c.word);
	}

	// The backup domain is closed again after each write.
	EXPECT_EQ(vyr_rtc_bkp_write(BOARD_RESET_MODE_RTC_REGISTER, 1), -EACCES);
}

TEST_F(BoardResetTest, AnUnknownModeLeavesTheRegisterAlone)
{
	ASSERT_EQ(board_configure_reset(BOARD_RESET_MODE_BOOT_TO_VALID_APP, 0), 0);
	// Mode 5 reaches the default branch, which returns before the backup domain is opened, so the
	// word stored just above survives.
	EXPECT_EQ(board_configure_reset(static_cast<board_reset_mode_t>(5), 0), -1);
	EXPECT_EQ(vyr_rtc_bkp_read(BOARD_RESET_MODE_RTC_REGISTER), 0xB0070002u);
}

TEST_F(BoardResetTest, OnlyAResetIntoTheBootLoaderWritesTheWord)
{
	const struct {
		const char *name;
		uintptr_t status;
		int exit_code;
		uint32_t word;
	} cases[] = {
		{"normal reset", 0, VYR_EXIT_REBOOT, 0xB0080000u | 0x11111100u},
		{"processor's own loader", 2, VYR_EXIT_REBOOT_ISP, 0xB0080000u | 0x11111100u},
		{"boot loader", 1, VYR_EXIT_REBOOT_BOOTLOADER, 0xB007B007u},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A recognisable word that a reset must keep.
		ASSERT_EQ(board_configure_reset(BOARD_RESET_MODE_CAN_BL, 0x111111FFu), 0);
		ASSERT_EQ(vyr_rtc_bkp_read(0), 0xB0080000u | 0x11111100u);
		resets.clear();
		// The hook returns, so board_reset runs on to its return 0. Every status here is at least
		// 0, so each case also waits out the 100 ms pause for the ESCs.
		EXPECT_EQ(boardctl(BOARDIOC_RESET, c.status), 0);
		ASSERT_EQ(resets.size(), 1u);
		EXPECT_EQ(resets[0], c.exit_code);
		EXPECT_EQ(vyr_rtc_bkp_read(0), c.word);
	}

	EXPECT_EQ(boardctl(99, 0), -ENOTTY);
}

TEST(ProcessorReset, EndsTheProcessWithTheExitCode)
{
	// No fixture here, so record_reset is not installed and the call really exits; EXPECT_EXIT
	// runs it in a child process to keep the test program alive.
	EXPECT_EXIT(vyr_processor_reset(VYR_EXIT_REBOOT_BOOTLOADER), ::testing::ExitedWithCode(VYR_EXIT_REBOOT_BOOTLOADER), "");
	EXPECT_EXIT(vyr_processor_reset(VYR_EXIT_REBOOT), ::testing::ExitedWithCode(VYR_EXIT_REBOOT), "");
}

} // namespace
