/*
 * WeatherVane: a yaw rate that turns the vehicle's nose into the wind, computed from the roll the
 * position controller demands (the vehicle yaws towards the side it has to lean to). Active with
 * WV_EN in position-controlled manual modes and in automatic modes the owner does not exclude.
 *
 * Reads vehicle_attitude_setpoint, vehicle_local_position (heading) and vehicle_control_mode.
 * A ModuleParams child of its owner, called from the owner's cycle; no allocation.
 */
#pragma once

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vyr_platform_common/module_params.h>

class WeatherVane : public ModuleParams
{
public:
	explicit WeatherVane(ModuleParams *parent);

	/* Refreshes the mode flags and whether the weather vane applies. */
	void update();

	bool isActive() const { return _is_active; }

	/* For automatic modes that must not weather-vane. */
	void setNavigatorForceDisabled(bool navigator_force_disabled) { _navigator_force_disabled = navigator_force_disabled; }

	/* rad/s, positive clockwise seen from above; zero within WV_ROLL_MIN, at most WV_YRATE_MAX. */
	float getWeathervaneYawrate();

private:
	vEDO::Subscription _vehicle_attitude_setpoint_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _vehicle_local_position_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};

	bool _is_active{false};
	bool _flag_control_manual_enabled{false};
	bool _flag_control_position_enabled{false};
	bool _navigator_force_disabled{false};

	DEFINE_PARAMETERS(
		(ParamBool<vyr::params::WV_EN>) _param_wv_en,
		(ParamFloat<vyr::params::WV_ROLL_MIN>) _param_wv_roll_min,
		(ParamFloat<vyr::params::WV_GAIN>) _param_wv_gain,
		(ParamFloat<vyr::params::WV_YRATE_MAX>) _param_wv_yrate_max
	)
};
