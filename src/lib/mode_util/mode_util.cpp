/*
 * Holds the display-name table and the lookup that reduces a navigation state, with the vehicle
 * type and VTOL flag, to one MAV_STANDARD_MODE number. The lookup is a single switch that keeps no
 * state, so calls do not depend on each other. Mission, return, takeoff and land give the same
 * answer for every vehicle, while altitude, position and orbit also look at the vehicle.
 */
#include "mode_util.hpp"

#include <vEDO/topics/vehicle_status.h>

namespace mode_util
{

// The place in the list is the navigation state number, so unallocated states need a placeholder;
// dropping one would shift the later names.
const char *const nav_state_names[kNavStateCount] = {
	"Manual", "Altitude", "Position", "Mission", "Hold", "Return", "Position Slow", "7: unallocated",
	"Altitude Cruise", "9: unallocated", "Acro", "11: UNUSED", "Descend", "Termination", "Offboard", "Stabilized",
	"16: UNUSED2", "Takeoff", "Land", "Follow Target", "Precision Landing", "Orbit", "VTOL Takeoff",
	"External 1", "External 2", "External 3", "External 4", "External 5", "External 6", "External 7", "External 8",
};

namespace
{

// Values of MAV_STANDARD_MODE.
enum : uint8_t {
	kNonStandard = 0,
	kPositionHold = 1,
	kOrbit = 2,
	kCruise = 3,
	kAltitudeHold = 4,
	kSafeRecovery = 5,
	kMission = 6,
	kLand = 7,
	kTakeoff = 8,
};

} // namespace

uint8_t getStandardModeFromNavState(uint8_t nav_state, uint8_t vehicle_type, bool is_vtol)
{
	const bool rotary = vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	const bool fixed = vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	const bool flying = is_vtol || rotary || fixed;

	switch (nav_state) {
	case vehicle_status_s::NAVIGATION_STATE_ALTCTL:
		return flying ? kAltitudeHold : kNonStandard;

	case vehicle_status_s::NAVIGATION_STATE_POSCTL:
		// Tested before the type: a VTOL also reports rotary or fixed wing and would otherwise get
		// 1 or 3.
		if (is_vtol) {
			// Position control means different things in hover and forward flight.
			return kNonStandard;
		}

		return rotary ? kPositionHold : (fixed ? kCruise : kNonStandard);

	case vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION:
		return kMission;

	case vehicle_status_s::NAVIGATION_STATE_AUTO_RTL:
		return kSafeRecovery;

	case vehicle_status_s::NAVIGATION_STATE_AUTO_TAKEOFF:
		return kTakeoff;

	case vehicle_status_s::NAVIGATION_STATE_AUTO_LAND:
		return kLand;

	case vehicle_status_s::NAVIGATION_STATE_ORBIT:
		return flying ? kOrbit : kNonStandard;

	// Hold, the manually flown attitude and rate states, external states and out-of-range numbers
	// such as 200 end here.
	default:
		return kNonStandard;
	}
}

} // namespace mode_util
