/*
 * Land detection of a VTOL aircraft: the multicopter rules in hover; in forward flight
 * (vehicle_type fixed wing) landed and maybe landed follow arming alone and free fall is off.
 */
#pragma once

#include "MulticopterLandDetector.h"

namespace land_detector
{

class VtolLandDetector : public MulticopterLandDetector
{
public:
	VtolLandDetector() = default;
	~VtolLandDetector() override = default;

protected:
	void _update_topics() override { MulticopterLandDetector::_update_topics(); }
	bool _get_landed_state() override;
	bool _get_maybe_landed_state() override;
	bool _get_freefall_state() override;

private:
	bool in_forward_flight() const
	{
		return _vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	}
};

} // namespace land_detector
