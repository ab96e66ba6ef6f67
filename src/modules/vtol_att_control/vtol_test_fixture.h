/*
 * The VTOL module under test, driven through its topics on the test clock: each cycle()
 * publishes fresh virtual attitude setpoints and the virtual thrust and torque records of both
 * rate loops (the torques last: they wake the module), then waits until the module's cycle ran.
 */
#pragma once

#include "vtol_att_control_main.hpp"

#include <lib/parameters/param.h>
#include <vEDO/topics/event.h>
#include <vEDO/topics/mavlink_log.h>
#include <vEDO/topics/tiltrotor_extra_controls.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>
#include <vyr_platform_common/events.h>

#include <support/command.h>
#include <support/test_clock_driver.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <string.h>

extern "C" int vtol_att_control_main(int argc, char *argv[]);

namespace vtol_test
{

using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector3f;

constexpr float kDeg = 0.017453292f;

struct Vehicle {
	bool armed{true};
	bool landed{false};
	bool auto_{false};
	bool climb_rate{true};
	bool altitude{true};
	uint8_t nav_state{vehicle_status_s::NAVIGATION_STATE_POSCTL};
};

class VtolTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			vyr_log_initialize();
			started = true;
		}

		static vyr_test::WorkQueueProbe probe{vyr::wq_configurations::rate_ctrl};
		_probe = &probe;
	}

	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(2'000'000);
		// What earlier tests left on the bus is not this test's.
		_airspeed_pub.publish(airspeed_validated_s{});
		_air_data_pub.publish(air_data(1.225f));
		_local_pos_pub.publish(vehicle_local_position_s{});
		_triplet_pub.publish(position_setpoint_triplet_s{});
		_home_pub.publish(home_position_s{});
		Quatf(1.f, 0.f, 0.f, 0.f).copyTo(_mc_sp.q_d);
		Quatf(1.f, 0.f, 0.f, 0.f).copyTo(_fw_sp.q_d);
		_mc_sp.thrust_body[2] = -0.6f;
		_fw_sp.thrust_body[0] = 0.7f;
		attitude(0.f, 0.f, 0.f);
	}

	void TearDown() override
	{
		stop();
		param_reset_all();
	}

	static vehicle_air_data_s air_data(float rho)
	{
		vehicle_air_data_s a{};
		a.rho = rho;
		a.timestamp = hrt_absolute_time();
		return a;
	}

	// Starts with VT_TYPE; the first cycle runs (hover) and its records are taken.
	void start(int type)
	{
		vyr_test::set_param("VT_TYPE", static_cast<float>(type));
		const vyr_test::CommandResult result = vyr_test::run_entry(vtol_att_control_main, "vtol_att_control", "start");
		ASSERT_EQ(result.status, 0) << result.out;
		ASSERT_TRUE(_probe->flush());
		vehicle(_vehicle);
		cycle();
	}

	static void stop()
	{
		vyr_test::TestClockDriver clock;
		vyr_test::run_entry(vtol_att_control_main, "vtol_att_control", "stop");
	}

	void vehicle(const Vehicle &v)
	{
		_vehicle = v;
		vehicle_control_mode_s m{};
		m.flag_armed = v.armed;
		m.flag_control_auto_enabled = v.auto_;
		m.flag_control_climb_rate_enabled = v.climb_rate;
		m.flag_control_altitude_enabled = v.altitude;
		m.flag_control_attitude_enabled = true;
		m.flag_control_rates_enabled = true;
		m.timestamp = hrt_absolute_time();
		_mode_pub.publish(m);

		vehicle_land_detected_s l{};
		l.landed = v.landed;
		l.timestamp = hrt_absolute_time();
		_land_pub.publish(l);

		vehicle_status_s s{};
		s.nav_state = v.nav_state;
		s.is_vtol = true;
		s.arming_state = v.armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		s.timestamp = hrt_absolute_time();
		_status_pub.publish(s);
	}

	// A front transition started as it can be in the air: from stabilized flight (forward flight is
	// refused in the air in modes that hold altitude or position). The command's cycle runs in
	// stabilized; then the test's vehicle is back, and the transition goes on in its mode.
	void front_transition()
	{
		const Vehicle flown = _vehicle;
		Vehicle stabilized = flown;
		stabilized.auto_ = false;
		stabilized.climb_rate = false;
		stabilized.altitude = false;
		stabilized.nav_state = vehicle_status_s::NAVIGATION_STATE_STAB;
		vehicle(stabilized);
		command(4.f);
		cycle();
		vehicle(flown);
	}

	void command(float param1, float param2 = 0.f, bool external = false)
	{
		vehicle_command_s c{};
		c.command = vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION;
		c.param1 = param1;
		c.param2 = param2;
		c.from_external = external;
		c.source_system = 255;
		c.source_component = 190;
		c.timestamp = hrt_absolute_time();
		_command_pub.publish(c);
	}

	void attitude(float roll, float pitch, float yaw = 0.f)
	{
		vehicle_attitude_s a{};
		Quatf(Eulerf(roll, pitch, yaw)).copyTo(a.q);
		a.timestamp = a.timestamp_sample = hrt_absolute_time();
		_att_pub.publish(a);
	}

	void airspeed(float calibrated)
	{
		airspeed_validated_s a{};
		a.calibrated_airspeed_m_s = calibrated;
		a.airspeed_source = airspeed_validated_s::SOURCE_SENSOR_1;
		a.timestamp = hrt_absolute_time();
		_airspeed_pub.publish(a);
	}

	// One cycle _step_us after the previous one, with fresh setpoints from both controllers.
	void cycle()
	{
		vyr_test_clock_advance(_step_us);
		const hrt_abstime now = hrt_absolute_time();

		vehicle_attitude_setpoint_s mc = _mc_sp;
		mc.timestamp = now;
		_mc_sp_pub.publish(mc);
		vehicle_attitude_setpoint_s fw = _fw_sp;
		fw.timestamp = now;
		_fw_sp_pub.publish(fw);

		vehicle_thrust_setpoint_s thrust{};
		thrust.timestamp = now;
		thrust.timestamp_sample = now - 100;
		_mc_thrust.copyTo(thrust.xyz);
		_mc_thrust_pub.publish(thrust);
		thrust.timestamp_sample = now - 200;
		_fw_thrust.copyTo(thrust.xyz);
		_fw_thrust_pub.publish(thrust);

		// The multicopter torque last: it wakes the module in hover and in the transitions, so
		// that the cycle sees all the rest (in forward flight the rest is not used).
		vehicle_torque_setpoint_s torque{};
		torque.timestamp = now;
		torque.timestamp_sample = now - 400;
		_fw_torque.copyTo(torque.xyz);
		_fw_torque_pub.publish(torque);
		torque.timestamp_sample = now - 300;
		_mc_torque.copyTo(torque.xyz);
		_mc_torque_pub.publish(torque);

		ASSERT_TRUE(_probe->flush());
	}

	// Cycles for the given time (s).
	void run_for(float seconds)
	{
		const int n = static_cast<int>(seconds * 1e6f / static_cast<float>(_step_us) + 0.5f);

		for (int i = 0; i < n; i++) {
			cycle();
		}
	}

	uint8_t vtol_state()
	{
		vtol_vehicle_status_s s{};
		_vtol_status_sub.copy(&s);
		return s.vehicle_vtol_state;
	}

	bool quadchute_latched()
	{
		vtol_vehicle_status_s s{};
		_vtol_status_sub.copy(&s);
		return s.fixed_wing_system_failure;
	}

	template<typename T>
	T latest(const orb_metadata *meta, uint8_t instance = 0)
	{
		vEDO::Subscription sub{meta, instance};
		T record{};
		EXPECT_TRUE(sub.copy(&record)) << meta->o_name << " " << int(instance);
		return record;
	}

	Vector3f torque(uint8_t instance) { return Vector3f(latest<vehicle_torque_setpoint_s>(ORB_ID(vehicle_torque_setpoint), instance).xyz); }
	Vector3f thrust(uint8_t instance) { return Vector3f(latest<vehicle_thrust_setpoint_s>(ORB_ID(vehicle_thrust_setpoint), instance).xyz); }
	vehicle_attitude_setpoint_s merged() { return latest<vehicle_attitude_setpoint_s>(ORB_ID(vehicle_attitude_setpoint)); }

	static vyr_test::WorkQueueProbe *_probe;
	uint64_t _step_us{10000};
	Vehicle _vehicle{};

	vehicle_attitude_setpoint_s _mc_sp{};
	vehicle_attitude_setpoint_s _fw_sp{};
	Vector3f _mc_thrust{0.f, 0.f, -0.6f};
	Vector3f _fw_thrust{0.7f, 0.f, 0.f};
	Vector3f _mc_torque{0.1f, 0.2f, 0.3f};
	Vector3f _fw_torque{0.4f, 0.5f, 0.6f};

	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_command_s> _command_pub{ORB_ID(vehicle_command)};
	vEDO::Publication<action_request_s> _action_pub{ORB_ID(action_request)};
	vEDO::Publication<vehicle_attitude_s> _att_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<airspeed_validated_s> _airspeed_pub{ORB_ID(airspeed_validated)};
	vEDO::Publication<vehicle_air_data_s> _air_data_pub{ORB_ID(vehicle_air_data)};
	vEDO::Publication<vehicle_local_position_s> _local_pos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<position_setpoint_triplet_s> _triplet_pub{ORB_ID(position_setpoint_triplet)};
	vEDO::Publication<home_position_s> _home_pub{ORB_ID(home_position)};
	vEDO::Publication<tecs_status_s> _tecs_pub{ORB_ID(tecs_status)};
	vEDO::Publication<vehicle_attitude_setpoint_s> _mc_sp_pub{ORB_ID(mc_virtual_attitude_setpoint)};
	vEDO::Publication<vehicle_attitude_setpoint_s> _fw_sp_pub{ORB_ID(fw_virtual_attitude_setpoint)};
	vEDO::Publication<vehicle_thrust_setpoint_s> _mc_thrust_pub{ORB_ID(vehicle_thrust_setpoint_virtual_mc)};
	vEDO::Publication<vehicle_thrust_setpoint_s> _fw_thrust_pub{ORB_ID(vehicle_thrust_setpoint_virtual_fw)};
	vEDO::Publication<vehicle_torque_setpoint_s> _mc_torque_pub{ORB_ID(vehicle_torque_setpoint_virtual_mc)};
	vEDO::Publication<vehicle_torque_setpoint_s> _fw_torque_pub{ORB_ID(vehicle_torque_setpoint_virtual_fw)};

	vEDO::Subscription _vtol_status_sub{ORB_ID(vtol_vehicle_status)};
};

} // namespace vtol_test
