/*
 * VTOL land detection (see VtolLandDetector.h).
 */
#include "VtolLandDetector.h"

namespace land_detector
{

bool VtolLandDetector::_get_landed_state()
{
	// The multicopter raw states are evaluated in every cycle, whatever the flight phase.
	const bool multicopter_landed = MulticopterLandDetector::_get_landed_state();
	return in_forward_flight() ? !_armed : multicopter_landed;
}

bool VtolLandDetector::_get_maybe_landed_state()
{
	const bool multicopter_maybe_landed = MulticopterLandDetector::_get_maybe_landed_state();
	return in_forward_flight() ? !_armed : multicopter_maybe_landed;
}

bool VtolLandDetector::_get_freefall_state()
{
	const bool multicopter_freefall = MulticopterLandDetector::_get_freefall_state();
	return in_forward_flight() ? false : multicopter_freefall;
}

} // namespace land_detector
