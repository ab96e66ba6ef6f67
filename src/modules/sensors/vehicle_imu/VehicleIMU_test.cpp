// One IMU's integration on its INS queue, fed by the real sensor publishing objects on the test
// clock: rates, calibration, integration-rate changes, time faults, clipping, disabling, the
// in-flight commit of learned offsets, and no allocation while running.

#include "VehicleIMU.hpp"

#include "../test_support/sensors_test_bench.hpp"

#include <support/allocation_counter.h>
#include <support/topic_watch.h>
#include <vyr_platform_common/mavlink_log.h>

#include <gtest/gtest.h>

#include <inttypes.h>
#include <memory>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

using matrix::Vector3f;
using sensors::VehicleIMU;
using vyr_test::ImuSource;
using vyr_test::Motion;

Motion constant(const Vector3f &rate, const Vector3f &force)
{
	Motion m;
	m.rate = [rate](uint64_t) { return rate; };
	m.force = [force](uint64_t) { return force; };
	return m;
}

class VehicleIMUTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		// Records of an earlier test's sensors end before this test's begin.
		vyr_test_clock_advance(100'000);
		_messages.collect();
		_messages.clear();
		_logs.clear();
	}

	void TearDown() override
	{
		_imu.reset();
		_source.reset();
	}

	void start(const ImuSource::Config &config = {})
	{
		_source = std::make_unique<ImuSource>(config);
		// The latest records are this source's when the unit subscribes, not an earlier test's.
		_source->publish_until(hrt_absolute_time());
		_imu = std::make_unique<VehicleIMU>(0, _source->instance(), _source->instance(), vyr::wq_configurations::INS0);
		_imu_sub = std::make_unique<vEDO::Subscription>(ORB_ID(vehicle_imu), _imu->vehicle_imu_instance());
		_status_sub = std::make_unique<vEDO::Subscription>(ORB_ID(vehicle_imu_status), _imu->vehicle_imu_instance());
		// A record still there is an earlier unit's.
		vehicle_imu_s stale_imu;
		vehicle_imu_status_s stale_status;
		_imu_sub->update(&stale_imu);
		_status_sub->update(&stale_status);
		ASSERT_TRUE(_imu->Start());
		vyr_test::settle(vyr::wq_configurations::INS0);
	}

	// Lets test time pass up to each record (and the unit's own timers), publishing the records
	// due and settling the queue after each step; collects what the unit published.
	void run_for(uint64_t us)
	{
		const uint64_t end = hrt_absolute_time() + us;

		while (true) {
			const uint64_t now = hrt_absolute_time();
			const uint64_t next = std::min(std::max(_source->next_record(), now), end);
			vyr_test_clock_advance(next - now);
			_source->publish_until(next);
			vyr_test::settle(vyr::wq_configurations::INS0);
			collect();

			if (next >= end) {
				break;
			}
		}
	}

	void collect()
	{
		vehicle_imu_s imu;

		if (_imu_sub->update(&imu)) {
			_records.push_back(imu);
		}

		vehicle_imu_status_s status;

		if (_status_sub->update(&status)) {
			_status = status;
			_status_count++;
		}

		_messages.collect();
	}

	// Records published after time t.
	std::vector<vehicle_imu_s> since(uint64_t t) const
	{
		std::vector<vehicle_imu_s> out;

		for (const vehicle_imu_s &r : _records) {
			if (r.timestamp > t) { out.push_back(r); }
		}

		return out;
	}

	static Vector3f rate_of(const vehicle_imu_s &r) { return Vector3f{r.delta_angle} / (r.delta_angle_dt * 1e-6f); }
	static Vector3f accel_of(const vehicle_imu_s &r) { return Vector3f{r.delta_velocity} / (r.delta_velocity_dt * 1e-6f); }

	std::unique_ptr<ImuSource> _source;
	std::unique_ptr<VehicleIMU> _imu;
	std::unique_ptr<vEDO::Subscription> _imu_sub;
	std::unique_ptr<vEDO::Subscription> _status_sub;
	std::vector<vehicle_imu_s> _records;
	vehicle_imu_status_s _status{};
	int _status_count{0};
	vyr_test::MessageCollector _messages;
	vyr_test::LogLines _logs;
};

TEST_F(VehicleIMUTest, OneKilohertzSamplesBecomeCalibratedIntegralsAt200Hz)
{
	// Board turned yaw 90: (0.1, -0.2, 0.3) rad/s on the board is (0.2, 0.1, 0.3) in the body.
	vyr_test::change_param("SENS_BOARD_ROT", static_cast<int32_t>(ROTATION_YAW_90));
	ImuSource::Config config;
	start(config);
	_source->set_motion(constant(Vector3f{0.1f, -0.2f, 0.3f}, Vector3f{1.f, 2.f, -9.8f}));
	const uint64_t t0 = hrt_absolute_time();
	run_for(1'000'000);

	ASSERT_GE(_records.size(), 190u);
	EXPECT_LE(_records.size(), 201u);

	// Nothing spans the time before the first record: every integral is one interval or less.
	for (const vehicle_imu_s &r : _records) {
		EXPECT_LE(r.delta_angle_dt, 5000u);
		EXPECT_LE(r.delta_velocity_dt, 5000u);
		EXPECT_GT(r.timestamp_sample, t0);
	}

	const std::vector<vehicle_imu_s> steady = since(t0 + 100'000);
	ASSERT_GT(steady.size(), 150u);
	uint64_t previous_sample = 0;

	for (const vehicle_imu_s &r : steady) {
		EXPECT_EQ(r.delta_angle_dt, 5000u);
		EXPECT_EQ(r.delta_velocity_dt, 5000u);
		EXPECT_EQ(r.accel_device_id, config.device_id);
		EXPECT_EQ(r.gyro_device_id, config.device_id);
		EXPECT_GT(r.timestamp_sample, previous_sample);
		previous_sample = r.timestamp_sample;
		const Vector3f w = rate_of(r);
		EXPECT_NEAR(w(0), 0.2f, 0.003f);
		EXPECT_NEAR(w(1), 0.1f, 0.003f);
		EXPECT_NEAR(w(2), 0.3f, 0.003f);
		const Vector3f a = accel_of(r);
		EXPECT_NEAR(a(0), -2.f, 0.03f);
		EXPECT_NEAR(a(1), 1.f, 0.03f);
		EXPECT_NEAR(a(2), -9.8f, 0.03f);
	}

	// The status: every 100 ms, rates and body-frame raw statistics.
	EXPECT_GE(_status_count, 9);
	EXPECT_LE(_status_count, 12);
	EXPECT_EQ(_status.accel_device_id, config.device_id);
	EXPECT_NEAR(_status.gyro_rate_hz, 1000.f, 1.f);
	EXPECT_NEAR(_status.accel_rate_hz, 1000.f, 1.f);
	EXPECT_NEAR(_status.gyro_raw_rate_hz, 1000.f, 1.f);
	EXPECT_NEAR(_status.mean_gyro[0], 0.2f, 0.001f);
	EXPECT_NEAR(_status.mean_gyro[1], 0.1f, 0.001f);
	EXPECT_NEAR(_status.mean_accel[0], -2.f, 0.01f);

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(_status.var_gyro[i], 1e-6f, 0.5e-6f) << i;
		EXPECT_NEAR(_status.var_accel[i], 1e-4f, 0.5e-4f) << i;
	}

	EXPECT_FLOAT_EQ(_status.temperature_accel, 30.f);
	EXPECT_FLOAT_EQ(_status.temperature_gyro, 31.f);
	EXPECT_EQ(_status.accel_clipping[0] + _status.accel_clipping[1] + _status.accel_clipping[2], 0u);
}

TEST_F(VehicleIMUTest, FifoBurstsAt800HzFollowTheIntegrationRate)
{
	// 1600 Hz raw samples in bursts of 2 at 800 Hz, as the board's IMUs deliver them.
	ImuSource::Config config;
	config.gyro_record_hz = 800.f;
	config.accel_record_hz = 800.f;
	config.fifo_samples = 2;
	start(config);
	_source->set_motion(constant(Vector3f{0.5f, 0.f, -0.25f}, Vector3f{0.f, 0.f, -9.80665f}));

	struct Step {
		int32_t set_rate;
		int32_t stored_rate;
		uint32_t dt_us;
		const char *warning;
	};
	const Step steps[] = {
		{200, 200, 5000, nullptr},
		{400, 400, 2500, nullptr},
		{20, 50, 20000, "IMU_INTEG_RATE updated 20 -> 50"},
		{1500, 1000, 1250, "IMU_INTEG_RATE updated 1500 -> 1000"},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.set_rate);
		vyr_test::change_param("IMU_INTEG_RATE", s.set_rate);
		// The change is seen within a second, then the unit reconfigures.
		run_for(1'500'000);
		const uint64_t t = hrt_absolute_time();
		run_for(500'000);
		const std::vector<vehicle_imu_s> recent = since(t);
		ASSERT_GT(recent.size(), 10u);

		for (const vehicle_imu_s &r : recent) {
			EXPECT_NEAR(r.delta_angle_dt, s.dt_us, 2);
			EXPECT_NEAR(r.delta_velocity_dt, s.dt_us, 2);
			EXPECT_NEAR(rate_of(r)(0), 0.5f, 0.01f);
			EXPECT_NEAR(rate_of(r)(2), -0.25f, 0.01f);
		}

		EXPECT_EQ(vyr_test::param_int("IMU_INTEG_RATE"), s.stored_rate);

		if (s.warning != nullptr) {
			EXPECT_TRUE(_logs.contains((std::string("[sensors] ") + s.warning).c_str())) << _logs.text();
		}
	}

	EXPECT_NEAR(_status.gyro_rate_hz, 800.f, 1.f);
	EXPECT_NEAR(_status.accel_rate_hz, 800.f, 1.f);
	EXPECT_NEAR(_status.gyro_raw_rate_hz, 1600.f, 2.f);
	EXPECT_NEAR(_status.accel_raw_rate_hz, 1600.f, 2.f);
}

TEST_F(VehicleIMUTest, TimeFaultsAreReportedAndLostRecordsCountedWhileIntegrationGoesOn)
{
	ImuSource::Config config;
	start(config);
	run_for(300'000);

	// A gyro record older than the previous one, and one published before its sample time.
	const uint64_t now = hrt_absolute_time();
	_source->gyro().update(now - 5000, 0.f, 0.f, 0.f);
	run_for(20'000);
	char text[160];
	snprintf(text, sizeof(text), "[sensors] 0 - gyro %" PRIu32 " timestamp error timestamp_sample: %" PRIu64
		 ", previous timestamp_sample: ", config.device_id, now - 5000);
	EXPECT_TRUE(_logs.contains(text)) << text << "\n" << _logs.text();

	run_for(100'000);
	const uint64_t later = hrt_absolute_time();
	_source->accel().update(later + 300, 0.f, 0.f, -9.8f);
	run_for(20'000);
	snprintf(text, sizeof(text), "[sensors] 0 - accel %" PRIu32 " timestamp (%" PRIu64 ") < timestamp_sample (%" PRIu64 ")",
		 config.device_id, later, later + 300);
	EXPECT_TRUE(_logs.contains(text)) << text << "\n" << _logs.text();

	// Twelve records of each sensor while the queue is held: the queues keep 8, so records are
	// lost once for each sensor.
	run_for(100'000);
	const uint64_t accel_gaps = vyr_test::perf_value("vehicle_imu: accel data gap");
	const uint64_t gyro_gaps = vyr_test::perf_value("vehicle_imu: gyro data gap");
	vyr_test::hold_queue(vyr::wq_configurations::INS0, [&] {
		for (int i = 0; i < 12; i++) {
			vyr_test_clock_advance(1000);
			_source->publish_until(hrt_absolute_time());
		}
	});
	vyr_test::settle(vyr::wq_configurations::INS0);
	EXPECT_EQ(vyr_test::perf_value("vehicle_imu: accel data gap"), accel_gaps + 1);
	EXPECT_EQ(vyr_test::perf_value("vehicle_imu: gyro data gap"), gyro_gaps + 1);

	const uint64_t t = hrt_absolute_time();
	run_for(300'000);
	const std::vector<vehicle_imu_s> after = since(t + 50'000);
	ASSERT_GT(after.size(), 40u);

	for (const vehicle_imu_s &r : after) {
		EXPECT_EQ(r.delta_angle_dt, 5000u);
	}
}

TEST_F(VehicleIMUTest, ASensorSilentForAWhileStartsAFreshIntegralWhenItComesBack)
{
	// A stopped chip, then the same chip again 2 s later (the driver resumed): the integral
	// after the silence holds only the new samples, not 2 s of trapezoid between the last
	// sample before and the first after, and the measured rates keep their statistics.
	ImuSource::Config config;
	start(config);
	_source->set_motion(constant(Vector3f{0.05f, -0.1f, 0.2f}, Vector3f{0.f, 0.f, -9.80665f}));
	run_for(500'000);
	const uint64_t accel_gaps = vyr_test::perf_value("vehicle_imu: accel data gap");
	const uint64_t gyro_gaps = vyr_test::perf_value("vehicle_imu: gyro data gap");

	_source->set_stopped(true);
	run_for(2'000'000);
	const uint64_t resumed = hrt_absolute_time();
	_source->set_stopped(false);
	run_for(500'000);

	const std::vector<vehicle_imu_s> after = since(resumed);
	ASSERT_GT(after.size(), 80u);

	for (const vehicle_imu_s &r : after) {
		EXPECT_LE(r.delta_angle_dt, 5000u);
		EXPECT_LE(r.delta_velocity_dt, 5000u);
		const Vector3f w = rate_of(r);
		EXPECT_NEAR(w(0), 0.05f, 0.01f);
		EXPECT_NEAR(w(2), 0.2f, 0.01f);
		EXPECT_NEAR(accel_of(r)(2), -9.80665f, 0.1f);
	}

	EXPECT_EQ(vyr_test::perf_value("vehicle_imu: accel data gap"), accel_gaps + 1);
	EXPECT_EQ(vyr_test::perf_value("vehicle_imu: gyro data gap"), gyro_gaps + 1);
	EXPECT_NEAR(_status.gyro_rate_hz, 1000.f, 1.f) << "the silence is no sample interval";
	EXPECT_NEAR(_status.accel_rate_hz, 1000.f, 1.f);
}

TEST_F(VehicleIMUTest, ConingMetricIsNonZeroOnlyForConingMotion)
{
	struct Case {
		const char *name;
		Motion motion;
		bool coning;
	};
	Motion coning;
	coning.rate = [](uint64_t t) {
		const float phase = 2.f * static_cast<float>(M_PI) * 40.f * static_cast<float>(t % 1'000'000) * 1e-6f;
		return Vector3f{4.f * cosf(phase), 4.f * sinf(phase), 0.f};
	};
	Motion single_axis;
	single_axis.rate = [](uint64_t t) {
		const float phase = 2.f * static_cast<float>(M_PI) * 40.f * static_cast<float>(t % 1'000'000) * 1e-6f;
		return Vector3f{0.f, 0.f, 4.f * cosf(phase)};
	};
	const Case cases[] = {{"coning", coning, true}, {"single axis", single_axis, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ImuSource::Config config;
		config.gyro_noise = 0.f; // noise alone cones a little
		start(config);
		_source->set_motion(c.motion);
		run_for(500'000);

		if (c.coning) {
			EXPECT_GT(_status.delta_angle_coning_metric, 1e-5f);

		} else {
			EXPECT_EQ(_status.delta_angle_coning_metric, 0.f);
		}

		_imu.reset();
		_source.reset();
	}
}

TEST_F(VehicleIMUTest, ClippingIsCountedPerBodyAxisAndReportedOnce)
{
	// Board turned yaw 90: the sensor's x axis is the body's y axis.
	vyr_test::change_param("SENS_BOARD_ROT", static_cast<int32_t>(ROTATION_YAW_90));
	ImuSource::Config config;
	start(config);
	run_for(200'000);
	_messages.clear();
	const uint64_t t0 = hrt_absolute_time();
	_source->set_motion(constant(Vector3f{}, Vector3f{-20.f * 9.80665f, 0.f, -9.8f}));
	run_for(2'000'000);

	const std::vector<vehicle_imu_s> clipped = since(t0 + 10'000);
	ASSERT_GT(clipped.size(), 300u);

	for (const vehicle_imu_s &r : clipped) {
		EXPECT_EQ(r.delta_velocity_clipping, vehicle_imu_s::CLIPPING_Y);
		EXPECT_EQ(r.delta_angle_clipping, 0);
	}

	// One clipped sample per record, rotated onto y.
	EXPECT_EQ(_status.accel_clipping[0], 0u);
	EXPECT_NEAR(_status.accel_clipping[1], 2000u, 5u);
	EXPECT_EQ(_status.accel_clipping[2], 0u);

	// More than 1000 clipped samples: told once (the next at the earliest 3 s later).
	ASSERT_EQ(_messages.texts.size(), 1u);
	EXPECT_EQ(_messages.texts[0].text, "Accel 0 clipping, not safe to fly!\t");
	EXPECT_EQ(_messages.texts[0].severity, MAVLINK_LOG_SEVERITY_CRITICAL);
	EXPECT_TRUE(_logs.contains("[sensors] Accel 0 clipping, not safe to fly!\t")) << _logs.text();
	ASSERT_EQ(_messages.events.size(), 1u);
	EXPECT_EQ(_messages.events[0].id, 0x1EBD965u);
	EXPECT_EQ(_messages.events[0].arguments[0], 0);
	EXPECT_EQ(_messages.events[0].log_levels, 0x22);

	// Without notifications only the counts go on.
	_messages.clear();
	vyr_test::change_param("SENS_IMU_CLPNOTI", static_cast<int32_t>(0));
	run_for(5'000'000);
	EXPECT_TRUE(_messages.texts.empty());
	EXPECT_TRUE(_messages.events.empty());
	EXPECT_NEAR(_status.accel_clipping[1], 7000u, 10u);
}

TEST_F(VehicleIMUTest, APriorityOfZeroStopsTheUnitWithinASecond)
{
	ImuSource::Config config;
	start(config);
	run_for(500'000);
	ASSERT_FALSE(_records.empty());

	vyr_test::change_param("CAL_ACC0_ID", static_cast<int32_t>(config.device_id));
	vyr_test::change_param("CAL_ACC0_PRIO", static_cast<int32_t>(0));
	const uint64_t changed = hrt_absolute_time();
	run_for(3'000'000);
	const uint64_t last = _records.back().timestamp;
	// Stops at the first run that sees the change (parameter_update is looked at once a second).
	EXPECT_LE(last, changed + 1'100'000);

	// Enabled again: it resumes.
	vyr_test::change_param("CAL_ACC0_PRIO", static_cast<int32_t>(50));
	run_for(3'000'000);
	EXPECT_GT(since(hrt_absolute_time() - 1'000'000).size(), 150u);
}

TEST_F(VehicleIMUTest, LearnedOffsetsAreFusedAndCommittedAfterDisarming)
{
	ImuSource::Config config;
	vyr_test::change_param("CAL_ACC0_ID", static_cast<int32_t>(config.device_id));
	vyr_test::change_param("CAL_GYRO0_ID", static_cast<int32_t>(config.device_id));
	start(config);
	vEDO::PublicationMulti<estimator_sensor_bias_s> estimator0{ORB_ID(estimator_sensor_bias)};
	vEDO::PublicationMulti<estimator_sensor_bias_s> estimator1{ORB_ID(estimator_sensor_bias)};

	// Two estimator instances while armed: 0.1 with variance 1e-4 and 0.2 with 3e-4 on x give
	// 0.125 by inverse variance.
	vyr_test::publish_armed(true);
	estimator_sensor_bias_s second{};

	for (int i = 0; i < 30; i++) {
		vyr_test::publish_accel_bias(estimator0, config.device_id, Vector3f{0.1f, 0.f, 0.f});
		second = estimator_sensor_bias_s{};
		second.accel_device_id = config.device_id;
		second.accel_bias[0] = 0.2f;
		second.accel_bias_variance[0] = second.accel_bias_variance[1] = second.accel_bias_variance[2] = 3e-4f;
		second.accel_bias_valid = second.accel_bias_stable = true;
		second.gyro_device_id = config.device_id;
		second.gyro_bias[2] = -0.02f;
		second.gyro_bias_variance[0] = second.gyro_bias_variance[1] = second.gyro_bias_variance[2] = 1e-6f;
		second.gyro_bias_valid = second.gyro_bias_stable = true;
		second.timestamp = hrt_absolute_time();
		estimator1.publish(second);
		run_for(100'000);
	}

	EXPECT_EQ(vyr_test::param_float("CAL_ACC0_XOFF"), 0.f) << "nothing is committed while armed";

	vyr_test::publish_armed(false);
	run_for(500'000);

	EXPECT_NEAR(vyr_test::param_float("CAL_ACC0_XOFF"), 0.125f, 1e-6f);
	EXPECT_NEAR(vyr_test::param_float("CAL_GYRO0_ZOFF"), -0.02f, 1e-6f);
	EXPECT_TRUE(_logs.contains(("[sensors] ACC 0 (" + std::to_string(config.device_id) +
				    ") offset committed: [0.000 0.000 0.000]->[0.125 0.000 0.000])").c_str())) << _logs.text();
	EXPECT_TRUE(_logs.contains(("[sensors] GYRO 0 (" + std::to_string(config.device_id) +
				    ") offset committed: [0.000 0.000 0.000]->[0.000 0.000 -0.020])").c_str())) << _logs.text();

	// The integrals now carry the new calibration.
	const vehicle_imu_s &r = _records.back();
	EXPECT_EQ(r.accel_calibration_count, 1);
	EXPECT_NEAR(accel_of(r)(0), -0.125f, 0.02f);
	EXPECT_NEAR(rate_of(r)(2), 0.02f, 0.002f);

	// Learning rests 30 s after a commit: a new bias right away is not taken.
	vyr_test::publish_armed(true);

	for (int i = 0; i < 20; i++) {
		vyr_test::publish_accel_bias(estimator0, config.device_id, Vector3f{0.3f, 0.f, 0.f});
		run_for(100'000);
	}

	vyr_test::publish_armed(false);
	run_for(500'000);
	EXPECT_NEAR(vyr_test::param_float("CAL_ACC0_XOFF"), 0.125f, 1e-6f);
}

TEST_F(VehicleIMUTest, NothingIsAllocatedWhileRunning)
{
	ImuSource::Config config;
	config.fifo_samples = 2;
	config.gyro_record_hz = 800.f;
	config.accel_record_hz = 800.f;
	start(config);
	run_for(500'000);

	vyr_test::allocation_counter_watch(vyr_test::queue_thread(vyr::wq_configurations::INS0));
	const size_t before = _records.size();
	run_for(1'000'000);
	vyr_test::allocation_counter_stop();
	EXPECT_GT(_records.size(), before + 190);
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);
}

} // namespace
