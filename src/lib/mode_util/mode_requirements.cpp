// Which inputs each navigation state needs, and which control loops it runs.
#include "mode_util.hpp"

#include <vEDO/topics/vehicle_status.h>

namespace mode_util
{

namespace
{

using vs = vehicle_status_s;

// Says for each navigation state which inputs it needs and which controllers run in it. The needs
// are kept as 32-bit masks in which bit n stands for state n, so a state passed to bit() has to be
// below 32; getModeRequirements() picks and combines these masks by vehicle type.
// getVehicleControlMode() works the other way round, turning one state into a set of flags, and it
// only adds flags to the caller's record. fixedWingModesWithoutController() joins the two forms by
// running that function over the built-in states and collecting the result as a mask again.
constexpr uint32_t bit(uint8_t nav_state) { return 1u << nav_state; }

// The base for kAttitude: a state added here needs attitude as well unless it is taken out there,
// and the checked values below have to change with it.
constexpr uint32_t kAngularVelocity = bit(vs::NAVIGATION_STATE_ALTCTL) | bit(vs::NAVIGATION_STATE_POSCTL)
				      | bit(vs::NAVIGATION_STATE_AUTO_MISSION) | bit(vs::NAVIGATION_STATE_AUTO_LOITER)
				      | bit(vs::NAVIGATION_STATE_AUTO_RTL) | bit(vs::NAVIGATION_STATE_POSITION_SLOW)
				      | bit(vs::NAVIGATION_STATE_ALTITUDE_CRUISE) | bit(vs::NAVIGATION_STATE_ACRO)
				      | bit(vs::NAVIGATION_STATE_DESCEND) | bit(vs::NAVIGATION_STATE_OFFBOARD)
				      | bit(vs::NAVIGATION_STATE_STAB) | bit(vs::NAVIGATION_STATE_AUTO_TAKEOFF)
				      | bit(vs::NAVIGATION_STATE_AUTO_LAND) | bit(vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET)
				      | bit(vs::NAVIGATION_STATE_AUTO_PRECLAND) | bit(vs::NAVIGATION_STATE_ORBIT)
				      | bit(vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF);

// Acro controls the rates only.
constexpr uint32_t kAttitude = kAngularVelocity & ~bit(vs::NAVIGATION_STATE_ACRO);

// The states of kAttitude less DESCEND, OFFBOARD and STAB, which can run without a height
// estimate.
constexpr uint32_t kLocalAlt = bit(vs::NAVIGATION_STATE_ALTCTL) | bit(vs::NAVIGATION_STATE_POSCTL)
			       | bit(vs::NAVIGATION_STATE_AUTO_MISSION) | bit(vs::NAVIGATION_STATE_AUTO_LOITER)
			       | bit(vs::NAVIGATION_STATE_AUTO_RTL) | bit(vs::NAVIGATION_STATE_POSITION_SLOW)
			       | bit(vs::NAVIGATION_STATE_ALTITUDE_CRUISE) | bit(vs::NAVIGATION_STATE_AUTO_TAKEOFF)
			       | bit(vs::NAVIGATION_STATE_AUTO_LAND) | bit(vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET)
			       | bit(vs::NAVIGATION_STATE_AUTO_PRECLAND) | bit(vs::NAVIGATION_STATE_ORBIT)
			       | bit(vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF);

// This group is what changes with the vehicle type: it needs the strict position on other vehicles
// and the relaxed one on a fixed wing.
constexpr uint32_t kMissionLoiterRtl = bit(vs::NAVIGATION_STATE_AUTO_MISSION) | bit(vs::NAVIGATION_STATE_AUTO_LOITER)
				       | bit(vs::NAVIGATION_STATE_AUTO_RTL);

constexpr uint32_t kFollowPreclandOrbit = bit(vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET)
		| bit(vs::NAVIGATION_STATE_AUTO_PRECLAND) | bit(vs::NAVIGATION_STATE_ORBIT);

// These need only the relaxed local position, whatever the vehicle type.
constexpr uint32_t kPosctlSlowLand = bit(vs::NAVIGATION_STATE_POSCTL) | bit(vs::NAVIGATION_STATE_POSITION_SLOW)
				     | bit(vs::NAVIGATION_STATE_AUTO_LAND);

// States that may be entered in flight but must not be armed in.
constexpr uint32_t kPreventArming = bit(vs::NAVIGATION_STATE_AUTO_RTL) | bit(vs::NAVIGATION_STATE_DESCEND)
				    | bit(vs::NAVIGATION_STATE_TERMINATION) | bit(vs::NAVIGATION_STATE_AUTO_LAND)
				    | kFollowPreclandOrbit;

// The same states for which getVehicleControlMode() sets the manual flag; a change to one has to
// be made in the other too.
constexpr uint32_t kManualControl = bit(vs::NAVIGATION_STATE_MANUAL) | bit(vs::NAVIGATION_STATE_ALTCTL)
				    | bit(vs::NAVIGATION_STATE_POSCTL) | bit(vs::NAVIGATION_STATE_POSITION_SLOW)
				    | bit(vs::NAVIGATION_STATE_ALTITUDE_CRUISE) | bit(vs::NAVIGATION_STATE_ACRO)
				    | bit(vs::NAVIGATION_STATE_STAB);

constexpr uint32_t kWindAndFlightTime = bit(vs::NAVIGATION_STATE_AUTO_MISSION) | bit(vs::NAVIGATION_STATE_AUTO_LOITER)
					| bit(vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET) | bit(vs::NAVIGATION_STATE_ORBIT);

// Stops the build if a list is edited or a state gets another number. The first two values differ
// by 0x400, which is bit 10, the Acro state.
static_assert(kAngularVelocity == 0x7ED57E && kAttitude == 0x7ED17E && kLocalAlt == 0x7E017E, "mask values");
static_assert(kPreventArming == 0x3C3020 && kManualControl == 0x8547 && kWindAndFlightTime == 0x280018, "mask values");

} // namespace

// Overwrites the requirement masks it names and leaves the other fields of flags alone. A type
// that is neither fixed wing nor rotary wing takes the second branch without the takeoff bit.
void getModeRequirements(uint8_t vehicle_type, failsafe_flags_s &flags)
{
	const bool fixed_wing = vehicle_type == vs::VEHICLE_TYPE_FIXED_WING;

	flags.mode_req_angular_velocity = kAngularVelocity;
	flags.mode_req_attitude = kAttitude;
	flags.mode_req_local_alt = kLocalAlt;

	if (fixed_wing) {
		// A fixed-wing vehicle flies its automatic modes on a coarse position; only the modes that
		// hold a point precisely need the strict one.
		flags.mode_req_local_position = kFollowPreclandOrbit;
		flags.mode_req_local_position_relaxed = kPosctlSlowLand | kMissionLoiterRtl
							| bit(vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF);
		// Written out as zero because flags may still hold the masks of an earlier call for
		// another vehicle type.
		flags.mode_req_global_position = 0;
		flags.mode_req_global_position_relaxed = kMissionLoiterRtl;

	} else {
		flags.mode_req_local_position = kMissionLoiterRtl | kFollowPreclandOrbit
						| bit(vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF);

		if (vehicle_type == vs::VEHICLE_TYPE_ROTARY_WING) {
			// Only a rotary wing needs a local position for AUTO_TAKEOFF; for other types the
			// state is in neither local position mask.
			flags.mode_req_local_position |= bit(vs::NAVIGATION_STATE_AUTO_TAKEOFF);
		}

		flags.mode_req_local_position_relaxed = kPosctlSlowLand;
		flags.mode_req_global_position = kMissionLoiterRtl;
		flags.mode_req_global_position_relaxed = 0;
	}

	flags.mode_req_mission = bit(vs::NAVIGATION_STATE_AUTO_MISSION);
	flags.mode_req_offboard_signal = bit(vs::NAVIGATION_STATE_OFFBOARD);
	flags.mode_req_home_position = bit(vs::NAVIGATION_STATE_AUTO_RTL);
	flags.mode_req_wind_and_flight_time_compliance = kWindAndFlightTime;
	flags.mode_req_prevent_arming = kPreventArming;
	flags.mode_req_manual_control = kManualControl;
	flags.mode_req_other = 0;
}

namespace
{

// Control loops, from the outermost that a mode (or an offboard setpoint) controls down to the
// allocation: each level implies every level below it.
enum class Loop : uint8_t { Position, Velocity, Acceleration, Attitude, Rates, Allocation, None };

// Compares positions in the enum, so its order from outermost to innermost must be kept. Attitude
// is 3: the test against Acceleration (2) fails, while those against Attitude, Rates and
// Allocation hold, so just these three are switched on. None lies after them all and switches on
// nothing.
void enableFrom(Loop outermost, vehicle_control_mode_s &mode)
{
	const int level = static_cast<int>(outermost);
	const bool position = level <= static_cast<int>(Loop::Position);
	const bool velocity = level <= static_cast<int>(Loop::Velocity);
	mode.flag_control_position_enabled |= position;
	mode.flag_control_velocity_enabled |= velocity;
	// Altitude and climb rate have no level of their own; they come with the velocity loop.
	mode.flag_control_altitude_enabled |= velocity;
	mode.flag_control_climb_rate_enabled |= velocity;
	mode.flag_control_acceleration_enabled |= level <= static_cast<int>(Loop::Acceleration);
	mode.flag_control_attitude_enabled |= level <= static_cast<int>(Loop::Attitude);
	mode.flag_control_rates_enabled |= level <= static_cast<int>(Loop::Rates);
	mode.flag_control_allocation_enabled |= level <= static_cast<int>(Loop::Allocation);
}

// Position and velocity without an acceleration setpoint of their own, as the automatic and
// manual position modes fly.
void positionModes(vehicle_control_mode_s &mode)
{
	mode.flag_control_position_enabled = true;
	mode.flag_control_velocity_enabled = true;
	mode.flag_control_altitude_enabled = true;
	mode.flag_control_climb_rate_enabled = true;
	mode.flag_control_attitude_enabled = true;
	mode.flag_control_rates_enabled = true;
	mode.flag_control_allocation_enabled = true;
}

// The same as positionModes() without position and velocity: height is held, and horizontal
// movement is left to the attitude.
void altitudeModes(vehicle_control_mode_s &mode)
{
	mode.flag_control_altitude_enabled = true;
	mode.flag_control_climb_rate_enabled = true;
	mode.flag_control_attitude_enabled = true;
	mode.flag_control_rates_enabled = true;
	mode.flag_control_allocation_enabled = true;
}

} // namespace

// Sets flags and clears none, so the caller passes a zeroed record, or flags of an earlier state
// would remain. The vehicle type matters only in MANUAL and the offboard record only in OFFBOARD.
void getVehicleControlMode(uint8_t nav_state, uint8_t vehicle_type, const offboard_control_mode_s &offboard,
			   vehicle_control_mode_s &mode)
{
	switch (nav_state) {
	case vs::NAVIGATION_STATE_MANUAL:
		mode.flag_control_manual_enabled = true;

		// A multicopter cannot be flown on the bare actuators: manual keeps it level.
		if (vehicle_type == vs::VEHICLE_TYPE_ROTARY_WING) {
			mode.flag_control_attitude_enabled = true;
			mode.flag_control_rates_enabled = true;
		}

		// For vehicles other than rotary wing this is the only controller stage in manual.
		mode.flag_control_allocation_enabled = true;
		break;

	case vs::NAVIGATION_STATE_ALTCTL:
	case vs::NAVIGATION_STATE_ALTITUDE_CRUISE:
		mode.flag_control_manual_enabled = true;
		altitudeModes(mode);
		break;

	case vs::NAVIGATION_STATE_POSCTL:
	case vs::NAVIGATION_STATE_POSITION_SLOW:
		mode.flag_control_manual_enabled = true;
		positionModes(mode);
		break;

	case vs::NAVIGATION_STATE_AUTO_MISSION:
	case vs::NAVIGATION_STATE_AUTO_LOITER:
	case vs::NAVIGATION_STATE_AUTO_RTL:
	case vs::NAVIGATION_STATE_AUTO_TAKEOFF:
	case vs::NAVIGATION_STATE_AUTO_LAND:
	case vs::NAVIGATION_STATE_AUTO_PRECLAND:
	case vs::NAVIGATION_STATE_AUTO_VTOL_TAKEOFF:
		mode.flag_control_auto_enabled = true;
		positionModes(mode);
		break;

	case vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET:
	case vs::NAVIGATION_STATE_ORBIT:
		// Neither the manual nor the auto flag is set for these two;
		// needsPositionOrAltitudeControl() still recognises them by their position flags.
		positionModes(mode);
		break;

	case vs::NAVIGATION_STATE_ACRO:
		mode.flag_control_manual_enabled = true;
		mode.flag_control_rates_enabled = true;
		mode.flag_control_allocation_enabled = true;
		break;

	case vs::NAVIGATION_STATE_DESCEND:
		mode.flag_control_auto_enabled = true;
		// Climb rate without altitude, position or velocity: the vehicle sinks at a controlled
		// rate with no height to hold.
		mode.flag_control_climb_rate_enabled = true;
		mode.flag_control_attitude_enabled = true;
		mode.flag_control_rates_enabled = true;
		mode.flag_control_allocation_enabled = true;
		break;

	case vs::NAVIGATION_STATE_TERMINATION:
		// No control loop is switched on, not even the allocation.
		mode.flag_control_termination_enabled = true;
		break;

	case vs::NAVIGATION_STATE_STAB:
		mode.flag_control_manual_enabled = true;
		mode.flag_control_attitude_enabled = true;
		mode.flag_control_rates_enabled = true;
		mode.flag_control_allocation_enabled = true;
		break;

	case vs::NAVIGATION_STATE_OFFBOARD: {
			mode.flag_control_offboard_enabled = true;
			// The outermost loop the companion declares decides; the loops below it run too.
			Loop outermost = Loop::None;

			// The order of the tests is the priority. If position and attitude are both declared,
			// position wins and the loops below it, attitude included, are switched on with it.
			if (offboard.position) {
				outermost = Loop::Position;

			} else if (offboard.velocity) {
				outermost = Loop::Velocity;

			} else if (offboard.acceleration) {
				outermost = Loop::Acceleration;

			} else if (offboard.attitude) {
				outermost = Loop::Attitude;

			} else if (offboard.body_rate) {
				outermost = Loop::Rates;

			} else if (offboard.thrust_and_torque) {
				outermost = Loop::Allocation;
			}

			// With nothing declared this is called with None, and only the offboard flag is set.
			enableFrom(outermost, mode);
			break;
		}

	default:
		// Unallocated and external states: the mode's owner decides.
		break;
	}
}

// True for states that steer position or height in some form. DESCEND counts through its climb
// rate, while STAB and ACRO, which control only attitude or rates, do not.
bool needsPositionOrAltitudeControl(const vehicle_control_mode_s &m)
{
	return m.flag_control_auto_enabled || m.flag_control_position_enabled || m.flag_control_velocity_enabled
	       || m.flag_control_acceleration_enabled || m.flag_control_altitude_enabled || m.flag_control_climb_rate_enabled;
}

uint32_t fixedWingModesWithoutController()
{
	uint32_t modes = 0;

	// The external states are left out, as the switch gives them no flags.
	for (uint8_t nav = 0; nav < vs::NAVIGATION_STATE_EXTERNAL1; nav++) {
		// A fresh record for each state, since flags are only added and would otherwise carry over
		// to the next one.
		vehicle_control_mode_s m{};
		// The empty offboard record declares no loop, so OFFBOARD does not get into the result.
		getVehicleControlMode(nav, vs::VEHICLE_TYPE_FIXED_WING, offboard_control_mode_s{}, m);

		// Climb rate alone is not enough, which keeps DESCEND out of the mask.
		if (m.flag_control_altitude_enabled || m.flag_control_position_enabled || m.flag_control_velocity_enabled) {
			modes |= bit(nav);
		}
	}

	return modes;
}

} // namespace mode_util
