// The field-sensor bias estimator on a rigid body turning through an attitude trajectory, and
// the mag_bias_estimator module on lp_default driven by the test clock: when an estimate becomes
// valid and stable, and what starts it over.

#include "FieldSensorBiasEstimator.hpp"
#include "mag_bias_estimator.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/magnetometer_bias_estimate.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/allocation_counter.h>
#include <support/platform_environment.h>
#include <support/rigid_body_motion.h>
#include <support/wait_for.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using matrix::Vector3f;
using mag_bias_estimator::MagBiasEstimator;
using vyr_test::RigidBodyMotion;

const Vector3f kEarthField{0.21f, 0.01f, 0.42f};   // gauss, north-east-down
const Vector3f kBias{0.2f, -0.1f, 0.15f};

Vector3f spin_about_z(double) { return Vector3f{0.f, 0.f, 0.5f}; }
Vector3f at_rest(double) { return Vector3f{}; }

TEST(FieldSensorBiasEstimator, LearnsTheBiasOfTheAxesTheBodyTurnsAbout)
{
	struct Case {
		const char *name;
		RigidBodyMotion::RateProfile rate;
		Vector3f learned;   // what the estimate converges to
	};
	const Case cases[] = {
		{"tumbling about two axes", RigidBodyMotion::tumbling, kBias},
		{"turning about z: z never learned", spin_about_z, Vector3f{kBias(0), kBias(1), 0.f}},
		{"at rest: nothing learned", at_rest, Vector3f{}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RigidBodyMotion motion(c.rate, kEarthField, kBias);
		FieldSensorBiasEstimator estimator;
		estimator.setLearningGain(18.f);
		estimator.setField(motion.field());

		for (int k = 1; k <= 50 * 45; k++) {
			motion.advance_to(k * 0.02);
			estimator.updateEstimate(motion.rate(), motion.field(), 0.02f);
		}

		for (int axis = 0; axis < 3; axis++) {
			EXPECT_NEAR(estimator.getBias()(axis), c.learned(axis), 0.01f) << axis;
		}

		EXPECT_TRUE(matrix::isEqual(estimator.getField(), motion.field(), 0.f));
	}
}

constexpr uint32_t kMagDeviceId = 0x0C0E0A;   // an external compass

class MagBiasEstimatorTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
		_publishers = std::make_unique<Publishers>();
	}

	static void TearDownTestSuite() { _publishers.reset(); }

	void SetUp() override
	{
		param_reset_all();
		publish_arming(vehicle_status_s::ARMING_STATE_DISARMED);
		_probe = std::make_unique<vyr_test::WorkQueueProbe>(vyr::wq_configurations::lp_default);
		_module = std::make_unique<MagBiasEstimator>();
		_module->start();
		// The first cycle is due at once.
		vyr_test_clock_advance(50);
		ASSERT_TRUE(vyr_test::wait_for([this] { return _module->cycles() == 1; }));
		drain();
	}

	void TearDown() override
	{
		_module.reset();
		ASSERT_TRUE(_probe->flush());
	}

	void drain()
	{
		magnetometer_bias_estimate_s e;

		while (_estimate_sub.update(&e)) {}
	}

	void publish_arming(uint8_t state)
	{
		vehicle_status_s status{};
		status.arming_state = state;
		status.timestamp = hrt_absolute_time();
		_publishers->status.publish(status);
	}

	// Lets `us` pass and waits for the cycles due in it.
	void pass(uint64_t us, uint64_t expected_cycles)
	{
		const uint64_t before = _module->cycles();
		vyr_test_clock_advance(us);
		ASSERT_TRUE(vyr_test::wait_for([&] { return _module->cycles() >= before + expected_cycles; }));
		ASSERT_TRUE(_probe->flush());
	}

	// One 20 ms cycle with a sample of the motion taken 10 ms into it (none when `skip`); the
	// estimate published by the cycle, if any.
	bool step(RigidBodyMotion &motion, magnetometer_bias_estimate_s &estimate, bool skip = false, uint64_t cycles = 1)
	{
		const uint64_t before = _module->cycles();
		vyr_test_clock_advance(10000);
		_t += 0.02;
		motion.advance_to(_t);

		if (!skip) {
			sensor_mag_s mag{};
			mag.timestamp_sample = hrt_absolute_time();
			mag.device_id = kMagDeviceId;
			const Vector3f field = motion.field();
			mag.x = field(0);
			mag.y = field(1);
			mag.z = field(2);
			mag.timestamp = hrt_absolute_time();
			_publishers->mag.publish(mag);

			vehicle_angular_velocity_s rate{};
			rate.timestamp_sample = hrt_absolute_time();
			motion.rate().copyTo(rate.xyz);
			rate.timestamp = hrt_absolute_time();
			_publishers->rate.publish(rate);
		}

		vyr_test_clock_advance(10000);
		EXPECT_TRUE(vyr_test::wait_for([&] { return _module->cycles() >= before + cycles; }));
		EXPECT_TRUE(_probe->flush());
		return _estimate_sub.update(&estimate);
	}

	// Steps until the estimate is valid (at most `max_s`); the seconds it took, or -1.
	double until_valid(RigidBodyMotion &motion, double max_s, magnetometer_bias_estimate_s &estimate)
	{
		const double start = _t;

		while (_t - start < max_s) {
			if (step(motion, estimate) && estimate.valid[0]) {
				return _t - start;
			}
		}

		return -1.;
	}

	static Vector3f bias_of(const magnetometer_bias_estimate_s &e) { return Vector3f{e.bias_x[0], e.bias_y[0], e.bias_z[0]}; }

	double _t{0.};
	// The publishers outlive the tests, as the sensor modules do on the vehicle. A publisher made
	// per test would end its advertisement with the test, and the next one advertises before its
	// first record: a module cycle in between reads the previous test's last record as new (a
	// tumbling rate, with a sample of the new motion).
	struct Publishers {
		vEDO::PublicationMulti<sensor_mag_s> mag{ORB_ID(sensor_mag)};
		vEDO::Publication<vehicle_angular_velocity_s> rate{ORB_ID(vehicle_angular_velocity)};
		vEDO::Publication<vehicle_status_s> status{ORB_ID(vehicle_status)};
	};
	static inline std::unique_ptr<Publishers> _publishers;
	vEDO::Subscription _estimate_sub{ORB_ID(magnetometer_bias_estimate)};
	std::unique_ptr<vyr_test::WorkQueueProbe> _probe;
	std::unique_ptr<MagBiasEstimator> _module;
};

TEST_F(MagBiasEstimatorTest, TumblingGetsValidThenStableThirtySecondsLater)
{
	RigidBodyMotion motion(RigidBodyMotion::tumbling, kEarthField, kBias);
	magnetometer_bias_estimate_s estimate{};
	const double valid_after = until_valid(motion, 10., estimate);
	const double valid_at = _t;
	EXPECT_GT(valid_after, 1.);
	EXPECT_LT(valid_after, 5.);
	EXPECT_FALSE(estimate.stable[0]);

	// Its cycles allocate nothing.
	vyr_test::allocation_counter_watch(_probe->thread());

	for (int i = 0; i < 50; i++) {
		ASSERT_TRUE(step(motion, estimate));
	}

	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);

	// Stable once valid for more than 30 s, and valid all along.
	double stable_after = -1.;

	while (_t - valid_at < 31.) {
		ASSERT_TRUE(step(motion, estimate));
		ASSERT_TRUE(estimate.valid[0]);

		if (estimate.stable[0]) {
			stable_after = _t - valid_at;
			break;
		}
	}

	EXPECT_NEAR(stable_after, 30., 0.05);

	for (int axis = 0; axis < 3; axis++) {
		EXPECT_NEAR(bias_of(estimate)(axis), kBias(axis), 0.01f) << axis;
	}

	// Only the sensor that reports has an estimate.
	EXPECT_FALSE(estimate.valid[1]);
	EXPECT_FLOAT_EQ(estimate.bias_x[1], 0.f);
}

TEST_F(MagBiasEstimatorTest, AtRestOrTurningAboutOneAxisTheEstimateBehaves)
{
	struct Case {
		const char *name;
		RigidBodyMotion::RateProfile rate;
		bool valid;
	};

	for (const Case &c : {Case{"at rest", at_rest, false}, Case{"about z", spin_about_z, true}}) {
		SCOPED_TRACE(c.name);
		RigidBodyMotion motion(c.rate, kEarthField, kBias);
		magnetometer_bias_estimate_s estimate{};
		EXPECT_EQ(until_valid(motion, 15., estimate) > 0., c.valid);

		while (_t < 45.) {
			step(motion, estimate);
		}

		// Turning about z: x and y learned, z never.
		EXPECT_NEAR(estimate.bias_z[0], 0.f, 0.005f);
		EXPECT_NEAR(estimate.bias_x[0], c.valid ? kBias(0) : 0.f, 0.01f);
		EXPECT_NEAR(estimate.bias_y[0], c.valid ? kBias(1) : 0.f, 0.01f);
		// The next case starts from a reset (a gap of more than 200 ms), at time 0.
		for (int i = 0; i < 11; i++) {
			step(motion, estimate, true);
		}

		_t = 0.;
	}
}

TEST_F(MagBiasEstimatorTest, AGapOf250MillisecondsResets)
{
	RigidBodyMotion motion(RigidBodyMotion::tumbling, kEarthField, kBias);
	magnetometer_bias_estimate_s estimate{};
	ASSERT_GT(until_valid(motion, 10., estimate), 0.);

	// 12 cycles without a sample: the next one is 260 ms after the previous.
	for (int i = 0; i < 12; i++) {
		EXPECT_FALSE(step(motion, estimate, true));
	}

	ASSERT_TRUE(step(motion, estimate));
	EXPECT_FALSE(estimate.valid[0]);
	EXPECT_TRUE(matrix::isEqual(bias_of(estimate), Vector3f{}, 0.f));

	// And learning starts again.
	EXPECT_GT(until_valid(motion, 10., estimate), 0.);
}

TEST_F(MagBiasEstimatorTest, ABiasBeyondFiveGaussResets)
{
	struct Case {
		float offset_norm;
		bool resets;
	};

	for (const Case &c : {Case{4.9f, false}, Case{5.1f, true}}) {
		SCOPED_TRACE(c.offset_norm);
		const Vector3f offset = Vector3f{0.6f, -0.48f, 0.64f} * c.offset_norm;   // a unit direction
		RigidBodyMotion motion(RigidBodyMotion::tumbling, kEarthField, offset);
		magnetometer_bias_estimate_s estimate{};
		float largest = 0.f;
		bool reset = false;

		// The estimate grows towards the offset; one beyond 5 gauss is never published, it
		// starts over from zero.
		for (int i = 0; i < 50 * 90 && !reset; i++) {
			ASSERT_TRUE(step(motion, estimate));
			const float norm = bias_of(estimate).norm();
			reset = largest > 4.5f && norm < 0.1f;
			largest = fmaxf(largest, norm);
		}

		EXPECT_EQ(reset, c.resets) << largest;
		EXPECT_LE(largest, 5.001f);   // |bias|^2 above 25 in single precision

		if (c.resets) {
			EXPECT_GT(largest, 4.95f);
			EXPECT_FALSE(estimate.valid[0]);

		} else {
			EXPECT_TRUE(estimate.valid[0]);
			EXPECT_LT((bias_of(estimate) - offset).norm(), 0.02f);
		}

		for (int i = 0; i < 11; i++) {
			step(motion, estimate, true);
		}

		_t = 0.;
	}
}

TEST_F(MagBiasEstimatorTest, ArmingResetsAndSlowsTheCycleToOneSecond)
{
	RigidBodyMotion motion(RigidBodyMotion::tumbling, kEarthField, kBias);
	magnetometer_bias_estimate_s estimate{};
	ASSERT_GT(until_valid(motion, 10., estimate), 0.);

	// Armed: the cycle that sees it reschedules at 1 s; samples keep coming, nothing is
	// published, and 3 s hold 3 or 4 cycles instead of 150.
	publish_arming(vehicle_status_s::ARMING_STATE_ARMED);
	step(motion, estimate, true);
	drain();
	const uint64_t armed_cycles = _module->cycles();

	for (int i = 0; i < 150; i++) {
		EXPECT_FALSE(step(motion, estimate, false, 0));
	}

	ASSERT_TRUE(vyr_test::wait_for([&] { return _module->cycles() >= armed_cycles + 3; }));
	EXPECT_LE(_module->cycles(), armed_cycles + 4);

	// Disarmed (seen by the next 1 s cycle): the first sample after it starts from nothing, the
	// few queued behind it move the estimate only a little, and learning goes on at 20 ms.
	publish_arming(vehicle_status_s::ARMING_STATE_DISARMED);

	bool published = false;

	for (int i = 0; i < 55 && !published; i++) {
		published = step(motion, estimate, false, 0);
	}

	if (!published) {
		ASSERT_TRUE(vyr_test::wait_for([this] { return _estimate_sub.updated(); }));
		ASSERT_TRUE(_estimate_sub.update(&estimate));
	}

	EXPECT_FALSE(estimate.valid[0]);
	EXPECT_LT(bias_of(estimate).norm(), 0.01f);
	EXPECT_GT(until_valid(motion, 10., estimate), 0.);
}

} // namespace
