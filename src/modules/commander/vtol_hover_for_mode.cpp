// A VTOL flying forward (or on its way there) that enters a mode steering altitude, speed or
// position flies that mode in hover.
#define MODULE_NAME "commander"

#include "Commander.hpp"

#include "commander_text.hpp"

#include <lib/mode_util/mode_util.hpp>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

namespace
{
// The request is repeated while forward flight goes on: a command the VTOL module never took must
// not leave the vehicle flying on.
constexpr hrt_abstime kHoverRequestRepeat_us = 1'000'000;
}

// Modes that hold altitude or position, or fly automatically (hold, return, land, mission, descend,
// position, altitude, and the failsafes that choose them) need the fixed-wing position and altitude
// controller to be flown forward, and this system has none: flown on as a fixed-wing, the vehicle
// would keep its last attitude and throttle and fly away. So it goes back to hover first (a back
// transition) and flies the mode as a multicopter. The operator is told once per mode entered.
void Commander::hoverForModeInForwardFlight()
{
	const bool forward = _vehicle_status.is_vtol
			     && (_vehicle_status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING
				 || _vehicle_status.in_transition_to_fw);
	const bool needs_hover = isArmed() && !_vehicle_land_detected.landed && forward
				 && mode_util::needsPositionOrAltitudeControl(_vehicle_control_mode);

	if (!needs_hover) {
		_hover_requested_time = 0;
		return;
	}

	const hrt_abstime now = hrt_absolute_time();

	if (_hover_requested_time != 0 && now < _hover_requested_time + kHoverRequestRepeat_us) {
		return;
	}

	if (_hover_requested_time == 0) {
		const uint8_t nav_state = _vehicle_status.nav_state;
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Transition to hover for %s\t",
			       mode_util::nav_state_names[nav_state % mode_util::kNavStateCount]);
		/* EVENT
		 * @arg1 mode
		 * The vehicle flies forward but the mode holds altitude or position, which it can only do in
		 * hover: it transitions back to hover and flies the mode as a multicopter.
		 */
		events::send<events::vyr::enums::navigation_mode_t>(events::ID("commander_vtol_hover_for_mode"),
				events::LogLevel::Info, "Transition to hover for {1}", navigation_mode(nav_state));
	}

	_hover_requested_time = now;

	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION;
	cmd.param1 = static_cast<float>(vtol_vehicle_status_s::VEHICLE_VTOL_STATE_MC);
	cmd.target_system = _vehicle_status.system_id;
	cmd.target_component = _vehicle_status.component_id;
	cmd.source_system = _vehicle_status.system_id;
	cmd.source_component = _vehicle_status.component_id;
	cmd.timestamp = now;
	_vehicle_command_pub.publish(cmd);
}
