// The alternative estimators in the booted firmware on the host world at rest: the hover thrust
// estimator that the multicopter applications start, the landing target estimator's task on
// request, and, with ATT_EN and LPE_EN set and the navigation filter off, the attitude filter
// and the local position estimator that the start-up script starts in its place.
#include "console_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <math.h>
#include <stdio.h>
#include <string>

namespace
{

using vyr_test::ConsoleSession;
using vyr_test::Record;

class SystemAlternativeEstimators : public ConsoleSession
{
protected:
	// The output of a command, asked again (a little platform time apart) until it contains
	// `text` or the host's clock passes the deadline.
	std::string output_until(const std::string &command, const std::string &text)
	{
		std::string out;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);

		do {
			out = output_of(command);

			if (out.find(text) != std::string::npos) {
				break;
			}

			run("usleep 20000");
		} while (std::chrono::steady_clock::now() < deadline);

		return out;
	}
};

TEST_F(SystemAlternativeEstimators, HoverThrustAndLandingTargetEstimatorsBesideTheNavigationFilter)
{
	const std::string hover = output_of("mc_hover_thrust_estimator status");
	EXPECT_NE(hover.find("mc_hover_thrust_estimator: cycle time"), std::string::npos) << hover;

	EXPECT_NE(output_of("landing_target_estimator status").find("not started"), std::string::npos);
	run("landing_target_estimator start");
	EXPECT_NE(output_of("landing_target_estimator start").find("already running"), std::string::npos);
	EXPECT_NE(output_of("landing_target_estimator status").find("running"), std::string::npos);
	run("landing_target_estimator stop");
	const std::string stopped = output_until("landing_target_estimator status", "not started");
	EXPECT_NE(stopped.find("not started"), std::string::npos) << stopped;
}

TEST_F(SystemAlternativeEstimators, AttitudeFilterAndLocalPositionEstimatorInTheNavigationFilterPlace)
{
	run("param set VOZ2_EN 0");
	run("param set ATT_EN 1");
	run("param set LPE_EN 1");
	run("param save");
	shut_down();
	boot();

	const std::string boot_output = _fc->output();
	// The console cuts the line at 126 characters, within its last field.
	EXPECT_NE(boot_output.find("fuse gps: 1, flow: 0, vis_pos: 0, landing_target: 0, land: 1, pub_agl_z: 0, flow_gyro: 0"),
		  std::string::npos) << boot_output;
	EXPECT_NE(output_of("attitude_estimator_q status").find("running"), std::string::npos);
	EXPECT_NE(output_of("local_position_estimator status").find("running"), std::string::npos);

	// The world is level: the attitude filter's first sample already says so.
	const Record attitude = poll_single("vehicle_attitude", [](const Record & r) {
		float roll = NAN;
		float pitch = NAN;
		const std::string q = r.text("q");
		const size_t at = q.find("(Roll: ");
		return at != std::string::npos && sscanf(q.c_str() + at, "(Roll: %f deg, Pitch: %f deg", &roll, &pitch) == 2
		       && fabsf(roll) < 2.f && fabsf(pitch) < 2.f;
	});
	EXPECT_TRUE(attitude.found());
	EXPECT_NE(attitude.text("q").find("(Roll: "), std::string::npos) << attitude.text("q");

	// At rest on the ground: the barometer gives the altitude, the land detector the horizontal
	// position.
	const Record lpos = poll_single("vehicle_local_position", [](const Record & r) {
		return r.text("xy_valid") == "True" && r.text("z_valid") == "True";
	});
	EXPECT_EQ(lpos.text("xy_valid"), "True");
	EXPECT_EQ(lpos.text("z_valid"), "True");
	EXPECT_LT(fabsf(lpos.number("vx")), 0.1f);

	// Only one estimator of the attitude at a time.
	const std::string again = output_of("attitude_estimator_q start");
	EXPECT_NE(again.find("already running"), std::string::npos) << again;
}

} // namespace
