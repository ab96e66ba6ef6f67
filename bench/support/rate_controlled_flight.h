/*
 * The mode and inputs of a multicopter in rate-controlled flight, as the commander, the land
 * detector and the attitude controller would publish them: armed with rate, attitude and
 * allocation control, in the air, and a rates setpoint with thrust. For benchmarks of the
 * rate-control road.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>

namespace vyr_bench
{

class RateControlledFlight
{
public:
	/* Publishes the three records (once is enough: the controllers keep the latest). */
	void publish()
	{
		vehicle_control_mode_s mode{};
		mode.flag_armed = true;
		mode.flag_control_rates_enabled = true;
		mode.flag_control_attitude_enabled = true;
		mode.flag_control_allocation_enabled = true;
		mode.timestamp = hrt_absolute_time();
		_mode_pub.publish(mode);

		vehicle_land_detected_s land{};
		land.timestamp = hrt_absolute_time();
		_land_pub.publish(land);

		vehicle_rates_setpoint_s rates{};
		rates.roll = 0.5f;
		rates.pitch = -0.3f;
		rates.yaw = 0.2f;
		rates.thrust_body[2] = -0.6f;
		rates.timestamp = hrt_absolute_time();
		_rates_pub.publish(rates);
	}

private:
	vEDO::Publication<vehicle_control_mode_s> _mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<vehicle_land_detected_s> _land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<vehicle_rates_setpoint_s> _rates_pub{ORB_ID(vehicle_rates_setpoint)};
};

} // namespace vyr_bench
