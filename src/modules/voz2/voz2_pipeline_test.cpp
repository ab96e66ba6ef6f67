// The estimator behind the real sensor pipeline on the test clock: three IMUs driven through
// the sensor publishing objects, the sensors module integrating and voting them, one filter
// instance per IMU and the selector. A gyro that steps away from the others is found by the
// selector, its instance is left, the republished attitude stays true and reports the jump, and
// the pipeline follows the new primary's IMU, taking the primary's learned gyro bias off the rate.

#include "test_support/voz2_test_bench.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <modules/sensors/sensors.hpp>
#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/sensors_status_imu.h>
#include <vEDO/topics/vehicle_angular_velocity.h>

#include <gtest/gtest.h>

#include <cmath>

extern "C" int sensors_main(int argc, char *argv[]);

namespace
{

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;
using vyr_test::ImuSource;
using vyr_test::Motion;

constexpr uint32_t kImuIds[] = {vyr_test::imu_device_id(1), vyr_test::imu_device_id(2), vyr_test::imu_device_id(4)};

class Voz2PipelineTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test::set_params({{"SENS_IMU_MODE", 0}, {"SENS_MAG_MODE", 1}, {"VOZ2_MULTI_IMU", 3},
			// Aligned at once: the test is about what comes after.
			{"VOZ2_ANGERR_INIT", 0.02f}});
		vyr_test_clock_advance(100'000);

		for (uint32_t id : kImuIds) {
			ImuSource::Config config;
			config.device_id = id;
			config.seed = id;
			_imus.push_back(std::make_unique<ImuSource>(config));
			_imus.back()->publish_until(hrt_absolute_time());
		}

		ASSERT_EQ(vyr_test::run_entry(sensors_main, "sensors", "start").status, 0);

		// The integrators appear with the first records.
		run_for(50'000);
		ASSERT_EQ(vyr_test::voz2("start").status, 0);
		ASSERT_EQ(VOZ2Peer::count(), 3);
	}

	void TearDown() override
	{
		vyr_test::voz2_stop_all();
		{
			vyr_test::TestClockDriver clock;
			vyr_test::run_entry(sensors_main, "sensors", "stop");
		}
		_imus.clear();
		param_reset_all();
	}

	// Record by record, the queues settling after each step.
	void run_for(uint64_t us, const std::function<void()> &after_step = nullptr)
	{
		const uint64_t end = hrt_absolute_time() + us;

		while (true) {
			const uint64_t now = hrt_absolute_time();
			uint64_t next = end;

			for (auto &s : _imus) {
				next = std::min(next, std::max(s->next_record(), now));
			}

			vyr_test_clock_advance(next - now);

			for (auto &s : _imus) {
				s->publish_until(next);
			}

			vyr_test::settle(vyr::wq_configurations::INS0);
			vyr_test::settle(vyr::wq_configurations::INS1);
			vyr_test::settle(vyr::wq_configurations::INS2);
			vyr_test::settle(vyr::wq_configurations::nav_and_controllers);

			if (after_step) {
				after_step();
			}

			if (next >= end) {
				break;
			}
		}
	}

	std::vector<std::unique_ptr<ImuSource>> _imus;
	vyr_test::LogLines _logs;
};

TEST_F(Voz2PipelineTest, AGyroStepOnThePrimaryIsLeftWithinTwoSecondsAndTheAttitudeStaysTrue)
{
	run_for(3'000'000);

	// The primary is the first instance the selector heard from; instance i runs on IMU i.
	estimator_selector_status_s selector = vyr_test::latest<estimator_selector_status_s>(ORB_ID::estimator_selector_status);
	const uint8_t primary = selector.primary_instance;
	ASSERT_LT(primary, 3);
	ASSERT_EQ(selector.instances_available, 3);
	EXPECT_EQ(vyr_test::latest<sensor_selection_s>(ORB_ID::sensor_selection).gyro_device_id, kImuIds[primary]);

	vehicle_attitude_s before = vyr_test::latest<vehicle_attitude_s>(ORB_ID::vehicle_attitude);
	ASSERT_NE(before.timestamp, 0u);
	EXPECT_LT(Eulerf(Quatf(before.q)).psi(), 0.01f);

	// 0.5 rad/s about z on the primary's IMU: 0.33 rad/s from the mean of the three.
	Motion step;
	step.rate = [](uint64_t) { return Vector3f(0.f, 0.f, 0.5f); };
	_imus[primary]->set_motion(step);
	const uint64_t step_time = hrt_absolute_time();

	uint64_t switch_time = 0;
	vehicle_attitude_s last_before_switch = before;
	vEDO::Subscription attitude_sub{ORB_ID(vehicle_attitude)};
	vehicle_attitude_s att{};
	attitude_sub.update(&att);
	std::vector<vehicle_attitude_s> after_switch;

	run_for(2'500'000, [&] {
		while (attitude_sub.update(&att))
		{
			if (switch_time == 0) {
				if (att.quat_reset_counter != before.quat_reset_counter) {
					switch_time = hrt_absolute_time();
					after_switch.push_back(att);

				} else {
					last_before_switch = att;
				}

			} else {
				after_switch.push_back(att);
			}
		}
	});

	ASSERT_NE(switch_time, 0u) << _logs.text();
	EXPECT_LT(switch_time - step_time, 2'000'000u);
	selector = vyr_test::latest<estimator_selector_status_s>(ORB_ID::estimator_selector_status);
	const uint8_t next = selector.primary_instance;
	EXPECT_NE(next, primary);
	const std::string text = "primary EKF changed " + std::to_string(primary) + " (gyro fault) -> " + std::to_string(next);
	EXPECT_TRUE(_logs.contains(text.c_str())) << _logs.text();

	for (uint8_t i = 0; i < 3; i++) {
		EXPECT_EQ(selector.healthy[i], i != primary) << static_cast<int>(i);
	}

	// The left instance had turned with the bad gyro; the jump back is reported as a reset.
	const float yaw_before = Eulerf(Quatf(last_before_switch.q)).psi();
	EXPECT_GT(yaw_before, 0.3f) << "the faulty instance's yaw";
	ASSERT_FALSE(after_switch.empty());
	const vehicle_attitude_s &first = after_switch.front();
	EXPECT_EQ(first.quat_reset_counter, static_cast<uint8_t>(last_before_switch.quat_reset_counter + 1));
	const Quatf jump = Quatf(first.q) * Quatf(last_before_switch.q).inversed();
	const Quatf reported(first.delta_q_reset);
	EXPECT_LT((jump.unit() - reported).norm(), 1e-3f);
	EXPECT_NEAR(Eulerf(reported).psi(), -yaw_before, 0.02f);

	// Within 5 degrees of the truth (level, heading north) from then on.
	for (const vehicle_attitude_s &a : after_switch) {
		const Eulerf e{Quatf(a.q)};
		const float angle = sqrtf(e.phi() * e.phi() + e.theta() * e.theta() + e.psi() * e.psi());
		ASSERT_LT(angle, math::radians(5.f));
	}

	// The pipeline follows the new primary's IMU.
	const sensor_selection_s selection = vyr_test::latest<sensor_selection_s>(ORB_ID::sensor_selection);
	EXPECT_EQ(selection.gyro_device_id, kImuIds[next]);
	EXPECT_EQ(selection.accel_device_id, kImuIds[next]);
	const sensors_status_imu_s voting = vyr_test::latest<sensors_status_imu_s>(ORB_ID::sensors_status_imu);
	EXPECT_EQ(voting.gyro_device_id_primary, kImuIds[next]);
	const sensor_combined_s combined = vyr_test::latest<sensor_combined_s>(ORB_ID::sensor_combined);
	EXPECT_LT(fabsf(combined.gyro_rad[2]), 0.05f) << "the voted gyro is a good one";
}

TEST_F(Voz2PipelineTest, TheAngularVelocityFilterRemovesThePrimarysGyroBias)
{
	run_for(2'000'000);
	const uint8_t primary = vyr_test::latest<estimator_selector_status_s>(ORB_ID::estimator_selector_status).primary_instance;
	ASSERT_LT(primary, 3);
	const uint8_t other = (primary + 1) % 3;

	// The vehicle is still: the filtered rate is about 0 before.
	vyr_test::settle(vyr::wq_configurations::rate_ctrl);
	EXPECT_LT(fabsf(vyr_test::latest<vehicle_angular_velocity_s>(ORB_ID::vehicle_angular_velocity).xyz[0]), 0.005f);

	// A bias learned by the primary (published at once, being a step) is taken off the gyro; one
	// learned by another instance is not.
	VOZ2Peer(*VOZ2Peer::instance(other)).filter().state().gyro_bias(1) = 0.02f;
	VOZ2Peer(*VOZ2Peer::instance(primary)).filter().state().gyro_bias(0) = 0.03f;
	run_for(50'000);
	vyr_test::settle(vyr::wq_configurations::rate_ctrl);

	const estimator_sensor_bias_s bias = vyr_test::latest<estimator_sensor_bias_s>(ORB_ID::estimator_sensor_bias, primary);
	EXPECT_NEAR(bias.gyro_bias[0], 0.03f, 0.002f);
	const vehicle_angular_velocity_s rate = vyr_test::latest<vehicle_angular_velocity_s>(ORB_ID::vehicle_angular_velocity);
	EXPECT_NEAR(rate.xyz[0], -0.03f, 0.005f);
	EXPECT_LT(fabsf(rate.xyz[1]), 0.005f);
}

TEST_F(Voz2PipelineTest, EveryInstanceReportsTheBiasOfItsOwnImu)
{
	run_for(2'000'000);

	for (uint8_t i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		const estimator_sensor_bias_s bias = vyr_test::latest<estimator_sensor_bias_s>(ORB_ID::estimator_sensor_bias, i);
		EXPECT_EQ(bias.gyro_device_id, kImuIds[i]);
		EXPECT_EQ(bias.accel_device_id, kImuIds[i]);
		EXPECT_TRUE(bias.gyro_bias_valid);
		EXPECT_LT(Vector3f(bias.gyro_bias).norm(), 0.01f);
		EXPECT_GT(bias.timestamp, hrt_absolute_time() - 1'100'000);
	}
}

} // namespace
