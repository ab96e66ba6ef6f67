/*
 * What the flight task tests share: a fixture that publishes the inputs a task reads (the local
 * position estimate, the sticks, the takeoff status) on the test clock and runs a task's cycles
 * as the flight-mode manager does.
 */
#pragma once

#include "FlightTask/FlightTask.hpp"

#include <vEDO/Publication.hpp>
#include <vEDO/topics/home_position.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/takeoff_status.h>
#include <vEDO/topics/velocity_limits.h>
#include <vyr/clock.h>

#include <support/test_params.h>

#include <gtest/gtest.h>

#include <math.h>

namespace flight_task_test
{

constexpr uint64_t kCycleUs = 20000;
constexpr float kCycleS = 0.02f;
constexpr float kGravity = 9.80665f; // [m/s^2]

class TaskTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		// Records of earlier tests are stale by now.
		vyr_test_clock_advance(2000000);

		lpos = vehicle_local_position_s{};
		lpos.xy_valid = lpos.z_valid = lpos.v_xy_valid = lpos.v_z_valid = true;
		lpos.heading_good_for_control = true;
		lpos.unaided_heading = NAN;
		lpos.xy_global = lpos.z_global = true;
		lpos.ref_timestamp = 1;
		lpos.ref_lat = 46.5;
		lpos.ref_lon = 6.6;
		lpos.ref_alt = 400.f;
		lpos.dist_bottom = NAN;
		lpos.vxy_max = INFINITY;
		lpos.vz_max = INFINITY;
		lpos.hagl_min = INFINITY;
		lpos.hagl_max_z = INFINITY;
		lpos.hagl_max_xy = INFINITY;
		publishLpos();

		home_position_s home{};
		home.timestamp = hrt_absolute_time();
		_home_pub.publish(home);

		sticks(0.f, 0.f, 0.f, 0.f);
		takeoff(takeoff_status_s::TAKEOFF_STATE_FLIGHT, 0.7f);

		velocity_limits_s limits{hrt_absolute_time(), NAN, NAN, NAN};
		_velocity_limits_pub.publish(limits);
	}

	void TearDown() override { param_reset_all(); }

	void publishLpos()
	{
		lpos.timestamp = hrt_absolute_time();
		_lpos_pub.publish(lpos);
	}

	void sticks(float roll, float pitch, float yaw, float throttle, bool valid = true, float aux1 = 0.f)
	{
		manual_control_setpoint_s setpoint{};
		setpoint.timestamp = hrt_absolute_time();
		setpoint.valid = valid;
		setpoint.roll = roll;
		setpoint.pitch = pitch;
		setpoint.yaw = yaw;
		setpoint.throttle = throttle;
		setpoint.aux1 = aux1;
		_sticks_pub.publish(setpoint);
	}

	void takeoff(uint8_t state, float tilt_limit_rad)
	{
		takeoff_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.takeoff_state = state;
		status.tilt_limit = tilt_limit_rad;
		_takeoff_pub.publish(status);
	}

	/* Activation as the manager does it, from the estimate published now. */
	bool activate(FlightTask &task, const trajectory_setpoint_s &last = FlightTask::empty_trajectory_setpoint)
	{
		publishLpos();
		return task.updateInitialize() && task.activate(last);
	}

	/* One cycle after the clock moved by dt_us, with the estimate republished. */
	bool cycle(FlightTask &task, uint64_t dt_us = kCycleUs)
	{
		vyr_test_clock_advance(dt_us);
		publishLpos();
		return task.updateInitialize() && task.update();
	}

	/* Cycles for duration_us; false as soon as one fails. */
	bool run(FlightTask &task, uint64_t duration_us)
	{
		for (uint64_t t = 0; t < duration_us; t += kCycleUs) {
			if (!cycle(task)) {
				return false;
			}
		}

		return true;
	}

	vehicle_local_position_s lpos{};

	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<home_position_s> _home_pub{ORB_ID(home_position)};
	vEDO::Publication<manual_control_setpoint_s> _sticks_pub{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<takeoff_status_s> _takeoff_pub{ORB_ID(takeoff_status)};
	vEDO::Publication<velocity_limits_s> _velocity_limits_pub{ORB_ID(velocity_limits)};
};

} // namespace flight_task_test
