// The navigation filter on the host world at rest with a good receiver, on the lockstep clock:
// both positions valid at the world's position; a jump of the receiver rejected, then the
// position reset to it once; a lost fix ending GNSS fusion; and, with no north-east aiding left,
// a turned field resetting the heading. Each wait is for the filter's own timeout (7 s of the
// firmware's time), measured on the firmware's clock from the records' time stamps.
#include "console_session.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

using vyr_test::Record;

// The firmware's time runs about as fast as the host's when idle; a loaded host slows it, so the
// waits for its timeouts get a wide margin of the host's time.
constexpr int kAidingWaitMs = 120000;

// Bounds of an interval that the filter's 7 s reset timeout ends, as measured here: later by the
// GNSS delay and the filter's delayed horizon, blurred by the spacing of the records read.
constexpr double kIntervalMinS = 6.5;
constexpr double kIntervalMaxS = 9.0;

constexpr double kMetresPerDegree = 6371000.0 * M_PI / 180.0;

class SystemVoz2Aiding : public vyr_test::ConsoleSession
{
protected:
	// Instance 0 of the filter once it fuses GNSS position and velocity.
	Record wait_for_gnss_fusion()
	{
		return poll("estimator_status_flags", 0, [](const Record & r) {
			return r.text("cs_gnss_pos") == "True" && r.text("cs_gnss_vel") == "True";
		}, kAidingWaitMs);
	}

	Record local_position() { return record("estimator_local_position", 0); }

	// The world's value after "name: " in hostsim status.
	std::vector<double> world(const std::string &name)
	{
		const std::string out = output_of("hostsim status");
		const size_t p = out.find("\n" + name + ": ");
		std::vector<double> v(3, NAN);

		if (p != std::string::npos) {
			sscanf(out.c_str() + p + name.size() + 3, "%lf %lf %lf", &v[0], &v[1], &v[2]);
		}

		return v;
	}

	static double seconds_between(const Record &from, const Record &to)
	{
		return static_cast<double>(to.integer("timestamp") - from.integer("timestamp")) * 1e-6;
	}
};

TEST_F(SystemVoz2Aiding, BothPositionsAreValidAtTheWorldAndAJumpOfTheReceiverIsResetToOnceAfterTheTimeout)
{
	ASSERT_EQ(wait_for_gnss_fusion().text("cs_gnss_pos"), "True") << _fc->output();
	const std::vector<double> site = world("position");

	const Record global = poll("estimator_global_position", 0, [](const Record & r) {
		return r.text("lat_lon_valid") == "True" && r.text("alt_valid") == "True";
	});
	EXPECT_EQ(global.text("lat_lon_valid"), "True");
	EXPECT_EQ(global.text("alt_valid"), "True");
	EXPECT_NEAR((strtod(global.text("lat").c_str(), nullptr) - site[0]) * kMetresPerDegree, 0.0, 2.0);
	EXPECT_NEAR((strtod(global.text("lon").c_str(), nullptr) - site[1]) * kMetresPerDegree * cos(site[0] * M_PI / 180.0),
		    0.0, 2.0);
	EXPECT_NEAR(global.number("alt"), site[2], 3.0);

	const Record before = local_position();
	EXPECT_EQ(before.text("xy_valid"), "True");
	EXPECT_EQ(before.text("z_valid"), "True");
	EXPECT_EQ(before.text("xy_global"), "True");
	EXPECT_NEAR(before.number("x"), 0.f, 2.f);
	EXPECT_NEAR(before.number("y"), 0.f, 2.f);

	// 33 m north: far beyond the position's gate, so the samples are rejected until the reset
	// timeout, and then the position is reset to the receiver's once.
	const long long resets = before.integer("xy_reset_counter");
	const double north_deg = 33.0 / kMetresPerDegree;
	char line[96];
	snprintf(line, sizeof(line), "hostsim set position %.7f %.7f %.2f", site[0] + north_deg, site[1], site[2]);
	run(line);
	const Record jumped = local_position();

	const Record reset = poll("estimator_local_position", 0, [resets](const Record & r) {
		return r.integer("xy_reset_counter") != resets;
	}, kAidingWaitMs);
	ASSERT_EQ(reset.integer("xy_reset_counter"), resets + 1) << _fc->output();
	const double rejected_s = seconds_between(jumped, reset);
	EXPECT_GE(rejected_s, kIntervalMinS) << "rejected until the timeout";
	EXPECT_LE(rejected_s, kIntervalMaxS);
	float delta[2] = {NAN, NAN};
	ASSERT_EQ(sscanf(reset.text("delta_xy").c_str(), "[%f, %f]", &delta[0], &delta[1]), 2) << reset.text("delta_xy");
	EXPECT_NEAR(delta[0], 33.f, 3.f) << "north by the jump";
	EXPECT_NEAR(delta[1], 0.f, 3.f);
	EXPECT_NEAR(reset.number("x"), 33.f, 3.f);

	// Once: the samples agree with the filter after it.
	run("usleep 3000000");
	const Record later = local_position();
	EXPECT_EQ(later.integer("xy_reset_counter"), resets + 1);
	EXPECT_NEAR(later.number("x"), 33.f, 3.f);
	EXPECT_EQ(later.text("xy_valid"), "True");
}

TEST_F(SystemVoz2Aiding, ALostFixEndsGnssFusionAfterTheTimeoutAndThenATurnedFieldResetsTheHeading)
{
	ASSERT_EQ(wait_for_gnss_fusion().text("cs_gnss_pos"), "True") << _fc->output();

	// The receiver loses its fix: no sample reaches the filter any more.
	const Record fixed = local_position();
	run("hostsim set gnss 1 16 0.8 1.2");
	const Record lost = local_position();
	const Record stopped = poll("estimator_status_flags", 0, [](const Record & r) {
		return r.text("cs_gnss_pos") == "False" && r.text("cs_gnss_vel") == "False";
	}, kAidingWaitMs);
	ASSERT_EQ(stopped.text("cs_gnss_pos"), "False") << _fc->output();
	EXPECT_EQ(stopped.text("cs_gnss_vel"), "False");
	const double fusing_s = seconds_between(fixed, stopped);
	EXPECT_GE(fusing_s, kIntervalMinS) << "fused on until the timeout";
	EXPECT_LE(fusing_s, kIntervalMaxS);
	const Record gps_status = record("estimator_gps_status", 0);
	EXPECT_LT(gps_status.integer("timestamp_sample"), lost.integer("timestamp")) << "the last sample had its fix";
	EXPECT_EQ(gps_status.text("checks_passed"), "True");

	// The body field turned by a quarter turn as if the vehicle had turned east without the
	// gyroscopes seeing it: the heading samples are rejected until the timeout, then the heading
	// is reset to the magnetometer's.
	const std::vector<double> field = world("field");
	const Record heading_before = local_position();
	const long long resets = heading_before.integer("heading_reset_counter");
	char line[96];
	snprintf(line, sizeof(line), "hostsim set field %.4f %.4f %.4f", field[1], -field[0], field[2]);
	run(line);
	const Record turned = local_position();

	const Record reset = poll("estimator_local_position", 0, [resets](const Record & r) {
		return r.integer("heading_reset_counter") != resets;
	}, kAidingWaitMs);
	ASSERT_EQ(reset.integer("heading_reset_counter"), resets + 1) << _fc->output();
	const double rejected_s = seconds_between(turned, reset);
	EXPECT_GE(rejected_s, kIntervalMinS) << "rejected until the timeout";
	EXPECT_LE(rejected_s, kIntervalMaxS);

	const float turn = reset.number("heading") - heading_before.number("heading");
	EXPECT_NEAR(remainderf(turn, 2.f * static_cast<float>(M_PI)), static_cast<float>(M_PI_2), 0.1f);
	EXPECT_NEAR(reset.number("delta_heading"), static_cast<float>(M_PI_2), 0.1f);
}

} // namespace
