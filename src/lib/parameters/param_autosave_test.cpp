// The automatic save on the test clock: its delays after a change, the minimum interval between
// saves, the postponement while armed, disabling, the retries of a failing save, and the
// shutdown lock it holds from a change until the change is written.

#include "param_internal.h"
#include "param_persistence_internal.h"
#include "persistence_test_support.h"
#include "shutdown_internal.h"

#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/log_message.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/flash_model.h>
#include <vyr/reset.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>
#include <vyr_platform_common/shutdown.h>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>

#include <string>
#include <vector>

using namespace persistence_test;

namespace
{

// Time since the start (hrt_init) before each test: long after the last save attempt, which
// counts as made at the start.
constexpr uint64_t kUptimeUs = 100000000;
constexpr uint64_t kStepUs = 1000;

class Environment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
		vyr_log_initialize();
		param_init();
	}
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class AutosaveTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		vyr_test_clock_advance(kUptimeUs);
		reset_store();
		ASSERT_EQ(board.power_up(), 0);
		set_armed(false);
		ASSERT_EQ(param_autosave_init(), 0);
		param_control_autosave(true);
		while (_log.update(&_line)) {}

		_lines.clear();
	}

	void TearDown() override
	{
		vyr_shutdown_forget_request();
		vyr::param_autosave_deinit();
		set_armed(false);
		board.power_down();
		reset_store();
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}

	void set_armed(bool armed)
	{
		actuator_armed_s record{};
		record.timestamp = hrt_absolute_time();
		record.armed = armed;
		_armed_pub.publish(record);
	}

	// Lets the autosave's queue run everything the clock has made due so far: items on one
	// queue run in the order they were queued.
	static void settle()
	{
		vyr::WorkItemSingleShot shot(vyr::wq_configurations::lp_default, [](void *) {}, nullptr);
		shot.ScheduleNow();
		shot.wait();
	}

	// Advances the clock by us in 1 ms steps; returns the times (since the start of the call)
	// at which a new entry reached flash.
	std::vector<uint64_t> advance(uint64_t us)
	{
		std::vector<uint64_t> saves;
		const uint64_t begin = hrt_absolute_time();

		for (uint64_t t = 0; t < us; t += kStepUs) {
			const uint32_t before = vyr_flash_model_get_stats().words_programmed;
			vyr_test_clock_advance(kStepUs);
			settle();

			// The log topic keeps only a few lines: collect them as they come.
			while (_log.update(&_line)) {
				_lines.emplace_back(_line.text);
			}

			if (vyr_flash_model_get_stats().words_programmed != before) {
				saves.push_back(hrt_absolute_time() - begin);
			}
		}

		return saves;
	}

	// The texts of the log lines published during advance() calls so far.
	const std::vector<std::string> &log_lines() const { return _lines; }

	TempRoot root;
	FlashBoard board;

private:
	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Subscription _log{ORB_ID(log_message)};
	log_message_s _line{};
	std::vector<std::string> _lines;
};

TEST_F(AutosaveTest, AChangeAfterAQuietPeriodIsSaved300MsLater)
{
	set_i("SYS_AUTOSTART", 4001);
	EXPECT_EQ(advance(1000000), (std::vector<uint64_t> {300000}));
	EXPECT_FALSE(param_value_unsaved(param_find_no_notification("SYS_AUTOSTART")));

	// The store reports the save.
	vyr_test::StdoutCapture out;
	param_print_status();
	const std::string text = out.text();
	EXPECT_NE(text.find("INFO  [parameters] auto save: on\n"), std::string::npos) << text;
	EXPECT_NE(text.find("INFO  [parameters] last auto save: 0.700 seconds ago\n"), std::string::npos) << text;
}

TEST_F(AutosaveTest, SavesAreAtLeastTwoSecondsApart)
{
	// Two changes 0.5 s apart: the first is saved 0.3 s after it, the second 2 s after that save.
	set_i("SYS_AUTOSTART", 1);
	std::vector<uint64_t> saves = advance(500000);
	set_i("SYS_AUTOSTART", 2);
	const std::vector<uint64_t> later = advance(3000000);

	ASSERT_EQ(saves, (std::vector<uint64_t> {300000}));
	EXPECT_EQ(later, (std::vector<uint64_t> {1800000})) << "2.3 s after the first change";

	// Several changes before the save go into that one save.
	set_i("SYS_AUTOSTART", 3);
	set_i("SYS_HITL", 1);
	set_f("MPC_XY_VEL_MAX", 5.f);
	EXPECT_EQ(advance(3000000).size(), 1u);
	reset_store();
	ASSERT_EQ(flash_param_import(), 0);
	EXPECT_EQ(get_i("SYS_AUTOSTART"), 3);
	EXPECT_EQ(get_i("SYS_HITL"), 1);
	EXPECT_EQ(get_f("MPC_XY_VEL_MAX"), 5.f);
}

TEST_F(AutosaveTest, NothingIsSavedWhileArmedAndTheChangeIsSavedSoonAfterDisarming)
{
	set_armed(true);
	set_i("SYS_AUTOSTART", 4001);
	EXPECT_TRUE(advance(10000000).empty());

	set_armed(false);
	const std::vector<uint64_t> saves = advance(2000000);
	ASSERT_EQ(saves.size(), 1u);
	EXPECT_LE(saves[0], 1000000u);
	EXPECT_FALSE(param_value_unsaved(param_find_no_notification("SYS_AUTOSTART")));
}

TEST_F(AutosaveTest, DisablingDropsAScheduledSaveAndStopsNewOnes)
{
	set_i("SYS_AUTOSTART", 1);
	advance(100000);
	param_control_autosave(false);
	set_i("SYS_AUTOSTART", 2);
	EXPECT_TRUE(advance(5000000).empty());

	vyr_test::StdoutCapture out;
	param_print_status();
	EXPECT_NE(out.text().find("auto save: off"), std::string::npos);

	param_control_autosave(true);
	set_i("SYS_AUTOSTART", 3);
	EXPECT_EQ(advance(1000000), (std::vector<uint64_t> {300000}));
}

TEST_F(AutosaveTest, AFailingSaveIsRetriedThreeTimes)
{
	set_i("SYS_AUTOSTART", 4001);
	vyr_flash_model_power_cut(0, false);
	EXPECT_TRUE(advance(10000000).empty());

	const std::vector<std::string> &lines = log_lines();
	int retries = 0;
	int failures = 0;

	for (const std::string &line : lines) {
		retries += line == "[parameters] param auto save unavailable (-27), retrying..";
		failures += line == "[parameters] param auto save failed (-27)";
	}

	EXPECT_EQ(retries, 3);
	EXPECT_EQ(failures, 1);
	EXPECT_TRUE(param_value_unsaved(param_find_no_notification("SYS_AUTOSTART")));

	// After the last retry nothing is scheduled; the next change starts over.
	vyr_flash_model_power_restore();
	EXPECT_TRUE(advance(3000000).empty());
	set_i("SYS_AUTOSTART", 4002);
	EXPECT_EQ(advance(1000000).size(), 1u);
}

TEST_F(AutosaveTest, LoadingAFileIsNotAChangeToSave)
{
	set_i("SYS_AUTOSTART", 4001);
	ASSERT_EQ(advance(1000000).size(), 1u);
	root.write("/fs/microsd/load.bson", DocBuilder().int32("SYS_HITL", 1).doc());

	const int fd = vyr_open("/fs/microsd/load.bson", O_RDONLY);
	ASSERT_GE(fd, 0);
	vyr_test::StdoutCapture quiet;
	EXPECT_EQ(param_load(fd), 0);
	vyr_close(fd);
	EXPECT_TRUE(advance(3000000).empty());
	EXPECT_EQ(get_i("SYS_AUTOSTART"), 0);
	EXPECT_EQ(get_i("SYS_HITL"), 1);
}

TEST_F(AutosaveTest, AChangeHoldsTheShutdownLockUntilItIsWrittenOrDropped)
{
	ASSERT_EQ(vyr_shutdown_lock_count(), 0);

	// Waiting for its delay, the save already holds off a reset.
	set_i("SYS_AUTOSTART", 1);
	EXPECT_EQ(vyr_shutdown_lock_count(), 1);
	EXPECT_TRUE(advance(299000).empty());
	EXPECT_EQ(vyr_shutdown_lock_count(), 1);
	ASSERT_EQ(advance(2000).size(), 1u);
	EXPECT_EQ(vyr_shutdown_lock_count(), 0) << "released once written";

	// Several changes before the save: one hold.
	set_i("SYS_AUTOSTART", 2);
	set_i("SYS_HITL", 1);
	EXPECT_EQ(vyr_shutdown_lock_count(), 1);
	EXPECT_EQ(advance(3000000).size(), 1u);
	EXPECT_EQ(vyr_shutdown_lock_count(), 0);

	// Postponed while armed, still held; written after disarming.
	set_armed(true);
	set_i("SYS_AUTOSTART", 3);
	EXPECT_TRUE(advance(3000000).empty());
	EXPECT_EQ(vyr_shutdown_lock_count(), 1);
	set_armed(false);
	EXPECT_EQ(advance(1500000).size(), 1u);
	EXPECT_EQ(vyr_shutdown_lock_count(), 0);

	// A dropped save lets go as well.
	set_i("SYS_AUTOSTART", 4);
	EXPECT_EQ(vyr_shutdown_lock_count(), 1);
	param_control_autosave(false);
	EXPECT_EQ(vyr_shutdown_lock_count(), 0);
	param_control_autosave(true);

	// Retries keep holding it; after the last one it is released.
	set_i("SYS_AUTOSTART", 5);
	vyr_flash_model_power_cut(0, false);
	EXPECT_TRUE(advance(4000000).empty());
	EXPECT_EQ(vyr_shutdown_lock_count(), 1) << "between retries";
	EXPECT_TRUE(advance(6000000).empty());
	EXPECT_EQ(vyr_shutdown_lock_count(), 0);
}

TEST_F(AutosaveTest, DuringAShutdownAFailingSaveIsReportedOnceAndNotRetried)
{
	// A reset far in the future: the shutdown is under way, the reset itself does not come.
	const vyr_reset_hook_t previous = vyr_set_reset_hook([](int) {});
	ASSERT_EQ(vyr_reboot_request(REBOOT_REQUEST, 60000000), 0);

	set_i("SYS_AUTOSTART", 4001);
	vyr_flash_model_power_cut(0, false);
	EXPECT_TRUE(advance(10000000).empty());

	int retries = 0;
	int failures = 0;

	for (const std::string &line : log_lines()) {
		retries += line.find("retrying") != std::string::npos;
		failures += line == "[parameters] param auto save failed (-27)";
	}

	EXPECT_EQ(retries, 0);
	EXPECT_EQ(failures, 1);
	EXPECT_EQ(vyr_shutdown_lock_count(), 0) << "the reset is not held up";

	vyr_shutdown_forget_request();
	vyr_set_reset_hook(previous);
}

} // namespace
