/*
 * Fixture of a body-rate controller module (mc_rate_control, fw_rate_control) driven through its
 * topics: what every such module reads (mode, landing, rate setpoint, sticks, vehicle status, gyro)
 * as publications, what it publishes (torque, thrust, its status, acro rate setpoints, controls
 * status) as subscriptions, and drain() over them. A test adds its module's own topics, publishes
 * its inputs with its own helpers and extends drain() where it reads more.
 */
#pragma once

#include <support/module_topic_test.h>
#include <support/topic_watch.h>

#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_controls_status.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/rate_ctrl_status.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>

namespace vyr_test
{

template<int (*Main)(int, char *[]), const char *Name, const vyr::wq_config_t &Queue>
class RateControlTopicTest : public ModuleTopicTest<Main, Name, Queue>
{
protected:
	void drain() override
	{
		vehicle_torque_setpoint_s torque;
		vehicle_thrust_setpoint_s thrust;
		rate_ctrl_status_s status;
		vehicle_rates_setpoint_s rates;
		actuator_controls_status_s controls;
		_torque_sub.update(&torque);
		_thrust_sub.update(&thrust);
		_status_sub.update(&status);
		_rates_sp_sub.update(&rates);
		_controls_sub.update(&controls);
	}

	vEDO::Publication<vehicle_status_s> _vehicle_status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<vehicle_rates_setpoint_s> _rates_sp_pub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Publication<manual_control_setpoint_s> _manual_pub{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<vehicle_angular_velocity_s> _gyro_pub{ORB_ID(vehicle_angular_velocity)};

	vEDO::Subscription _torque_sub{ORB_ID(vehicle_torque_setpoint)};
	vEDO::Subscription _thrust_sub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::Subscription _status_sub{ORB_ID(rate_ctrl_status)};
	vEDO::Subscription _rates_sp_sub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Subscription _controls_sub{ORB_ID(actuator_controls_status_0)};

	PublicationCounter _torque_count{ORB_ID(vehicle_torque_setpoint)};
	PublicationCounter _controls_count{ORB_ID(actuator_controls_status_0)};
};

} // namespace vyr_test
