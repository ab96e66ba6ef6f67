// The complementary attitude filter: its corrections (heading gain with spin, tilt gating, bias
// learning, external heading), initialisation, declination changes and convergence through the
// filter step; the module on its work queue: start checks, step length from the clock, messages.

#include "attitude_estimator_q.hpp"
#include "attitude_estimator_q_peer.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/sensor_combined.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_odometry.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>

extern "C" int attitude_estimator_q_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;
using vyr_test::set_params;

constexpr float kG = 9.80665f;
const Vector3f kLevelAccel(0.f, 0.f, -kG);
const Vector3f kEarthField(0.2f, 0.f, 0.4f);   // gauss, north-east-down

// The field a level body sees when its heading is `yaw` short of the field's: the heading error
// the magnetometer correction sees is `yaw`.
Vector3f field_with_heading_error(float yaw)
{
	return Vector3f(0.2f * cosf(yaw), 0.2f * sinf(yaw), 0.4f);
}

float tilt_deg(const Quatf &q)
{
	const Vector3f down = q.rotateVectorInverse(Vector3f(0.f, 0.f, 1.f));
	return acosf(fminf(fmaxf(down(2), -1.f), 1.f)) * 57.29578f;
}

// The filter is a work item: its queue must be there to attach to, even when only its step runs.
void start_work_queues_once()
{
	static bool started = false;

	if (!started) {
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
		vyr_log_initialize();
		started = true;
	}
}

class AttitudeFilterTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { start_work_queues_once(); }

	void SetUp() override { param_reset_all(); }

	// A filter with the parameters as set, initialised level and facing the field.
	void make(bool initialise = true)
	{
		_filter = std::make_unique<AttitudeEstimatorQ>();
		_peer = std::make_unique<AttitudeEstimatorQPeer>(*_filter);

		if (initialise) {
			_peer->set_sample(Vector3f(), kLevelAccel, kEarthField);
			ASSERT_TRUE(_peer->step(0.004f));
			ASSERT_TRUE(_peer->initialized());
		}
	}

	std::unique_ptr<AttitudeEstimatorQ> _filter;
	std::unique_ptr<AttitudeEstimatorQPeer> _peer;
};

TEST_F(AttitudeFilterTest, MagnetometerGainGrowsWithFastSpinUpToTenTimes)
{
	struct Case {
		const char *name;
		float spin;
		float gain;
	};
	const Case cases[] = {
		{"at rest", 0.f, 1.f},
		{"slow turn", 0.8f, 1.f},
		{"2 rad/s", 2.f, 2.f * 1.1454754f},
		{"9 rad/s: capped", 9.f, 10.f},
	};

	make();
	const float heading_error = 0.1f;
	const float w_mag = 0.1f;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_peer->q() = Quatf(1.f, 0.f, 0.f, 0.f);
		_peer->set_sample(Vector3f(0.f, 0.f, c.spin), kLevelAccel, field_with_heading_error(heading_error));
		const Vector3f corr = _peer->correction();
		EXPECT_NEAR(corr(2), -heading_error * w_mag * c.gain, 2e-5f);
		EXPECT_NEAR(corr(0), 0.f, 1e-6f);
		EXPECT_NEAR(corr(1), 0.f, 1e-6f);
	}
}

TEST_F(AttitudeFilterTest, TiltIsCorrectedNearOneGOrAtAnyMagnitudeWithCompensation)
{
	struct Case {
		const char *name;
		int acc_comp;
		float accel;
		bool fused;
	};
	const Case cases[] = {
		{"1 g", 0, kG, true},
		{"12 m/s^2 without compensation", 0, 12.f, false},
		{"0.85 g without compensation", 0, 0.85f * kG, false},
		{"12 m/s^2 compensated", 1, 12.f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_params({{"ATT_ACC_COMP", static_cast<float>(c.acc_comp)}});
		make();
		// Estimate rolled by 0.1 rad, the body level.
		_peer->q() = Quatf(Eulerf(0.1f, 0.f, 0.f));
		_peer->set_sample(Vector3f(), Vector3f(0.f, 0.f, -c.accel), kEarthField);
		const float roll_corr = _peer->correction()(0);

		if (c.fused) {
			// Back towards level at the accelerometer weight.
			EXPECT_NEAR(roll_corr, -0.2f * sinf(0.1f), 1e-4f);

		} else {
			EXPECT_NEAR(roll_corr, 0.f, 1e-6f);
		}
	}
}

TEST_F(AttitudeFilterTest, GyroBiasIsLearnedOnlyBelowTheSpinLimitAndClamped)
{
	struct Case {
		const char *name;
		float spin;
		bool learns;
	};
	const Case cases[] = {
		{"0.17 rad/s", 0.17f, true},
		{"0.175 rad/s", 0.175f, false},
		{"0.5 rad/s", 0.5f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		make();
		_peer->set_sample(Vector3f(0.f, 0.f, c.spin), kLevelAccel, field_with_heading_error(0.3f));
		_peer->q() = Quatf(1.f, 0.f, 0.f, 0.f);
		ASSERT_TRUE(_peer->step(0.004f));

		if (c.learns) {
			// corr z * W_GYRO_BIAS * dt.
			EXPECT_NEAR(_peer->gyro_bias()(2), -0.3f * 0.1f * 0.1f * 0.004f, 1e-7f);

		} else {
			EXPECT_EQ(_peer->gyro_bias()(2), 0.f);
		}
	}

	// A lasting heading error: the bias stops at ATT_BIAS_MAX.
	make();
	_peer->set_sample(Vector3f(), kLevelAccel, field_with_heading_error(3.f));

	for (int i = 0; i < 5000; i++) {
		_peer->q() = Quatf(1.f, 0.f, 0.f, 0.f);
		ASSERT_TRUE(_peer->step(0.02f));
	}

	EXPECT_FLOAT_EQ(_peer->gyro_bias()(2), -0.05f);
}

TEST_F(AttitudeFilterTest, WithoutMagnetometerTheFieldIsTheBodyXAxisAfterEveryRefresh)
{
	set_params({{"SYS_HAS_MAG", 0}, {"ATT_MAG_DECL", 10.f}, {"ATT_MAG_DECL_A", 0}});
	make(false);
	EXPECT_TRUE(matrix::isEqual(_peer->mag(), Vector3f(1.f, 0.f, 0.f), 0.f));

	// A magnetometer record overwrites it until the next refresh.
	vEDO::Publication<vehicle_magnetometer_s> mag_pub{ORB_ID(vehicle_magnetometer)};
	vehicle_magnetometer_s mag{};
	mag.magnetometer_ga[0] = 0.3f;
	mag.magnetometer_ga[2] = 0.5f;
	mag.timestamp = hrt_absolute_time();
	mag_pub.publish(mag);
	_peer->take_magnetometer();
	EXPECT_TRUE(matrix::isEqual(_peer->mag(), Vector3f(0.3f, 0.f, 0.5f), 0.f));
	_peer->refresh_parameters();
	EXPECT_TRUE(matrix::isEqual(_peer->mag(), Vector3f(1.f, 0.f, 0.f), 0.f));

	// The initial heading is the body's x axis turned by the declination.
	_peer->set_sample(Vector3f(), kLevelAccel, _peer->mag());
	ASSERT_TRUE(_peer->step(0.004f));
	EXPECT_NEAR(Eulerf(_peer->q()).psi(), 10.f * 0.017453292f, 1e-5f);

	// With a magnetometer the measured field is kept across refreshes.
	param_reset_all();
	make(false);
	mag_pub.publish(mag);
	_peer->take_magnetometer();
	_peer->refresh_parameters();
	EXPECT_TRUE(matrix::isEqual(_peer->mag(), Vector3f(0.3f, 0.f, 0.5f), 0.f));
}

TEST_F(AttitudeFilterTest, InitialisationFromTheSensorVectors)
{
	make(false);
	// Accelerometer along the field: no north direction, no estimate.
	_peer->set_sample(Vector3f(), kLevelAccel, Vector3f(0.f, 0.f, 0.5f));
	EXPECT_FALSE(_peer->step(0.004f));
	EXPECT_FALSE(_peer->initialized());

	// The next usable sample initialises: rolled 0.3 rad, heading 0.5 rad.
	const Quatf truth(Eulerf(0.3f, 0.f, 0.5f));
	_peer->set_sample(Vector3f(), truth.rotateVectorInverse(Vector3f(0.f, 0.f, -kG)), truth.rotateVectorInverse(kEarthField));
	EXPECT_TRUE(_peer->step(0.004f));
	EXPECT_TRUE(_peer->initialized());
	const Eulerf euler(_peer->q());
	EXPECT_NEAR(euler.phi(), 0.3f, 1e-5f);
	EXPECT_NEAR(euler.theta(), 0.f, 1e-5f);
	EXPECT_NEAR(euler.psi(), 0.5f, 1e-5f);
}

TEST_F(AttitudeFilterTest, OnlyADeclinationChangeAboveATenthOfAMilliradianTurnsTheEstimate)
{
	make();
	const Quatf before = _peer->q();
	_peer->set_declination(0.00005f);
	EXPECT_TRUE(matrix::isEqual(_peer->q(), before, 0.f));

	_peer->set_declination(0.10005f);
	const Eulerf after(_peer->q());
	EXPECT_NEAR(after.psi(), Eulerf(before).psi() + 0.1f, 1e-6f);
	EXPECT_NEAR(after.phi(), 0.f, 1e-6f);
	EXPECT_NEAR(after.theta(), 0.f, 1e-6f);
}

TEST_F(AttitudeFilterTest, ExternalHeadingSteersWhileFreshElseTheMagnetometer)
{
	struct Case {
		const char *name;
		uint64_t age_us;
		float variance;
		bool vision;
	};
	const Case cases[] = {
		{"fresh", 100000, 0.01f, true},
		{"no variance given", 100000, NAN, true},
		{"older than 500 ms", 600000, 0.01f, false},
		{"standard deviation above 100", 100000, 1e5f, false},
	};

	vEDO::Publication<vehicle_odometry_s> odom_pub{ORB_ID(vehicle_visual_odometry)};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_params({{"ATT_EXT_HDG_M", 1}});
		make();
		vyr_test_clock_advance(1000000);
		vehicle_odometry_s odom{};
		Quatf(Eulerf(0.f, 0.f, 0.2f)).copyTo(odom.q);

		for (float &v : odom.orientation_variance) { v = c.variance; }

		odom.timestamp_sample = hrt_absolute_time() - c.age_us;
		odom.timestamp = hrt_absolute_time();
		odom_pub.publish(odom);

		// The step clears the flag; the intake sets it again as the cycle does.
		_peer->take_visual_odometry();
		_peer->q() = Quatf(1.f, 0.f, 0.f, 0.f);
		_peer->set_sample(Vector3f(), kLevelAccel, field_with_heading_error(0.1f));
		const float yaw_corr = _peer->correction()(2);
		// Vision says the estimate is 0.2 rad short; the magnetometer says 0.1 rad ahead.
		EXPECT_NEAR(yaw_corr, c.vision ? 0.2f * 0.1f : -0.1f * 0.1f, 1e-4f);
	}
}

TEST_F(AttitudeFilterTest, ThirtyDegreeTiltErrorSettlesBelowTwoDegreesWithinFortySeconds)
{
	make();
	_peer->q() = Quatf(Eulerf(30.f * 0.017453292f, 0.f, 0.f));
	_peer->set_sample(Vector3f(), kLevelAccel, kEarthField);

	float tilt_at_1s = 0.f;
	float worst_after_40s = 0.f;

	for (int i = 1; i <= 250 * 60; i++) {
		ASSERT_TRUE(_peer->step(0.004f));
		const float tilt = tilt_deg(_peer->q());

		if (i == 250) {
			tilt_at_1s = tilt;
		}

		if (i >= 250 * 40) {
			worst_after_40s = fmaxf(worst_after_40s, tilt);
		}
	}

	// Corrected at the accelerometer weight, not at once; settled from 40 s on.
	EXPECT_GT(tilt_at_1s, 20.f);
	EXPECT_LT(worst_after_40s, 2.f);
}

// The module on wq:nav_and_controllers, driven by sensor_combined and the test clock.
class AttitudeEstimatorQModuleTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		start_work_queues_once();
		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::nav_and_controllers};
		_probe = &probe;
	}

	void SetUp() override
	{
		param_reset_all();
		// Earlier tests' estimates are old by now.
		vyr_test_clock_advance(2000000);
	}

	void TearDown() override
	{
		if (AttitudeEstimatorQ::get_instance() != nullptr) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(vyr_test::run_entry(attitude_estimator_q_main, "attitude_estimator_q", "stop").status, 0);
		}
	}

	static vyr_test::CommandResult command(const char *words)
	{
		return vyr_test::run_entry(attitude_estimator_q_main, "attitude_estimator_q", words);
	}

	void sample(const Vector3f &gyro, const Vector3f &accel, bool accel_valid = true)
	{
		sensor_combined_s s{};
		s.timestamp = hrt_absolute_time();
		gyro.copyTo(s.gyro_rad);
		accel.copyTo(s.accelerometer_m_s2);
		s.accelerometer_timestamp_relative = accel_valid ? 0 : sensor_combined_s::RELATIVE_TIMESTAMP_INVALID;
		_sensors_pub.publish(s);
		ASSERT_TRUE(_probe->flush());
	}

	static vyr_test::WorkQueueProbe *_probe;
	vEDO::Publication<sensor_combined_s> _sensors_pub{ORB_ID(sensor_combined)};
	vEDO::Subscription _attitude_sub{ORB_ID(vehicle_attitude)};
};

vyr_test::WorkQueueProbe *AttitudeEstimatorQModuleTest::_probe = nullptr;

TEST_F(AttitudeEstimatorQModuleTest, RefusesToStartBesideAnotherLiveAttitudePublisher)
{
	vEDO::Publication<vehicle_attitude_s> other{ORB_ID(vehicle_attitude)};
	vehicle_attitude_s att{};
	att.timestamp = hrt_absolute_time();
	other.publish(att);

	vyr_test_clock_advance(900000);
	vyr_test::CommandResult result = command("start");
	EXPECT_NE(result.status, 0);
	EXPECT_NE(result.out.find("init failed, vehicle_attitude already advertised"), std::string::npos) << result.out;
	EXPECT_EQ(AttitudeEstimatorQ::get_instance(), nullptr);

	// A second later the other publisher is taken as gone.
	vyr_test_clock_advance(100000);
	result = command("start");
	EXPECT_EQ(result.status, 0) << result.out;
	result = command("status");
	EXPECT_NE(result.out.find("running"), std::string::npos) << result.out;
	result = command("bogus");
	EXPECT_NE(result.out.find("unknown command"), std::string::npos) << result.out;
}

TEST_F(AttitudeEstimatorQModuleTest, StepLengthComesFromTheClockWithinItsBounds)
{
	// Gyro only: a yaw rate of 1 rad/s turns the estimate by the step length.
	set_params({{"ATT_W_MAG", 0.f}, {"ATT_W_ACC", 0.f}, {"ATT_W_GYRO_BIAS", 0.f}, {"ATT_MAG_DECL_A", 0}});
	ASSERT_EQ(command("start").status, 0);
	const Vector3f yaw_rate(0.f, 0.f, 1.f);
	sample(yaw_rate, kLevelAccel);

	vehicle_attitude_s att{};
	ASSERT_TRUE(_attitude_sub.update(&att));
	EXPECT_EQ(att.timestamp_sample, hrt_absolute_time());
	float yaw = Eulerf(Quatf(att.q)).psi();

	struct Step {
		uint64_t gap_us;
		float turn;
	};
	const Step steps[] = {{4000, 0.004f}, {5, 0.00001f}, {1000000, 0.02f}};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.gap_us);
		vyr_test_clock_advance(s.gap_us);
		sample(yaw_rate, kLevelAccel);
		ASSERT_TRUE(_attitude_sub.update(&att));
		const float now_yaw = Eulerf(Quatf(att.q)).psi();
		EXPECT_NEAR(now_yaw - yaw, s.turn, 1e-6f);
		yaw = now_yaw;
	}
}

TEST_F(AttitudeEstimatorQModuleTest, DegenerateVectorsAreReportedButUsed)
{
	ASSERT_EQ(command("start").status, 0);
	vyr_test::LogLines log;
	sample(Vector3f(), Vector3f(0.f, 0.f, 0.001f));
	EXPECT_TRUE(log.contains("degenerate accel!")) << log.text();

	vEDO::Publication<vehicle_magnetometer_s> mag_pub{ORB_ID(vehicle_magnetometer)};
	vehicle_magnetometer_s mag{};
	mag.timestamp = hrt_absolute_time();
	mag_pub.publish(mag);
	sample(Vector3f(), kLevelAccel);
	EXPECT_TRUE(log.contains("degenerate mag!")) << log.text();

	// An accelerometer not yet sampled is not taken: no message for it.
	log.clear();
	sample(Vector3f(), Vector3f(), false);
	EXPECT_FALSE(log.contains("degenerate accel!")) << log.text();
}

} // namespace
