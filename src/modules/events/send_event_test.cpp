// The background event tasks: the RC-loss alarm and the status display driven directly by the
// test, then the module on its queue on the test clock (tasks chosen by their parameters at
// start).

#include "send_event.hpp"

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/led_control.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

#include <vector>

// Checks the background event tasks at two levels. The first two tests build an alarm or a display
// on the stack, publish failsafe_flags and vehicle_status through the fixture and call process()
// by hand, so each call works on known records. The last test starts the module through
// send_event_main, moves the test clock and waits for its cycle counter before it looks at
// results. The fixture's recorders return what was published since they were last taken, so a
// check also empties them for the next one.
extern "C" int send_event_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using events::rc_loss::RC_Loss_Alarm;
using events::status::StatusDisplay;

constexpr int ERROR_TUNE = tune_control_s::TUNE_ID_ERROR;
constexpr int STOP = tune_control_s::TUNE_ID_STOP;

class SendEventTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		// GoogleTest runs SetUpTestSuite again when tests are repeated in one process; the static
		// flag keeps the work queue manager from being started twice.
		if (!started) {
			started = true;
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
		}
	}

	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(1000000);
	}

	void flags(bool manual_control_lost, bool global_position_invalid = false)
	{
		failsafe_flags_s f{};
		f.timestamp = hrt_absolute_time();
		f.manual_control_signal_lost = manual_control_lost;
		f.global_position_invalid = global_position_invalid;
		// Fixed to invalid in every record, which is why the display test expects
		// home_position_valid() to stay false.
		f.home_position_invalid = true;
		_flags_pub.publish(f);
	}

	void status(bool armed, uint8_t nav_state = vehicle_status_s::NAVIGATION_STATE_MANUAL)
	{
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		s.nav_state = nav_state;
		_status_pub.publish(s);
	}

	// The tune of each record since the last call (NONE when there was none), checking the fields
	// that go with it.
	std::vector<int> tunes()
	{
		std::vector<int> out;

		for (const tune_control_s &t : _tunes.take()) {
			EXPECT_TRUE(t.tune_override);
			// STOP has to come at the lowest volume and the error tune at the highest, so a tune
			// with the other one's volume fails here.
			EXPECT_EQ(t.volume, t.tune_id == STOP ? tune_control_s::VOLUME_LEVEL_MIN : tune_control_s::VOLUME_LEVEL_MAX);
			out.push_back(t.tune_id);
		}

		return out;
	}

	vEDO::Publication<failsafe_flags_s> _flags_pub{ORB_ID(failsafe_flags)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vyr_test::TopicRecorder<tune_control_s> _tunes{ORB_ID(tune_control)};
	vyr_test::TopicRecorder<led_control_s> _leds{ORB_ID(led_control)};
};

// The input of one process() call and the exact tunes it must produce; an empty list demands
// silence.
struct Step {
	bool armed;
	int manual_control;  // 1 present, 0 lost
	std::vector<int> expected;
	// False leaves vehicle_status unpublished in that step, so the alarm gets new failsafe flags
	// only and must not repeat its tune.
	bool status_update{true};
};

TEST_F(SendEventTest, TheRcLossAlarmSoundsOnlyAfterAFlightWithRcThatEndedWithoutIt)
{
	struct Case {
		const char *name;
		std::vector<Step> steps;
	} cases[] = {
		{"armed with RC, RC lost, disarmed; RC back", {
				{false, 1, {}}, {true, 1, {}}, {true, 0, {}}, {false, 0, {ERROR_TUNE}}, {false, 0, {ERROR_TUNE}},
				{false, 0, {}, false}, {false, 1, {STOP}}, {false, 1, {}},
			}
		},
		{"disarmed with RC, then lost", {{true, 1, {}}, {false, 1, {}}, {false, 0, {ERROR_TUNE}}, {false, 1, {STOP}}}},
		{"armed again while lost: stops", {{true, 1, {}}, {false, 0, {ERROR_TUNE}}, {true, 0, {STOP}}, {false, 0, {ERROR_TUNE}}}},
		{"never armed", {{false, 1, {}}, {false, 0, {}}, {false, 0, {}}}},
		{"never RC", {{false, 0, {}}, {true, 0, {}}, {false, 0, {}}}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new alarm for each case, so that what it remembers of arming and RC does not carry
		// over. The first step of each case publishes both topics, which replaces the records of
		// the case before.
		RC_Loss_Alarm alarm;
		int step = 0;

		for (const Step &s : c.steps) {
			SCOPED_TRACE(step++);

			flags(s.manual_control == 0);

			if (s.status_update) {
				status(s.armed);
			}

			alarm.process();
			// In the first case the two disarmed updates without RC each give ERROR_TUNE, the step
			// without a status update gives nothing, the return of RC gives a single STOP, and the
			// step after it is silent again.
			EXPECT_EQ(tunes(), s.expected);
		}
	}
}

TEST_F(SendEventTest, TheStatusDisplayLightsCyanOnceAndThenOnlyFollowsTheState)
{
	StatusDisplay display;
	// The recorder belongs to the fixture and so exists before the display; it catches the record
	// published by the constructor.
	std::vector<led_control_s> leds = _leds.take();
	ASSERT_EQ(leds.size(), 1u);
	EXPECT_EQ(leds[0].led_mask, 0xff);
	EXPECT_EQ(leds[0].color, led_control_s::COLOR_CYAN);
	EXPECT_EQ(leds[0].mode, led_control_s::MODE_ON);
	EXPECT_EQ(leds[0].num_blinks, 0);
	EXPECT_EQ(leds[0].priority, 0);
	// Exact equality works because the test does not move the clock after the construction.
	EXPECT_EQ(leds[0].timestamp, hrt_absolute_time());

	flags(false, true);
	status(true, vehicle_status_s::NAVIGATION_STATE_POSCTL);
	battery_status_s battery{};
	battery.warning = battery_status_s::WARNING_LOW;
	vEDO::Publication<battery_status_s> battery_pub{ORB_ID(battery_status)};
	battery_pub.publish(battery);
	display.process();
	EXPECT_FALSE(display.gps_lock_valid());
	EXPECT_FALSE(display.home_position_valid());
	EXPECT_EQ(display.nav_state(), vehicle_status_s::NAVIGATION_STATE_POSCTL);
	EXPECT_EQ(display.battery_status_warning(), battery_status_s::WARNING_LOW);

	// Only failsafe_flags is new this time: one updated topic is enough for process() to refresh
	// the remembered state.
	flags(false, false);
	display.process();
	EXPECT_TRUE(display.gps_lock_valid());
	// The cyan record was taken above, so a record found here could only come from the process()
	// calls.
	EXPECT_TRUE(_leds.take().empty());
}

// Moves the clock on by one cycle period at a time until the module completed n more cycles.
bool run_cycles(uint32_t n)
{
	events::SendEvent *module = events::SendEvent::get_instance();

	if (module == nullptr) {
		return false;
	}

	// With 1 cycle done and n = 2 the target is 3.
	const uint32_t target = module->cycles() + n;

	for (uint32_t i = 0; i < n; i++) {
		const uint32_t before = module->cycles();
		vyr_test_clock_advance(33333);

		// Waiting before the next advance gives each step of 33333 us (a thirtieth of a second) a
		// cycle of its own, instead of letting the clock run ahead of the module.
		if (!vyr_test::wait_for([&] { return module->cycles() > before; })) {
			return false;
		}
	}

	return module->cycles() >= target;
}

// Stops the module; stopping waits in sleeps of the platform clock, which another thread moves on.
int stop_send_event()
{
	vyr_test::TestClockDriver clock;
	return vyr_test::run_entry(send_event_main, "send_event", "stop").status;
}

TEST_F(SendEventTest, TheModuleRunsTheTasksChosenAtStartAt30Hz)
{
	const int32_t on = 1;
	// Both parameters have to be set before the start command, as the tasks are created from them
	// there and not later.
	ASSERT_EQ(param_set(param_find("EV_TSK_STAT_DIS"), &on), 0);
	ASSERT_EQ(param_set(param_find("EV_TSK_RC_LOSS"), &on), 0);

	ASSERT_EQ(vyr_test::run_entry(send_event_main, "send_event", "start").status, 0);
	events::SendEvent *module = events::SendEvent::get_instance();
	ASSERT_NE(module, nullptr);
	ASSERT_NE(module->status_display(), nullptr);
	ASSERT_NE(module->rc_loss_alarm(), nullptr);
	EXPECT_EQ(_leds.take().size(), 1u) << "the cyan record at start";

	// The first cycle 10 ms after start.
	vyr_test_clock_advance(9999);
	// At 9999 us the count must still be 0; the next microsecond completes the 10 ms.
	EXPECT_EQ(module->cycles(), 0u);
	vyr_test_clock_advance(1);
	ASSERT_TRUE(vyr_test::wait_for([&] { return module->cycles() == 1; }));

	// Armed with RC, then disarmed without: the alarm on each status update.
	flags(false);
	status(true);
	ASSERT_TRUE(run_cycles(1));
	flags(true);
	status(false);
	// Two cycles but one new vehicle_status record, so the alarm sounds once. The status(false)
	// that follows brings the second of the two tunes expected below.
	ASSERT_TRUE(run_cycles(2));
	status(false);
	ASSERT_TRUE(run_cycles(1));
	EXPECT_EQ(tunes(), (std::vector<int> {ERROR_TUNE, ERROR_TUNE}));
	EXPECT_TRUE(_leds.take().empty()) << "no LED record after the first";

	const vyr_test::CommandResult shown = vyr_test::run_entry(send_event_main, "send_event", "status");
	EXPECT_NE(shown.out.find("status display on, RC-loss alarm on"), std::string::npos) << shown.out;

	// A parameter change takes effect only after a restart.
	const int32_t off = 0;
	ASSERT_EQ(param_set(param_find("EV_TSK_RC_LOSS"), &off), 0);
	ASSERT_EQ(param_set(param_find("EV_TSK_STAT_DIS"), &off), 0);
	ASSERT_TRUE(run_cycles(2));
	EXPECT_NE(module->rc_loss_alarm(), nullptr);

	EXPECT_EQ(stop_send_event(), 0);
	ASSERT_EQ(vyr_test::run_entry(send_event_main, "send_event", "start").status, 0);
	// The instance is fetched anew, since the old pointer belongs to the module that was stopped.
	module = events::SendEvent::get_instance();
	ASSERT_NE(module, nullptr);
	EXPECT_EQ(module->status_display(), nullptr);
	EXPECT_EQ(module->rc_loss_alarm(), nullptr);
	// Without a display task no cyan record is published at this second start.
	EXPECT_TRUE(_leds.take().empty());
	vyr_test_clock_advance(10000);
	ASSERT_TRUE(vyr_test::wait_for([&] { return module->cycles() == 1; }));
	status(false);
	ASSERT_TRUE(run_cycles(1));
	EXPECT_TRUE(tunes().empty());
	// The fixture has no TearDown, so the test stops the module itself.
	EXPECT_EQ(stop_send_event(), 0);
}

} // namespace
