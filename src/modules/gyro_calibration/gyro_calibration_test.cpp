// The background gyroscope calibration on lp_default, driven by the test clock with gyroscope
// and accelerometer records of a vehicle standing still (seeded noise): when offsets are
// written, when a second estimate is written again, and what starts learning over.

#include "gyro_calibration.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/allocation_counter.h>
#include <support/platform_environment.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>
#include <random>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using matrix::Vector3f;

constexpr uint32_t kGyroDeviceId = 0x370012;
constexpr uint32_t kAccelDeviceId = 0x370013;

float param_float(const char *name)
{
	float v = NAN;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

int32_t param_int(const char *name)
{
	int32_t v = 0;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

Vector3f stored_offset()
{
	return Vector3f{param_float("CAL_GYRO0_XOFF"), param_float("CAL_GYRO0_YOFF"), param_float("CAL_GYRO0_ZOFF")};
}

class GyroCalibrationTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
		vyr_log_initialize();
	}

	void SetUp() override
	{
		param_reset_all();
		publish_arming(vehicle_status_s::ARMING_STATE_DISARMED);
		_probe = std::make_unique<vyr_test::WorkQueueProbe>(vyr::wq_configurations::lp_default);
		_module = std::make_unique<GyroCalibration>();
		_module->start();
		vyr_test_clock_advance(50);
		ASSERT_TRUE(vyr_test::wait_for([this] { return _module->cycles() == 1; }));
	}

	void TearDown() override
	{
		_module.reset();
		ASSERT_TRUE(_probe->flush());
	}

	void publish_arming(uint8_t state)
	{
		vehicle_status_s status{};
		status.arming_state = state;
		status.timestamp = hrt_absolute_time();
		_status_pub.publish(status);
	}

	// One 20 ms cycle with a gyro and an accelerometer record 10 ms into it (no gyro record when
	// `silent`); waits for `cycles` cycles.
	void step(bool silent = false, uint64_t cycles = 1)
	{
		const uint64_t before = _module->cycles();
		vyr_test_clock_advance(10000);

		if (!silent) {
			sensor_gyro_s gyro{};
			gyro.timestamp_sample = hrt_absolute_time();
			gyro.device_id = kGyroDeviceId;
			gyro.x = bias(0) + _noise(0) * _normal(_random);
			gyro.y = bias(1) + _noise(1) * _normal(_random);
			gyro.z = bias(2) + _noise(2) * _normal(_random);
			gyro.temperature = temperature;
			gyro.timestamp = hrt_absolute_time();
			_gyro_pub.publish(gyro);
		}

		sensor_accel_s accel{};
		accel.timestamp_sample = hrt_absolute_time();
		accel.device_id = kAccelDeviceId;
		accel.x = acceleration(0) + 0.01f * _normal(_random);
		accel.y = acceleration(1) + 0.01f * _normal(_random);
		accel.z = acceleration(2) + 0.01f * _normal(_random);
		accel.temperature = temperature;
		accel.timestamp = hrt_absolute_time();
		_accel_pub.publish(accel);

		vyr_test_clock_advance(10000);
		ASSERT_TRUE(vyr_test::wait_for([&] { return _module->cycles() >= before + cycles; }));
		ASSERT_TRUE(_probe->flush());
	}

	// Steps for `seconds`; the time (s from now) at which the offsets were first written, or -1.
	double run_until_written(double seconds)
	{
		const uint64_t start = hrt_absolute_time();

		for (int i = 0; i < static_cast<int>(seconds * 50.); i++) {
			step();

			if (_log.contains("updating offsets")) {
				return static_cast<double>(hrt_absolute_time() - start) * 1e-6;
			}
		}

		return -1.;
	}

	void set_noise(const Vector3f &sd) { _noise = sd; }

	Vector3f bias{0.01f, -0.02f, 0.015f};
	Vector3f acceleration{0.f, 0.f, -9.80665f};
	float temperature{25.f};

	vyr_test::LogLines _log;
	vEDO::PublicationMulti<sensor_gyro_s> _gyro_pub{ORB_ID(sensor_gyro)};
	vEDO::PublicationMulti<sensor_accel_s> _accel_pub{ORB_ID(sensor_accel)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	std::unique_ptr<vyr_test::WorkQueueProbe> _probe;
	std::unique_ptr<GyroCalibration> _module;

private:
	Vector3f _noise{0.001f, 0.001f, 0.001f};
	std::mt19937 _random{7};
	std::normal_distribution<float> _normal{0.f, 1.f};
};

TEST_F(GyroCalibrationTest, FiveSecondsStillWriteTheMeanIntoTheSlot)
{
	// Learning allocates nothing (writing the slot goes through the parameter store).
	vyr_test::allocation_counter_watch(_probe->thread());

	for (int i = 0; i < 100; i++) {
		step();
	}

	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);

	const double written_after = run_until_written(6.) + 2.;
	EXPECT_GE(written_after, 5.);
	EXPECT_LT(written_after, 5.5);

	EXPECT_EQ(param_int("CAL_GYRO0_ID"), static_cast<int32_t>(kGyroDeviceId));

	for (int axis = 0; axis < 3; axis++) {
		EXPECT_NEAR(stored_offset()(axis), bias(axis), 3e-4f) << axis;
	}

	char line[128];
	snprintf(line, sizeof(line), "gyro 0 (%lu) updating offsets [0.000, 0.000, 0.000]->[0.010, -0.020, 0.015] 25.0 degC",
		 static_cast<unsigned long>(kGyroDeviceId));
	EXPECT_TRUE(_log.contains(line)) << _log.text();
}

TEST_F(GyroCalibrationTest, ASecondEstimateIsWrittenOnlyWhenItStandsOutOrIsTenTimesBetter)
{
	struct Case {
		const char *name;
		Vector3f noise;     // standard deviation of the second estimate's samples
		Vector3f shift;     // of the bias after the first estimate
		bool written;
	};
	const Case cases[] = {
		{"the same again", {0.01f, 0.01f, 0.01f}, {}, false},
		// 0.015 rad/s on x: enough for the slot (more than 0.01), yet inside x's noise.
		{"a shift within the noise", {0.025f, 0.01f, 0.01f}, {0.015f, 0.f, 0.f}, false},
		{"that shift, y ten times better", {0.025f, 0.002f, 0.01f}, {0.015f, 0.f, 0.f}, true},
		{"a shift out of the noise", {0.01f, 0.01f, 0.01f}, {0.f, 0.f, 0.03f}, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_noise(Vector3f{0.01f, 0.01f, 0.01f});
		bias = Vector3f{0.01f, -0.02f, 0.015f};
		_log.clear();
		ASSERT_GT(run_until_written(8.), 0.);
		const Vector3f first = stored_offset();

		set_noise(c.noise);
		bias += c.shift;
		_log.clear();
		const double again = run_until_written(7.);
		EXPECT_EQ(again > 0., c.written) << _log.text();

		if (c.written) {
			EXPECT_GT((stored_offset() - first).norm(), 0.01f);

		} else {
			EXPECT_TRUE(matrix::isEqual(stored_offset(), first, 0.f));
		}

		// The next case starts from a slot without offsets.
		TearDown();
		param_reset_all();
		SetUp();
	}
}

TEST_F(GyroCalibrationTest, MotionOrATemperatureStepStartsLearningOver)
{
	struct Case {
		const char *name;
		Vector3f acceleration_change;
		float temperature_change;
		bool restarts;
	};
	const Case cases[] = {
		{"tilted by 0.6 m/s^2", {0.6f, 0.f, 0.f}, 0.f, true},
		{"tilted by 0.4 m/s^2", {0.f, 0.4f, 0.f}, 0.f, false},
		{"1.5 degC warmer", {}, 1.5f, true},
		{"0.5 degC warmer", {}, 0.5f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);

		// 3 s still, then the change.
		for (int i = 0; i < 150; i++) {
			step();
		}

		acceleration += c.acceleration_change;
		temperature += c.temperature_change;
		const double written_after = run_until_written(8.) + 3.;

		if (c.restarts) {
			EXPECT_GT(written_after, 8.);
			EXPECT_LT(written_after, 8.5);

		} else {
			EXPECT_GE(written_after, 5.);
			EXPECT_LT(written_after, 5.5);
		}

		acceleration = Vector3f{0.f, 0.f, -9.80665f};
		temperature = 25.f;
		_log.clear();
		TearDown();
		param_reset_all();
		SetUp();
	}
}

TEST_F(GyroCalibrationTest, AGyroSilentFor100MillisecondsLosesItsDeviceId)
{
	for (int i = 0; i < 50; i++) {
		step();
	}

	EXPECT_EQ(_module->device_id(0), kGyroDeviceId);
	EXPECT_GT(_module->sample_count(0), 40);

	// 80 ms without a sample: kept.
	for (int i = 0; i < 4; i++) {
		step(true);
	}

	EXPECT_EQ(_module->device_id(0), kGyroDeviceId);

	for (int i = 0; i < 2; i++) {
		step(true);
	}

	EXPECT_EQ(_module->device_id(0), 0u);
	EXPECT_EQ(_module->sample_count(0), 0);

	// Back: found again, and learning starts from nothing.
	step();
	EXPECT_EQ(_module->device_id(0), kGyroDeviceId);
	EXPECT_GE(run_until_written(8.), 5.);
}

TEST_F(GyroCalibrationTest, ArmingStopsLearningAndDisarmingStartsItAgain)
{
	for (int i = 0; i < 150; i++) {
		step();
	}

	publish_arming(vehicle_status_s::ARMING_STATE_ARMED);
	step();
	const uint64_t armed_cycles = _module->cycles();

	// 20 s armed: two cycles of the 10 s interval, no samples taken, nothing written.
	for (int i = 0; i < 1000; i++) {
		step(false, 0);
	}

	ASSERT_TRUE(vyr_test::wait_for([&] { return _module->cycles() >= armed_cycles + 2; }));
	EXPECT_LE(_module->cycles(), armed_cycles + 3);
	EXPECT_EQ(_module->sample_count(0), 0);
	EXPECT_FALSE(_log.contains("updating offsets"));
	EXPECT_EQ(param_int("CAL_GYRO0_ID"), 0);

	// Disarmed (seen by the next cycle, within 10 s): learning again at 20 ms.
	publish_arming(vehicle_status_s::ARMING_STATE_DISARMED);

	for (int i = 0; i < 500 && _module->sample_count(0) == 0; i++) {
		step(false, 0);
	}

	EXPECT_GT(run_until_written(8.), 4.);
}

} // namespace
