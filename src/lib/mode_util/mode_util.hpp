/*
 * Flight-mode helpers: the display name of each navigation state of vehicle_status, the
 * standard mode (MAV_STANDARD_MODE numbering) a navigation state stands for, what each navigation
 * state requires (the mode_req_* masks of failsafe_flags) and which control loops it runs
 * (vehicle_control_mode). Pure functions and constant tables; no topics.
 */
#pragma once

#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/offboard_control_mode.h>
#include <vEDO/topics/vehicle_control_mode.h>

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

/*
 * Overwrites the fourteen mode_req_* masks of flags (bit n: navigation state n needs that input)
 * for a vehicle of the given type (vehicle_status_s::VEHICLE_TYPE_*); touches no other field.
 * mode_req_other comes out 0; the checks add to it. No external state (23 to 30) has a bit.
 */
void getModeRequirements(uint8_t vehicle_type, failsafe_flags_s &flags);

/*
 * Sets the flags of mode for the loops navigation state nav_state runs on a vehicle of the given
 * type; in OFFBOARD the first set field of offboard (position, velocity, acceleration, attitude,
 * body_rate, thrust_and_torque) decides. Only sets flags to true: pass a zeroed record. External
 * and unallocated states set nothing.
 */
void getVehicleControlMode(uint8_t nav_state, uint8_t vehicle_type, const offboard_control_mode_s &offboard,
			   vehicle_control_mode_s &mode);

/*
 * Whether a control mode steers altitude, speed or position, or flies automatically: in forward
 * flight it would need a fixed-wing position and altitude controller, which this system does not
 * have. Only modes flown from attitude or rate setpoints (manual, stabilized, acro, offboard
 * attitude) can be flown forward.
 */
bool needsPositionOrAltitudeControl(const vehicle_control_mode_s &mode);

/*
 * The navigation states a fixed-wing vehicle that is not a VTOL cannot fly here (bit n: state n):
 * those that hold an altitude or a position, which need a fixed-wing position and altitude
 * controller this system does not have. Descend is not among them (a fixed-wing flies it as a
 * glide), nor is offboard (what it needs depends on the offboard source).
 */
uint32_t fixedWingModesWithoutController();

} // namespace mode_util
