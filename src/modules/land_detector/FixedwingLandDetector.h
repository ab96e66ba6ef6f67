/*
 * Land detection of a fixed-wing aircraft: landed once the filtered airspeed, ground speeds,
 * horizontal acceleration and (without speed information) body rate stay below their limits for
 * LNDFW_TRIG_TIME, and while waiting for a launch. Adds airspeed_validated and
 * launch_detection_status to the base's inputs.
 */
#pragma once

#include "LandDetector.h"

#include <vEDO/topics/airspeed_validated.h>
#include <vEDO/topics/launch_detection_status.h>

namespace land_detector
{

class FixedwingLandDetector final : public LandDetector
{
public:
	FixedwingLandDetector();
	~FixedwingLandDetector() override = default;

protected:
	bool _get_landed_state() override;
	void _set_hysteresis_factor(const int factor) override {}

private:
	static constexpr hrt_abstime FLYING_TRIGGER_TIME_US = 0;

	vEDO::Subscription _airspeed_validated_sub{ORB_ID(airspeed_validated)};
	vEDO::Subscription _launch_detection_status_sub{ORB_ID(launch_detection_status)};

	float _airspeed_filtered{0.f};
	float _velocity_xy_filtered{0.f};
	float _velocity_z_filtered{0.f};
	float _xy_accel_filtered{0.f};
	float _velocity_rot_filtered{0.f};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::LNDFW_XYACC_MAX>) _param_lndfw_xyaccel_max,
		(ParamFloat<vyr::params::LNDFW_AIRSPD_MAX>) _param_lndfw_airspd,
		(ParamFloat<vyr::params::LNDFW_VEL_XY_MAX>) _param_lndfw_vel_xy_max,
		(ParamFloat<vyr::params::LNDFW_VEL_Z_MAX>) _param_lndfw_vel_z_max,
		(ParamFloat<vyr::params::LNDFW_ROT_MAX>) _param_lndfw_rot_max,
		(ParamFloat<vyr::params::LNDFW_TRIG_TIME>) _param_lndfw_trig_time
	)
};

} // namespace land_detector
