// The landing target estimator: the one-axis filter's gate and prediction; the estimator driven
// by its topics in the test's thread (placing a sighting, initialisation, measurement noise,
// rejections, losing the marker, holding a static target); the command and its task.

#include "KalmanFilter.hpp"
#include "LandingTargetEstimator.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vyr/clock.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

extern "C" int landing_target_estimator_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using landing_target_estimator::KalmanFilter;
using landing_target_estimator::LandingTargetEstimator;
using matrix::Vector2f;
using vyr_test::set_params;

// The same 20 ms that the task sleeps between updates; 100 such steps make exactly the two-second
// timeout.
constexpr uint64_t kLteCycleUs = 20000;

// The gate works on the squared residual, so both signs are tried. 0.19 m gives 0.0361 / 0.01 =
// 3.61 and passes.
TEST(LandingTargetKalmanFilter, GateRejectsBeyondTheNinetyFivePercentBound)
{
	struct Case {
		const char *name;
		float residual;
		bool accepted;
	};
	// P 0.005 + R 0.005: S = 0.01, so 0.2 m gives 4.0 > 3.84.
	const Case cases[] = {
		{"0.2 m", 0.2f, false},
		{"-0.2 m", -0.2f, false},
		{"0.19 m", 0.19f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		KalmanFilter kf;
		kf.init(1.f, 0.5f, 0.005f, 0.1f);
		EXPECT_EQ(kf.update(1.f + c.residual, 0.005f), c.accepted);

		float innov = 0.f;
		float innov_cov = 0.f;
		kf.getInnovations(innov, innov_cov);
		// Checked for the rejected cases too: the innovation is kept whatever the gate decides.
		EXPECT_FLOAT_EQ(innov, c.residual);
		EXPECT_FLOAT_EQ(innov_cov, 0.01f);

		Vector2f state;
		Vector2f cov;
		kf.getState(state);
		kf.getCovariance(cov);

		if (c.accepted) {
			// Half way: equal variances.
			EXPECT_FLOAT_EQ(state(0), 1.f + c.residual / 2.f);
			// The gain is 0.005 / 0.01 = 0.5, which leaves half of the prior variance.
			EXPECT_FLOAT_EQ(cov(0), 0.0025f);

		} else {
			// Zero tolerance, because a rejected measurement must not touch the state at all.
			EXPECT_TRUE(matrix::isEqual(state, Vector2f(1.f, 0.5f), 0.f));
			EXPECT_FLOAT_EQ(cov(0), 0.005f);
		}
	}
}

TEST(LandingTargetKalmanFilter, PredictionIsConstantVelocityWithAcceleration)
{
	KalmanFilter kf;
	kf.init(1.f, 2.f, 0.1f, 0.2f);
	kf.predict(0.5f, 4.f, 10.f);
	Vector2f state;
	Vector2f cov;
	kf.getState(state);
	kf.getCovariance(cov);
	// Start 1, plus 2 m/s for 0.5 s, plus 4 * 0.25 / 2 from the acceleration.
	EXPECT_FLOAT_EQ(state(0), 1.f + 1.f + 0.5f);
	EXPECT_FLOAT_EQ(state(1), 4.f);
	// P00 + dt^2 P11 + q dt^4 / 4; P11 + q dt^2.
	EXPECT_FLOAT_EQ(cov(0), 0.1f + 0.25f * 0.2f + 10.f * 0.0625f / 4.f);
	EXPECT_FLOAT_EQ(cov(1), 0.2f + 10.f * 0.25f);
}

// Feeds an estimator through its real topics and records what it publishes. The estimator is built
// inside the tests, because its constructor reads the parameters and some tests have to set those
// first.
class LandingTargetEstimatorTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { vyr_log_initialize(); }

	void SetUp() override
	{
		// Undoes parameters left by an earlier test. Rotation 0 then lines the sensor axes up with
		// the vehicle's, so the tangents handed to sighting() point north and east.
		param_reset_all();
		set_params({{"LTEST_SENS_ROT", 0}});
	}

	// The vehicle level at height 5 m, x north 10 m; a sighting (tangents along the sensor
	// axes) at the time now; then one update.
	void sighting(LandingTargetEstimator &est, float tan_x, float tan_y, float height = 5.f, bool xy_valid = true)
	{
		const hrt_abstime now = hrt_absolute_time();
		vehicle_attitude_s att{};
		// The identity quaternion: level and heading north.
		att.q[0] = 1.f;
		att.timestamp = now;
		_attitude_pub.publish(att);

		vehicle_local_position_s lpos{};
		lpos.x = 10.f;
		// z points down, so the ground lies at z = 0.
		lpos.z = -height;
		lpos.xy_valid = xy_valid;
		lpos.dist_bottom = height;
		lpos.dist_bottom_valid = true;
		lpos.timestamp = now;
		_lpos_pub.publish(lpos);

		irlock_report_s report{};
		report.pos_x = tan_x;
		report.pos_y = tan_y;
		report.timestamp = now;
		_irlock_pub.publish(report);
		// All three messages are out before this call, since a sighting is placed only with an
		// attitude and a height that arrive in the same cycle.
		est.update();
	}

	vEDO::Publication<vehicle_attitude_s> _attitude_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<irlock_report_s> _irlock_pub{ORB_ID(irlock_report)};
	vyr_test::TopicRecorder<landing_target_pose_s> _poses{ORB_ID(landing_target_pose)};
	vyr_test::TopicRecorder<landing_target_innovations_s> _innovations{ORB_ID(landing_target_innovations)};
};

// The first sighting just sets the state; the correction by the second is what yields a pose and
// innovations.
TEST_F(LandingTargetEstimatorTest, FirstSightingInitialisesTheSecondPublishes)
{
	vyr_test::LogLines log;
	LandingTargetEstimator est;
	sighting(est, 0.1f, -0.05f);
	EXPECT_TRUE(est.initialized());
	// sighting() leaves v_xy_valid false, so the velocity starts at zero.
	EXPECT_TRUE(log.contains("Init 0.00 0.00")) << log.text();
	EXPECT_TRUE(_poses.take().empty());
	EXPECT_TRUE(_innovations.take().empty());

	sighting(est, 0.1f, -0.05f);
	const std::vector<landing_target_pose_s> poses = _poses.take();
	ASSERT_EQ(poses.size(), 1u);
	// Tangents times height: 0.1 * 5 = 0.5 and -0.05 * 5 = -0.25. Both sightings agree, so the
	// correction does not move the state.
	EXPECT_NEAR(poses[0].x_rel, 0.5f, 1e-5f);
	EXPECT_NEAR(poses[0].y_rel, -0.25f, 1e-5f);
	EXPECT_FLOAT_EQ(poses[0].z_rel, 5.f);
	EXPECT_TRUE(poses[0].rel_pos_valid);
	EXPECT_TRUE(poses[0].rel_vel_valid);
	EXPECT_FALSE(poses[0].is_static);
	EXPECT_TRUE(poses[0].abs_pos_valid);
	EXPECT_NEAR(poses[0].x_abs, 10.5f, 1e-5f);
	EXPECT_NEAR(poses[0].z_abs, 0.f, 1e-5f);
	// The test clock has not moved since the sighting, so its timestamp still equals the current
	// time.
	EXPECT_EQ(poses[0].timestamp, hrt_absolute_time());

	// r = LTEST_MEAS_UNC x height^2 = 0.125 at 5 m, on P = LTEST_POS_UNC_IN (no time passed).
	const std::vector<landing_target_innovations_s> innovations = _innovations.take();
	ASSERT_EQ(innovations.size(), 1u);
	EXPECT_FLOAT_EQ(innovations[0].innov_cov_x, 0.1f + 0.125f);
	EXPECT_FLOAT_EQ(innovations[0].innov_cov_y, 0.1f + 0.125f);
}

TEST_F(LandingTargetEstimatorTest, SensorRotationAndOffsetsPlaceTheSighting)
{
	struct Case {
		const char *name;
		int rotation;
		float offset_x;
		float offset_z;
		float x;
		float y;
	};
	// The expected values follow from tangent 0.1 at 5 m, which is 0.5 m along the sensor's x
	// axis. In the last case offset_z leaves 4 m, hence 0.4 before offset_x is added.
	const Case cases[] = {
		{"no rotation", 0, 0.f, 0.f, 0.5f, 0.f},
		{"yaw 90: to the right", 2, 0.f, 0.f, 0.f, 0.5f},
		{"yaw 180", 4, 0.f, 0.f, -0.5f, 0.f},
		{"offsets", 0, 0.2f, 1.f, 0.4f + 0.2f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_params({{"LTEST_SENS_ROT", static_cast<float>(c.rotation)}, {"LTEST_SENS_POS_X", c.offset_x},
			{"LTEST_SENS_POS_Z", c.offset_z}});
		// Built after the parameters are set, so that its constructor loads this case's mounting.
		LandingTargetEstimator est;
		sighting(est, 0.1f, 0.f);
		sighting(est, 0.1f, 0.f);
		const std::vector<landing_target_pose_s> poses = _poses.take();
		ASSERT_EQ(poses.size(), 1u);
		EXPECT_NEAR(poses[0].x_rel, c.x, 1e-5f);
		EXPECT_NEAR(poses[0].y_rel, c.y, 1e-5f);
		EXPECT_FLOAT_EQ(poses[0].z_rel, 5.f - c.offset_z);
	}
}

TEST_F(LandingTargetEstimatorTest, SightingsThatCannotBePlacedAreDropped)
{
	LandingTargetEstimator est;
	// Attitude and height are fresh here; the NaN alone must stop the sighting.
	sighting(est, NAN, 0.f);
	EXPECT_FALSE(est.initialized());

	// No fresh attitude or height with the sighting.
	irlock_report_s report{};
	report.timestamp = hrt_absolute_time();
	_irlock_pub.publish(report);
	// The attitude and height published before were taken in by the previous update, so this
	// report arrives alone.
	est.update();
	EXPECT_FALSE(est.initialized());

	// A ray along the horizon: the sensor pitched up 90 degrees sees no ground.
	set_params({{"LTEST_SENS_ROT", 24}});
	// A new estimator, because the rotation is loaded on construction.
	LandingTargetEstimator pitched;
	// The ray straight out of the sensor turns horizontal, its down component falls under the 1e-6
	// limit, and no division takes place.
	sighting(pitched, 0.f, 0.f);
	EXPECT_FALSE(pitched.initialized());
}

TEST_F(LandingTargetEstimatorTest, RejectionIsReportedOncePerFaultAndStopsPublication)
{
	vyr_test::LogLines log;
	LandingTargetEstimator est;
	sighting(est, 0.f, 0.f);
	sighting(est, 0.f, 0.f);
	ASSERT_EQ(_poses.take().size(), 1u);
	// Drops the innovation of the accepted sighting, so that the later count covers the two
	// rejected ones alone.
	_innovations.take();

	// A jump of 3 m along x only.
	for (int i = 0; i < 2; i++) {
		vyr_test_clock_advance(kLteCycleUs);
		// Tangent 0.6 at 5 m places the marker 3 m away, while y stays where the filter expects
		// it.
		sighting(est, 0.6f, 0.f);
	}

	EXPECT_TRUE(est.faulty());
	EXPECT_TRUE(_poses.take().empty());
	// Rejected sightings still publish their innovations, though no pose.
	EXPECT_EQ(_innovations.take().size(), 2u);
	const std::string text = log.text();
	// The line break directly after x also proves that y was not reported.
	const std::string line = "Landing target measurement rejected: x\n";
	const size_t first = text.find(line);
	ASSERT_NE(first, std::string::npos) << text;
	// The second rejection falls into the same fault, so it must add no line.
	EXPECT_EQ(text.find("rejected", first + line.size()), std::string::npos) << text;

	// Back on the marker: published again, and the next fault is reported again.
	vyr_test_clock_advance(kLteCycleUs);
	sighting(est, 0.f, 0.f);
	EXPECT_FALSE(est.faulty());
	EXPECT_EQ(_poses.take().size(), 1u);
	// Emptied so that the check below can match only the report of the new fault.
	log.clear();
	vyr_test_clock_advance(kLteCycleUs);
	sighting(est, 0.6f, 0.6f);
	EXPECT_TRUE(log.contains("Landing target measurement rejected: x y")) << log.text();
}

TEST_F(LandingTargetEstimatorTest, MarkerIsLostTwoSecondsAfterTheLastAcceptedSighting)
{
	vyr_test::LogLines log;
	LandingTargetEstimator est;
	sighting(est, 0.f, 0.f);
	// This one is accepted at the same clock reading as the initialisation; the two seconds count
	// from here.
	sighting(est, 0.f, 0.f);

	// Only rejected sightings from here on.
	for (int i = 0; i < 100; i++) {
		vyr_test_clock_advance(kLteCycleUs);
		sighting(est, 3.f, 0.f);
		// In the last pass exactly 100 * 20000 = 2000000 us have gone by. The timeout compares
		// with greater-than, so the filter must still be alive.
		ASSERT_TRUE(est.initialized()) << i;
		ASSERT_FALSE(log.contains("Lost sight of Marker")) << i;
	}

	vyr_test_clock_advance(kLteCycleUs);
	// Called without a sighting: a placed one would restart the filter in the same call and hide
	// the loss.
	est.update();
	EXPECT_FALSE(est.initialized());
	EXPECT_TRUE(log.contains("Lost sight of Marker")) << log.text();

	// The next sighting starts over, with the vehicle's velocity reversed.
	vehicle_local_position_s lpos{};
	// Published by hand here, because sighting() sends no velocity.
	lpos.vx = 1.f;
	lpos.vy = -2.f;
	lpos.v_xy_valid = true;
	lpos.dist_bottom = 5.f;
	lpos.dist_bottom_valid = true;
	lpos.timestamp = hrt_absolute_time();
	_lpos_pub.publish(lpos);
	vehicle_attitude_s att{};
	att.q[0] = 1.f;
	att.timestamp = hrt_absolute_time();
	_attitude_pub.publish(att);
	irlock_report_s report{};
	report.timestamp = hrt_absolute_time();
	_irlock_pub.publish(report);
	est.update();
	EXPECT_TRUE(est.initialized());
	// The velocity (1, -2) comes back with both signs turned.
	EXPECT_TRUE(log.contains("Init -1.00 2.00")) << log.text();
}

TEST_F(LandingTargetEstimatorTest, StaticTargetFiveMetresBelowIsHeld)
{
	set_params({{"LTEST_MODE", 1}});
	LandingTargetEstimator est;
	const float target_x = 1.f;
	const float target_y = -0.5f;
	float worst = 0.f;
	// A fixed seed gives the same noise sequence on each run, so the bound below is repeatable.
	uint32_t seed = 12345;

	// Twenty seconds of sightings at 50 Hz with about 1 cm of angular noise at 5 m.
	for (int i = 0; i < 1000; i++) {
		seed = seed * 1664525u + 1013904223u;
		// The upper 16 bits map to -0.5 up to just under 0.5, so the tangent error stays within
		// 0.002, which is 1 cm at 5 m.
		const float noise_x = (static_cast<float>(seed >> 16) / 65536.f - 0.5f) * 0.004f;
		seed = seed * 1664525u + 1013904223u;
		const float noise_y = (static_cast<float>(seed >> 16) / 65536.f - 0.5f) * 0.004f;
		vyr_test_clock_advance(kLteCycleUs);
		sighting(est, target_x / 5.f + noise_x, target_y / 5.f + noise_y);

		for (const landing_target_pose_s &pose : _poses.take()) {
			EXPECT_TRUE(pose.is_static);
			// Keeps the largest error over both axes and the whole run, including the early poses
			// where the filter has seen few sightings.
			worst = fmaxf(worst, fmaxf(fabsf(pose.x_rel - target_x), fabsf(pose.y_rel - target_y)));
		}
	}

	EXPECT_FALSE(est.faulty());
	EXPECT_LT(worst, 0.15f);
}

// Walks the command through its states: stopped, running, ending, stopped, and started once more.
TEST(LandingTargetEstimatorCommand, StartStopStatusAndUsage)
{
	auto command = [](const char *words) {
		return vyr_test::run_entry(landing_target_estimator_main, "landing_target_estimator", words);
	};

	vyr_test::CommandResult result = command("");
	EXPECT_EQ(result.status, 1);
	EXPECT_NE(result.out.find("usage: landing_target_estimator {start|stop|status}"), std::string::npos) << result.out;
	result = command("bogus");
	EXPECT_EQ(result.status, 1);
	EXPECT_NE(result.out.find("usage:"), std::string::npos) << result.out;

	result = command("status");
	EXPECT_NE(result.out.find("not started"), std::string::npos) << result.out;
	result = command("stop");
	EXPECT_NE(result.out.find("landing_target_estimator not running"), std::string::npos) << result.out;

	// The exit status is asserted, as the steps after it make no sense without a running task.
	ASSERT_EQ(command("start").status, 0);
	result = command("start");
	EXPECT_NE(result.out.find("already running"), std::string::npos) << result.out;
	result = command("status");
	EXPECT_NE(result.out.find("running"), std::string::npos) << result.out;

	// Once the task sleeps on the test clock between updates it cannot end until the clock moves:
	// it is still ending when the second stop comes.
	vyr_task_t task = 0;
	// Waits until the task is listed as not exited and has a wake time pending on the test clock.
	// Before that point it could still see the exit request and end without the clock moving.
	EXPECT_TRUE(vyr_test::wait_for([&] {
		vyr_task_info tasks[VYR_TASK_MAX];
		const int n = vyr_task_list(tasks, VYR_TASK_MAX);

		for (int i = 0; i < n; i++) {
			if (strcmp(tasks[i].name, "landing_target_estimator") == 0 && tasks[i].state != VYR_TASK_EXITED) {
				task = tasks[i].id;
			}
		}

		return task > 0 && vyr_test_clock_wake_of(task) != 0;
	}));
	EXPECT_EQ(command("stop").status, 0);
	result = command("stop");
	EXPECT_EQ(result.status, 0);
	// Empty output shows that the second stop still found the object; with none there it would
	// have warned that the module is not running.
	EXPECT_EQ(result.out, "");

	{
		vyr_test::TestClockDriver clock;
		// Stop returns without waiting for the task, so its end is found by polling the status.
		EXPECT_TRUE(vyr_test::wait_for([&] { return command("status").out.find("not started") != std::string::npos; }));
	}

	// And it can be started again.
	ASSERT_EQ(command("start").status, 0);
	// Works right after the start, because the object is created before its task.
	EXPECT_EQ(command("stop").status, 0);
	vyr_test::TestClockDriver clock;
	// Waits for the end, so that the task does not outlive the test.
	EXPECT_TRUE(vyr_test::wait_for([&] { return command("status").out.find("not started") != std::string::npos; }));
}

} // namespace
