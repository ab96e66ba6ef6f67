/*
 * Land detection of a multicopter, in three stages each debounced by a third of
 * LNDMC_TRIG_TIME: ground contact (low thrust, no vertical or horizontal motion, close to the
 * ground or no range sensor, and in climb-rate modes a commanded descent), then maybe landed
 * (minimum thrust, no rotation, no free fall), then landed. Leaving a state is immediate.
 *
 * Adds vehicle_thrust_setpoint, vehicle_control_mode, hover_thrust_estimate,
 * trajectory_setpoint and takeoff_status to the base's inputs, and reads the position
 * controller's thrust and landing parameters.
 */
#pragma once

#include "LandDetector.h"

#include <vEDO/topics/hover_thrust_estimate.h>
#include <vEDO/topics/takeoff_status.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>

namespace land_detector
{

class MulticopterLandDetector : public LandDetector
{
public:
	MulticopterLandDetector();
	~MulticopterLandDetector() override = default;

protected:
	void _update_params() override;
	void _update_topics() override;

	bool _get_landed_state() override;
	bool _get_ground_contact_state() override;
	bool _get_maybe_landed_state() override;
	bool _get_freefall_state() override;
	bool _get_ground_effect_state() override;

	bool _get_in_descend() override { return _in_descend; }
	bool _get_has_low_throttle() override { return _has_low_throttle; }
	bool _get_horizontal_movement() override { return _horizontal_movement; }
	bool _get_vertical_movement() override { return _vertical_movement; }
	bool _get_rotational_movement() override { return _rotational_movement; }
	bool _get_close_to_ground_or_skipped_check() override { return _close_to_ground_or_skipped_check; }

	void _set_hysteresis_factor(const int factor) override;

private:
	bool _is_close_to_ground();

	static constexpr hrt_abstime FREEFALL_TRIGGER_TIME_US = 300000;
	static constexpr float DIST_FROM_GROUND_THRESHOLD = 1.0f; // m

	struct {
		param_t minThrottle;
		param_t hoverThrottle;
		param_t minManThrottle;
		param_t useHoverThrustEstimate;
		param_t landSpeed;
		param_t crawlSpeed;
	} _paramHandle{};

	struct {
		float minThrottle;
		float hoverThrottle;
		float minManThrottle;
		bool useHoverThrustEstimate;
		float landSpeed;
		float crawlSpeed;
	} _params{};

	vEDO::Subscription _vehicle_thrust_setpoint_sub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::Subscription _hover_thrust_estimate_sub{ORB_ID(hover_thrust_estimate)};
	vEDO::Subscription _trajectory_setpoint_sub{ORB_ID(trajectory_setpoint)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};
	vEDO::Subscription _takeoff_status_sub{ORB_ID(takeoff_status)};

	hrt_abstime _hover_thrust_estimate_last_valid{0};
	bool _hover_thrust_estimate_valid{false};

	bool _flag_control_climb_rate_enabled{false};
	bool _hover_thrust_initialized{false};

	float _vehicle_thrust_setpoint_throttle{0.f};

	uint8_t _takeoff_state{takeoff_status_s::TAKEOFF_STATE_DISARMED};

	systemlib::Hysteresis _minimum_thrust_8s_hysteresis{false};

	bool _in_descend{false};
	bool _horizontal_movement{false};
	bool _vertical_movement{false};
	bool _rotational_movement{false};
	bool _has_low_throttle{false};
	bool _close_to_ground_or_skipped_check{false};
	bool _below_gnd_effect_hgt{false};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::LNDMC_TRIG_TIME>) _param_lndmc_trig_time,
		(ParamFloat<vyr::params::LNDMC_ROT_MAX>) _param_lndmc_rot_max,
		(ParamFloat<vyr::params::LNDMC_XY_VEL_MAX>) _param_lndmc_xy_vel_max,
		(ParamFloat<vyr::params::LNDMC_Z_VEL_MAX>) _param_lndmc_z_vel_max,
		(ParamFloat<vyr::params::LNDMC_ALT_GND>) _param_lndmc_alt_gnd
	)
};

} // namespace land_detector
