/*
 * Checks the battery precheck and the timing of the whole ESC calibration on a test clock. The
 * calibration runs under a driver whose callback publishes battery records, while a recorder
 * collects the motor requests. Those requests are then folded into bursts, and the number, values,
 * actions and spacing of the bursts are compared with the case.
 */
#include "esc_calibration.hpp"
#include "calibration_test_support.h"

#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/topic_watch.h>
#include <vEDO/topics/actuator_test.h>
#include <vEDO/topics/battery_status.h>

#include <gtest/gtest.h>

#include <math.h>
#include <vector>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using calibration_test::CalibrationRun;

namespace
{

// The motor requests of one value and action, and when they went out.
struct Burst {
	float value;
	uint8_t action;
	uint64_t time_us;
	int motors;
};

// Starts a new burst whenever value or action changes, stamped with the first record's time. The
// motor count rises only on the next expected function: after 101 and 102 it waits for 103, so 12
// proves that 101..112 came in ascending order. Neighbouring bursts with equal value and action
// would merge into one.
std::vector<Burst> bursts(const std::vector<actuator_test_s> &records)
{
	std::vector<Burst> out;

	for (const actuator_test_s &r : records) {
		if (out.empty() || out.back().value != r.value || out.back().action != r.action) {
			out.push_back({r.value, r.action, r.timestamp, 0});
		}

		if (r.function == actuator_test_s::FUNCTION_MOTOR1 + out.back().motors) {
			out.back().motors++;
		}
	}

	return out;
}

TEST(EscCalibration, ABatteryConnectedAlreadyIsRefused)
{
	vEDO::Publication<battery_status_s> battery_pub{ORB_ID(battery_status)};
	orb_advert_t log_pub = nullptr;
	vyr_test_clock_advance(1000); // a record stamped 0 would read as none

	battery_status_s battery{};
	battery.timestamp = hrt_absolute_time();
	battery.connected = true;
	battery_pub.publish(battery);

	{
		vyr_test::TestClockDriver clock; // the refusal's text pauses for the link
		EXPECT_FALSE(check_battery_disconnected(&log_pub));
	}

	battery.connected = false;
	battery_pub.publish(battery);
	EXPECT_TRUE(check_battery_disconnected(&log_pub));

	// A connected battery that has not reported for more than a second is not known to be there.
	battery.timestamp = hrt_absolute_time();
	battery.connected = true;
	battery_pub.publish(battery);
	vyr_test_clock_advance(1'500'000);
	EXPECT_TRUE(check_battery_disconnected(&log_pub));
}

// All motors to the maximum until the battery is connected (or 6 s), 3 s there, 5 s at the
// minimum, then released.
TEST(EscCalibration, TheMotorsGoHighThenLowThenFree)
{
	struct Case {
		const char *name;
		int64_t connect_after_us;   // -1: never
		float current_after_connect;
		int result;
		double high_s;              // time at the maximum
		const char *last_text;
	};
	// High time is the wait plus the 3 s hold: 2 + 3 = 5 s when connected, 6 + 3 = 9 s on timeout.
	// In the last case 3 A exceeds the 0 A at the start by more than 1 A, so the high phase stops
	// at 2 s without the hold.
	const Case cases[] = {
		{"battery connected after 2 s", 2'000'000, 0.5f, 0, 2.0 + 3.0, "[cal] calibration done: esc"},
		{"no battery detection", -1, 0.f, 0, 6.0 + 3.0, "[cal] calibration done: esc"},
		{"something draws current", 2'000'000, 3.f, -1, 2.0, "[cal] calibration failed: Timeout waiting for battery"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vEDO::Publication<battery_status_s> battery_pub{ORB_ID(battery_status)};
		vyr_test::TopicRecorder<actuator_test_s> requests{ORB_ID(actuator_test)};
		uint64_t start = 0;
		CalibrationRun run{do_esc_calibration};
		ASSERT_TRUE(run.drive([&](uint64_t now) {
			// The first callback fixes the origin from which the connection delay is counted.
			start = start == 0 ? now : start;
			const bool connected = c.connect_after_us >= 0 && now - start >= static_cast<uint64_t>(c.connect_after_us);
			battery_status_s battery{};
			battery.timestamp = now;
			battery.connected = connected;
			battery.current_a = connected ? c.current_after_connect : 0.f;
			battery_pub.publish(battery);
		}, 10000));

		EXPECT_EQ(run.result(), c.result);
		EXPECT_EQ(run.texts().back(), c.last_text) << run.all_texts();
		EXPECT_TRUE(run.saw("[cal] Connect battery now"));
		EXPECT_EQ(run.saw("[cal] Battery connected"), c.result == 0);

		const std::vector<Burst> b = bursts(requests.take());
		// Success gives high, low and release; failure goes from high straight to release. Low and
		// release share the value 0 and differ in the action alone.
		const size_t expected = c.result == 0 ? 3 : 2;
		ASSERT_EQ(b.size(), expected);
		EXPECT_EQ(b[0].value, 1.f);
		EXPECT_EQ(b[0].action, actuator_test_s::ACTION_DO_CONTROL);
		EXPECT_EQ(b.back().action, actuator_test_s::ACTION_RELEASE_CONTROL);

		for (const Burst &burst : b) {
			EXPECT_EQ(burst.motors, 12) << "every motor function 101..112";
		}

		EXPECT_NEAR((b[1].time_us - b[0].time_us) * 1e-6, c.high_s, 0.3);

		if (c.result == 0) {
			EXPECT_EQ(b[1].value, 0.f);
			EXPECT_EQ(b[1].action, actuator_test_s::ACTION_DO_CONTROL);
			EXPECT_NEAR((b[2].time_us - b[1].time_us) * 1e-6, 5.0, 0.3);
		}
	}
}

} // namespace
