/*
 * Land detection of a rover: always in ground contact; "landed" (at its destination) in descend
 * and land modes, and in return mode once within NAV_ACC_RAD of the return point with no next
 * setpoint; otherwise whenever disarmed. Leaving landed takes 0.5 s. Adds
 * vehicle_global_position and position_setpoint_triplet to the base's inputs.
 */
#pragma once

#include "LandDetector.h"

#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/vehicle_global_position.h>

namespace land_detector
{

class RoverLandDetector : public LandDetector
{
public:
	RoverLandDetector() = default;
	~RoverLandDetector() override = default;

protected:
	bool _get_ground_contact_state() override { return true; }
	bool _get_landed_state() override;
	void _set_hysteresis_factor(const int factor) override;

private:
	vEDO::Subscription _vehicle_global_position_sub{ORB_ID(vehicle_global_position)};
	vEDO::Subscription _position_setpoint_triplet_sub{ORB_ID(position_setpoint_triplet)};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::NAV_ACC_RAD>) _param_nav_acc_rad
	)
};

} // namespace land_detector
