// The navigation filter with a serial flow sensor plugged into the host board's GPS 2 port and the
// downward laser, on the lockstep clock, without GNSS fusion: flow fusion starts over the laser's
// terrain and keeps the horizontal solution valid while the sensor sends, and the flow velocity
// the filter publishes follows the world's velocity.
#include "console_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string>

namespace
{

using vyr_test::Record;

// The filter's start and the fusion's in the firmware's time, with a wide margin of the host's
// time for a loaded machine.
constexpr int kFlowWaitMs = 120000;

class SystemVoz2Flow : public vyr_test::ConsoleSession
{
protected:
	SystemVoz2Flow()
	{
		// Before the sensor drivers start: the sensor on the port its driver is told, the laser,
		// and flow as the only horizontal aiding.
		_config = "hostsim plug thoneflow ttyS2\n"
			  "param set SENS_TFLOW_CFG 202\n"
			  "param set SENS_EN_SF1XX 6\n"
			  "param set VOZ2_GPS_CTRL 0\n"
			  "hostsim set range 1.5\n";
	}

	// The two numbers of an array field ("[0.5, 0.0]").
	static bool pair(const Record &r, const char *name, float out[2])
	{
		return sscanf(r.text(name).c_str(), "[%f, %f]", &out[0], &out[1]) == 2;
	}

	// The latest flow velocity record once its north/east velocity is within tolerance of (n, e).
	Record wait_for_flow_velocity(float north, float east, float tolerance)
	{
		return poll("estimator_optical_flow_vel", 0, [&](const Record & r) {
			float v[2];
			return pair(r, "vel_ne", v) && fabsf(v[0] - north) <= tolerance && fabsf(v[1] - east) <= tolerance;
		}, kFlowWaitMs);
	}
};

TEST_F(SystemVoz2Flow, FlowKeepsTheHorizontalSolutionWithoutGnssAndFollowsTheWorldsVelocity)
{
	EXPECT_NE(output_of("hostsim status").find("thoneflow 0: ttyS2 ok"), std::string::npos);
	const Record fusing = poll("estimator_status_flags", 0, [](const Record & r) {
		return r.text("cs_opt_flow") == "True" && r.text("cs_inertial_dead_reckoning") == "False";
	}, kFlowWaitMs);
	ASSERT_EQ(fusing.text("cs_opt_flow"), "True") << _fc->output();
	EXPECT_EQ(fusing.text("cs_inertial_dead_reckoning"), "False");
	EXPECT_EQ(fusing.text("cs_gnss_pos"), "False");
	EXPECT_EQ(fusing.text("cs_rng_terrain"), "True") << "over the laser's terrain";
	const Record aided = poll("estimator_local_position", 0, [](const Record & r) { return r.text("xy_valid") == "True"; },
				  kFlowWaitMs);
	EXPECT_EQ(aided.text("xy_valid"), "True") << "flow is the horizontal aiding";
	EXPECT_EQ(aided.text("dead_reckoning"), "False");

	// At rest: no flow, no velocity.
	const Record still = wait_for_flow_velocity(0.f, 0.f, 0.1f);
	ASSERT_TRUE(still.found()) << _fc->output();
	float rate[2];
	ASSERT_TRUE(pair(still, "flow_rate_uncompensated", rate)) << still.text("flow_rate_uncompensated");
	EXPECT_NEAR(rate[0], 0.f, 0.05f);
	EXPECT_NEAR(rate[1], 0.f, 0.05f);

	// The sensor falls silent: flow fusion ends after its time-out and nothing else aids the
	// horizontal solution; back, it starts again.
	run("hostsim fault thoneflow 0 stop");
	const Record stopped = poll("estimator_status_flags", 0, [](const Record & r) {
		return r.text("cs_opt_flow") == "False" && r.text("cs_inertial_dead_reckoning") == "True";
	}, kFlowWaitMs);
	ASSERT_EQ(stopped.text("cs_opt_flow"), "False") << _fc->output();
	EXPECT_EQ(stopped.text("cs_inertial_dead_reckoning"), "True");
	run("hostsim fault thoneflow 0 resume");
	const Record again = poll("estimator_status_flags", 0, [](const Record & r) {
		return r.text("cs_opt_flow") == "True" && r.text("cs_inertial_dead_reckoning") == "False";
	}, kFlowWaitMs);
	ASSERT_EQ(again.text("cs_opt_flow"), "True") << _fc->output();
	EXPECT_EQ(again.text("cs_inertial_dead_reckoning"), "False");

	// The world moves the vehicle north at 0.5 m/s, 1.5 m over the ground: the ground streams
	// under the sensor at 0.33 rad/s, forward motion being a negative rate about y as the filter
	// takes it, and the filter turns it back into the velocity.
	run("hostsim set velocity 0.5 0 0");
	const Record moving = wait_for_flow_velocity(0.5f, 0.f, 0.15f);
	ASSERT_TRUE(moving.found()) << _fc->output();
	ASSERT_TRUE(pair(moving, "flow_rate_uncompensated", rate));
	EXPECT_NEAR(rate[0], 0.f, 0.05f);
	EXPECT_NEAR(rate[1], -0.5f / 1.5f, 0.05f);
	float body[2];
	ASSERT_TRUE(pair(moving, "vel_body", body));
	EXPECT_NEAR(body[0], 0.5f, 0.15f) << "heading north: forward";
	EXPECT_NEAR(body[1], 0.f, 0.15f);
}

} // namespace
