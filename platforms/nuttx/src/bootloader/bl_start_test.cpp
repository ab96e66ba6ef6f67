// The boot loader's start: how long it waits (reset-mode word, the image's boot delay), then the
// application, and waiting without limit when there is none to start.

#include "bl_test_support.h"

#include <bootloader_main.h>
#include <support/wait_for.h>
#include <vyr/core.h>
#include <vyr/progmem.h>
#include <vyr/reset.h>
#include <vyr/rtc_backup.h>

namespace
{

using namespace bl_test;

// With this word in backup register 0 the loader is asked to wait without limit.
constexpr uint32_t kStay = 0xB007B007u;

class StartTest : public LoaderTest
{
protected:
	// Backup registers take writes only while write access is on, so it is opened for just this
	// one word.
	void set_reset_word(uint32_t word)
	{
		vyr_rtc_bkp_write_access(true);
		ASSERT_EQ(vyr_rtc_bkp_write(0, word), 0);
		vyr_rtc_bkp_write_access(false);
	}

	// Starts the loader as after a reset and checks that it starts the application after
	// wait_ms, not before.
	void expect_start_after(uint64_t wait_ms)
	{
		start_main();
		ASSERT_TRUE(wait_ticking());
		// The test clock stands still, so the full value can be seen exactly; time moved before
		// the countdown is set would not count towards it.
		ASSERT_TRUE(vyr_test::wait_for([wait_ms] { return bl::timer_get(bl::TIMER_BL_WAIT) == wait_ms; }));
		// For 5000 ms this moves 4990 and leaves about 10; the 20 that follow pass the limit.
		advance_ms(wait_ms - 10);
		EXPECT_GT(bl::timer_get(bl::TIMER_BL_WAIT), 0u);
		EXPECT_FALSE(jumped());
		advance_ms(20);
		ASSERT_TRUE(wait_while_time_passes([this] { return jumped(); }));
		EXPECT_EQ(jump_exit_code(), VYR_EXIT_START_APP);
	}
};

TEST_F(StartTest, TheFirstWaitDependsOnTheResetWordAndTheImagesBootDelay)
{
	// Time-outs are in ms, 0 meaning no limit. 0x2A8 is the shortest image in which app_image()
	// writes the delay signature; without a delay argument it carries 0xFF, above the 30 s the
	// loader accepts.
	const struct {
		const char *name;
		uint32_t reset_word;
		Bytes image;
		unsigned timeout;
	} cases[] = {
		{"normal reset, no image", 0, {}, 5000},
		{"normal reset, an image without a delay", 0, app_image(0x2A8), 5000},
		{"stay in the loader", kStay, app_image(0x2A8), 0},
		{"another word", 0xB0070002u, {}, 5000},
		{"a delay of 8 s", 0, app_image(0x2A8, 8), 8000},
		{"a delay shorter than the wait", 0, app_image(0x2A8, 3), 5000},
		{"a delay of 30 s", 0, app_image(0x2A8, 30), 30000},
		{"no delay beyond 30 s", 0, app_image(0x2A8, 31), 5000},
		// A delay also replaces the wait without limit.
		{"stay in the loader, a delay of 8 s", kStay, app_image(0x2A8, 8), 8000},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The application starts in sector 1, and a flash unit can be programmed only once after
		// an erase, so each case begins blank.
		ASSERT_EQ(up_progmem_eraseblock(1), static_cast<ssize_t>(0x20000));

		if (!c.image.empty()) {
			put_app(c.image);
		}

		set_reset_word(c.reset_word);
		EXPECT_EQ(bootloader_start_timeout(), c.timeout);
		// Only the stay word is used up; 0xB0070002 must still read back.
		EXPECT_EQ(vyr_rtc_bkp_read(0), c.reset_word == kStay ? 0u : c.reset_word);
	}
}

TEST_F(StartTest, ANormalResetStartsTheApplicationAfterFiveSeconds)
{
	put_app(app_image(1024));
	expect_start_after(5000);
	EXPECT_EQ(vyr_core_model_view().cpacr & VYR_SCB_CPACR_FPU_FULL, VYR_SCB_CPACR_FPU_FULL) << "floating point on";
}

TEST_F(StartTest, ABootDelayInTheImageIsWaitedFor)
{
	put_app(app_image(1024, 8));
	expect_start_after(8000);
}

TEST_F(StartTest, AskedToStayTheLoaderWaitsWithoutLimitAndClearsTheWord)
{
	put_app(app_image(1024));
	set_reset_word(kStay);
	start_main();
	ASSERT_TRUE(wait_ticking());
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0u);

	advance_ms(60000);
	EXPECT_FALSE(jumped());

	// A host's reboot command ends the wait.
	ASSERT_EQ(usb.exchange({0x21, 0x20}), kOk);
	ASSERT_EQ(usb.exchange({0x30, 0x20}), kOk);
	// The pause has to be set before time moves; 101 ms then passes its 100.
	ASSERT_TRUE(vyr_test::wait_for([] { return bl::timer_get(bl::TIMER_DELAY) == 100; }));
	advance_ms(101);
	ASSERT_TRUE(wait_while_time_passes([this] { return jumped(); }));
}

TEST_F(StartTest, WithoutAValidImageTheLoaderKeepsWaiting)
{
	// Each bad image is 64 bytes, two whole flash units. The first vector lies below 0x08020000;
	// the second is 0x081E0000, the first address after the area.
	const struct {
		const char *name;
		Bytes image;
	} cases[] = {
		{"nothing", {}},
		{"a reset vector outside the area", Bytes{0, 0, 8, 0x24} + le32(0x08000101u) + Bytes(56, 0)},
		{"a reset vector past the area's end", Bytes{0, 0, 8, 0x24} + le32(kAppAddress + kAppSize) + Bytes(56, 0)},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(up_progmem_eraseblock(1), static_cast<ssize_t>(0x20000));

		if (!c.image.empty()) {
			put_app(c.image);
		}

		// Called directly, without the loader task, it must simply return.
		bl::jump_to_app();
		EXPECT_FALSE(jumped());
	}

	// Flash still holds the last rejected image when the loader starts.
	start_main();
	ASSERT_TRUE(wait_ticking());
	advance_ms(5100);
	// Back in the protocol, now without a time-out.
	advance_ms(60000);
	EXPECT_FALSE(jumped());
	EXPECT_EQ(usb.exchange({0x21, 0x20}), kOk);
}

} // namespace
