/*
 * Rover land detection (see RoverLandDetector.h).
 */
#include "RoverLandDetector.h"

#include <lib/geo/geo.h>

namespace land_detector
{

namespace
{
constexpr hrt_abstime kLeaveLandedTimeUs = 500000;
} // namespace

// This is the raw verdict of one cycle; the 0.5 s delay on leaving landed is applied to it by
// _landed_hysteresis.
bool RoverLandDetector::_get_landed_state()
{
	switch (_vehicle_status.nav_state) {
	case vehicle_status_s::NAVIGATION_STATE_AUTO_RTL: {
			vehicle_global_position_s global_position{};
			_vehicle_global_position_sub.copy(&global_position);
			position_setpoint_triplet_s triplet{};
			_position_setpoint_triplet_sub.copy(&triplet);

			const float distance_to_return = get_distance_to_next_waypoint(global_position.lat, global_position.lon,
							 triplet.current.lat, triplet.current.lon);
			// A valid next setpoint means the current one is only a stop on the way. With a radius
			// of 10 m, 5 m away gives true, but false while next is valid.
			return (distance_to_return < _param_nav_acc_rad.get()) && !triplet.next.valid;
		}

	case vehicle_status_s::NAVIGATION_STATE_DESCEND:
	case vehicle_status_s::NAVIGATION_STATE_AUTO_LAND:
		return true;

	default:
		return !_armed;
	}
}

void RoverLandDetector::_set_hysteresis_factor(const int factor)
{
	// The factor has no effect here, and only the time for leaving the true state is set.
	_landed_hysteresis.set_hysteresis_time_from(true, kLeaveLandedTimeUs);
}

} // namespace land_detector
