/*
 * Test fixture for the land detector: starts the module with a vehicle type, publishes its inputs
 * and runs one cycle per estimate, 20 ms apart on the test clock.
 */
#pragma once

#include "LandDetector.h"

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/hover_thrust_estimate.h>
#include <vEDO/topics/launch_detection_status.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/takeoff_status.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/command.h>
#include <support/test_clock_driver.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string>

// C linkage lets the tests call the command's entry point directly, in the test process.
extern "C" int land_detector_main(int argc, char *argv[]);

namespace land_detector_test
{

constexpr uint64_t kCycleUs = 20000;

class LandDetectorTest : public ::testing::Test
{
protected:
	// GoogleTest calls this once per suite, and derived fixtures inherit it, so it can run several
	// times in one process. The static flag keeps the work queue manager and the log from being
	// started twice.
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		// Constructed on the first call only, after the manager has started, and shared by the
		// suites that follow.
		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::nav_and_controllers};
		_probe = &probe;
	}

	void SetUp() override
	{
		param_reset_all();
		// Two seconds of clock time age whatever an earlier test published, before this test
		// stamps its own data.
		vyr_test_clock_advance(2000000);
		_lpos.timestamp = hrt_absolute_time();
		_lpos.xy_valid = _lpos.z_valid = _lpos.v_xy_valid = _lpos.v_z_valid = true;
		// The axis points down, so -0.1 is 10 cm above the origin. Only start() and estimate()
		// publish _lpos, so a test can still change it first.
		_lpos.z = -0.1f;
		// An accelerometer at rest and level measures the reaction to gravity, which is -9.81 on a
		// z axis that points down.
		acceleration(0.f, 0.f, -9.81f);
		thrust(0.f);
	}

	void TearDown() override
	{
		// Stopping comes first, so that the parameters are not reset under a running detector.
		stop();
		param_reset_all();
	}

	vyr_test::CommandResult command(const std::string &words)
	{
		return vyr_test::run_entry(land_detector_main, "land_detector", words);
	}

	// A failed ASSERT in here returns from this helper only; the test itself goes on.
	void start(const char *type)
	{
		// The detector's first look at the estimate is this test's, not an earlier one's.
		_lpos.timestamp = _lpos.timestamp_sample = hrt_absolute_time();
		_lpos_pub.publish(_lpos);
		const vyr_test::CommandResult result = command(std::string("start ") + type);
		ASSERT_EQ(result.status, 0) << result.out;
		// The first cycle runs 50 ms after the start.
		idle(60000);
	}

	// Does nothing without an instance, so a test may stop the detector itself and TearDown can
	// still call this.
	void stop()
	{
		if (land_detector::LandDetector::get_instance() != nullptr) {
			vyr_test::TestClockDriver clock;
			EXPECT_EQ(command("stop").status, 0);
		}
	}

	void armed(bool armed)
	{
		actuator_armed_s a{};
		a.armed = armed;
		a.timestamp = hrt_absolute_time();
		_armed_pub.publish(a);
	}

	void thrust(float collective)
	{
		vehicle_thrust_setpoint_s sp{};
		// Body z points down, so upward thrust is negative: a collective of 0.6 is published as
		// -0.6.
		sp.xyz[2] = -collective;
		sp.timestamp = hrt_absolute_time();
		_thrust_pub.publish(sp);
	}

	void acceleration(float x, float y, float z)
	{
		vehicle_acceleration_s a{};
		a.xyz[0] = x;
		a.xyz[1] = y;
		a.xyz[2] = z;
		a.timestamp = hrt_absolute_time();
		_accel_pub.publish(a);
	}

	void angular_velocity(float x, float y, float z)
	{
		vehicle_angular_velocity_s w{};
		w.xyz[0] = x;
		w.xyz[1] = y;
		w.xyz[2] = z;
		w.timestamp_sample = w.timestamp = hrt_absolute_time();
		_gyro_pub.publish(w);
	}

	void climb_rate_control(bool enabled)
	{
		vehicle_control_mode_s mode{};
		mode.flag_control_climb_rate_enabled = enabled;
		mode.timestamp = hrt_absolute_time();
		_mode_pub.publish(mode);
	}

	// Positive vz is a descent, as z points down. The NAN fields leave position and horizontal
	// velocity without a setpoint.
	void vertical_velocity_setpoint(float vz)
	{
		trajectory_setpoint_s sp{};
		sp.position[0] = sp.position[1] = sp.position[2] = NAN;
		sp.velocity[0] = sp.velocity[1] = NAN;
		sp.velocity[2] = vz;
		sp.timestamp = hrt_absolute_time();
		_trajectory_pub.publish(sp);
	}

	void status(uint8_t vehicle_type, uint8_t nav_state)
	{
		vehicle_status_s s{};
		s.vehicle_type = vehicle_type;
		s.nav_state = nav_state;
		s.timestamp = hrt_absolute_time();
		_status_pub.publish(s);
	}

	// One estimate 20 ms after the previous; returns once the detector ran on it.
	void estimate()
	{
		// The clock moves before the stamp is taken, so each estimate is newer than the one before
		// it.
		vyr_test_clock_advance(kCycleUs);
		_lpos.timestamp = _lpos.timestamp_sample = hrt_absolute_time();
		_lpos_pub.publish(_lpos);
		ASSERT_TRUE(_probe->flush());
	}

	// Estimates for the given time.
	void run(uint64_t duration_us)
	{
		// Rounds up to whole cycles: 1000000 us gives 50 estimates, 50000 us gives 3, which take
		// 60 ms.
		for (uint64_t t = 0; t < duration_us; t += kCycleUs) {
			estimate();
		}
	}

	// No estimate: the backup wake-ups alone, for the given time.
	void idle(uint64_t duration_us)
	{
		// Small steps with a flush after each let a wake-up that falls due run near its time,
		// instead of after one large jump. 60000 us takes 6 steps.
		for (uint64_t t = 0; t < duration_us; t += 10000) {
			vyr_test_clock_advance(10000);
			ASSERT_TRUE(_probe->flush());
		}
	}

	// Reads the latest record whether or not it is new, so repeated calls within a cycle agree. If
	// nothing can be copied, the test fails and a zeroed record is returned.
	vehicle_land_detected_s detected()
	{
		vehicle_land_detected_s d{};
		EXPECT_TRUE(_land_sub.copy(&d));
		return d;
	}

	// Runs estimates until field of the published record equals value; the time it took (us), or
	// UINT64_MAX when it did not within limit_us.
	template<typename Field>
	uint64_t time_until(Field field, bool value, uint64_t limit_us)
	{
		const hrt_abstime start = hrt_absolute_time();

		// At least one estimate runs before the field is checked, so a field that already matches
		// yields 20000, not 0. The limit is tested before each estimate: with 50000 us a third one
		// still starts at 40000 and may return 60000.
		while (hrt_absolute_time() - start < limit_us) {
			estimate();

			if (detected().*field == value) {
				return hrt_absolute_time() - start;
			}
		}

		// As the largest value it passes a lower bound but fails an upper one, so callers need to
		// check both.
		return UINT64_MAX;
	}

	// Static because GoogleTest creates a new fixture object for each test, while the probe
	// outlives them all.
	static vyr_test::WorkQueueProbe *_probe;

	// Kept between estimates: a field set by a test is sent with every later estimate until it is
	// changed.
	vehicle_local_position_s _lpos{};

	vEDO::Publication<actuator_armed_s> _armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<vehicle_thrust_setpoint_s> _thrust_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::Publication<vehicle_acceleration_s> _accel_pub{ORB_ID(vehicle_acceleration)};
	vEDO::Publication<vehicle_angular_velocity_s> _gyro_pub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<trajectory_setpoint_s> _trajectory_pub{ORB_ID(trajectory_setpoint)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<hover_thrust_estimate_s> _hte_pub{ORB_ID(hover_thrust_estimate)};
	vEDO::Publication<sensor_selection_s> _selection_pub{ORB_ID(sensor_selection)};
	vEDO::Publication<vehicle_imu_status_s> _imu_status_pub{ORB_ID(vehicle_imu_status)};
	vEDO::Publication<airspeed_validated_s> _airspeed_pub{ORB_ID(airspeed_validated)};
	vEDO::Publication<launch_detection_status_s> _launch_pub{ORB_ID(launch_detection_status)};
	vEDO::Publication<vehicle_global_position_s> _global_pub{ORB_ID(vehicle_global_position)};
	vEDO::Publication<position_setpoint_triplet_s> _triplet_pub{ORB_ID(position_setpoint_triplet)};
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _land_sub{ORB_ID(vehicle_land_detected)};
};

} // namespace land_detector_test
