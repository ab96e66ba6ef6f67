// The multicopter position controller and the land detector of the default airframe from a fresh
// boot: parameter corrections made on the backup cycle without any estimate (console warning,
// event, stored value), and the land detector on the host world (landed and at rest, free fall,
// vibration).
#include "console_session.h"

#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdlib.h>
#include <string>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;
using vyr_test::without_background_lines;

class SystemPositionLand : public ConsoleSession
{
protected:
	// The value param show prints, asked again until it is the expected one or the deadline.
	std::string param_until(const std::string &name, const std::string &expected)
	{
		std::string value;

		for (int attempt = 0; attempt < 100; attempt++) {
			const std::string out = without_background_lines(output_of("param show -q " + name));
			const size_t at = out.find("nsh> ");
			value = at == std::string::npos ? "" : out.substr(0, at);

			while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
				value.pop_back();
			}

			if (value == expected) {
				break;
			}

			run("usleep 100000");
		}

		return value;
	}

	/* Sets a parameter and listens to the events that follow: the listener starts with the
	 * latest event and prints each next one until none comes for two seconds. Returns whether
	 * the event with the id was among them; an event of another module (the commander reports
	 * its checks whenever their results change) can come between the correction and the
	 * listener's start, so the parameter is set again until the deadline. */
	bool event_after_setting(const std::string &set, uint32_t id)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		do {
			run("param " + set);
			const std::string out = output_of("listener event -n 32");
			const std::string key = "\n    id: " + std::to_string(id) + "\n";

			if (out.find(key) != std::string::npos) {
				return true;
			}
		} while (std::chrono::steady_clock::now() < deadline);

		return false;
	}
};

TEST_F(SystemPositionLand, InconsistentParametersAreCorrectedWithoutAnEstimate)
{
	struct Case {
		const char *set;
		const char *corrected;
		const char *value;
		const char *warning;
		uint32_t event_id;
	};

	const Case cases[] = {
		// The land tilt first, while the tilt limit is still 45 degrees.
		{"set MPC_TILTMAX_LND 60", "MPC_TILTMAX_LND", "45.0000", "WARN  [mc_pos_control] Land tilt has been constrained by max tilt", events::ID("mc_pos_ctrl_land_tilt_set")},
		// 90 degrees is beyond the declared range, which the console refuses; a start-up
		// script's default is not held to it.
		{"set-default MPC_TILTMAX_AIR 90", "MPC_TILTMAX_AIR", "89.0000", "WARN  [mc_pos_control] Tilt constrained to safe value", events::ID("mc_pos_ctrl_tilt_set")},
		{"set MPC_XY_CRUISE 20", "MPC_XY_CRUISE", "12.0000", "WARN  [mc_pos_control] Cruise speed has been constrained by max speed", events::ID("mc_pos_ctrl_cruise_set")},
		{"set MPC_THR_HOVER 0.1", "MPC_THR_HOVER", "0.1200", "WARN  [mc_pos_control] Hover thrust has been constrained by min/max", events::ID("mc_pos_ctrl_hover_thrust_set")},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.set);
		const size_t from = _fc->output().size();
		EXPECT_TRUE(event_after_setting(c.set, c.event_id));
		EXPECT_EQ(param_until(c.corrected, c.value), c.value);
		EXPECT_NE(_fc->wait_for(c.warning, kTimeoutMs, from), std::string::npos) << _fc->output().substr(from);
	}

	// Full responsiveness sets the accelerations, jerks and yaw limits.
	run("param set SYS_VEHICLE_RESP 1");
	EXPECT_EQ(param_until("MPC_JERK_MAX", "50.0000"), "50.0000");
	EXPECT_EQ(param_until("MPC_MAN_Y_MAX", "450.0000"), "450.0000");
}

TEST_F(SystemPositionLand, LandDetectorOnTheHostWorld)
{
	EXPECT_NE(output_of("land_detector status").find("running (multicopter)"), std::string::npos);

	// Disarmed at rest on the ground.
	Record r = poll("vehicle_land_detected", 0, [](const Record & d) { return d.text("at_rest") == "True"; });
	EXPECT_EQ(r.text("landed"), "True");
	EXPECT_EQ(r.text("maybe_landed"), "True");
	EXPECT_EQ(r.text("ground_contact"), "True");
	EXPECT_EQ(r.text("at_rest"), "True");
	EXPECT_EQ(r.text("freefall"), "False");

	// No specific force: free fall.
	run("hostsim set accel 0 0 0");
	r = poll("vehicle_land_detected", 0, [](const Record & d) { return d.text("freefall") == "True"; });
	EXPECT_EQ(r.text("freefall"), "True");
	run("hostsim set accel 0 0 -9.80665");
	r = poll("vehicle_land_detected", 0, [](const Record & d) { return d.text("freefall") == "False"; });
	EXPECT_EQ(r.text("freefall"), "False");

	// Vibration: not at rest while it runs, and for at least a second after it stops.
	run("hostsim vibration 100 0.5");
	r = poll("vehicle_land_detected", 0, [](const Record & d) { return d.text("at_rest") == "False"; });
	ASSERT_EQ(r.text("at_rest"), "False");
	run("usleep 1500000");
	EXPECT_EQ(record("vehicle_land_detected", 0).text("at_rest"), "False");
	EXPECT_EQ(record("vehicle_land_detected", 0).text("landed"), "True");

	// A sample taken before the vibration stops dates the stop from below.
	const long long before_stop = record("sensor_combined", 0).integer("timestamp");
	ASSERT_GT(before_stop, 0);
	run("hostsim vibration 0 0");
	r = poll("vehicle_land_detected", 0, [](const Record & d) { return d.text("at_rest") == "True"; });
	ASSERT_EQ(r.text("at_rest"), "True");
	EXPECT_GE(r.integer("timestamp") - before_stop, 1000000);
}

} // namespace
