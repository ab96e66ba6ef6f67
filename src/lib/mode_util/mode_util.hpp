/*
 * Flight-mode helpers: the display name of each navigation state of vehicle_status and the
 * standard mode (MAV_STANDARD_MODE numbering) a navigation state stands for. Pure functions and
 * constant tables; no topics.
 */
#pragma once

#include <stdint.h>

namespace mode_util
{

/* Number of navigation states (vehicle_status_s::NAVIGATION_STATE_MAX). */
static constexpr int kNavStateCount = 31;

/* Display names indexed by navigation state 0..30. */
extern const char *const nav_state_names[kNavStateCount];

/*
 * The standard mode of a navigation state for a vehicle of the given type
 * (vehicle_status_s::VEHICLE_TYPE_*) and VTOL flag: 1 position hold, 2 orbit, 3 cruise,
 * 4 altitude hold, 5 safe recovery, 6 mission, 7 land, 8 takeoff; 0 (non-standard) otherwise.
 */
uint8_t getStandardModeFromNavState(uint8_t nav_state, uint8_t vehicle_type, bool is_vtol);

} // namespace mode_util
