/*
 * The operator's view of the VTOL phase: every start, end and abort of a transition is told on
 * the console and to the ground station (mavlink_log and an event), as it happens, whatever
 * caused it (a command, a switch, a mode, a quad-chute).
 */
#include "vtol_att_control_main.hpp"

#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

void VtolAttitudeControl::notify_phase_change(mode from, mode to)
{
	if (from == to) {
		return;
	}

	// The end of what the vehicle was doing: a transition reached where it led or was left for
	// another phase; forward flight left straight for hover (a quad-chute) ends without a
	// transition, so its end is all there is to tell.
	const bool front_ended = from == mode::TRANSITION_TO_FW;
	const bool back_ended = from == mode::TRANSITION_TO_MC || (from == mode::FIXED_WING && to == mode::ROTARY_WING);

	if (front_ended && to == mode::FIXED_WING) {
		tell_operator(MAVLINK_LOG_SEVERITY_INFO, "Transition to forward flight finished");
		/* EVENT
		 * The front transition ended: the vehicle flies as a fixed-wing.
		 */
		events::send(events::ID("vtol_att_ctrl_front_transition_finished"), events::LogLevel::Info,
			     "Transition to forward flight finished");

	} else if (front_ended) {
		tell_operator(MAVLINK_LOG_SEVERITY_INFO, "Transition to forward flight aborted");
		/* EVENT
		 * The front transition was given up before its end.
		 */
		events::send(events::ID("vtol_att_ctrl_front_transition_aborted"), events::LogLevel::Info,
			     "Transition to forward flight aborted");

	} else if (back_ended && to == mode::ROTARY_WING) {
		tell_operator(MAVLINK_LOG_SEVERITY_INFO, "Transition to hover finished");
		/* EVENT
		 * The vehicle is back in hover: it flies as a multicopter.
		 */
		events::send(events::ID("vtol_att_ctrl_back_transition_finished"), events::LogLevel::Info,
			     "Transition to hover finished");

	} else if (back_ended) {
		tell_operator(MAVLINK_LOG_SEVERITY_INFO, "Transition to hover aborted");
		/* EVENT
		 * The back transition was given up before its end.
		 */
		events::send(events::ID("vtol_att_ctrl_back_transition_aborted"), events::LogLevel::Info,
			     "Transition to hover aborted");
	}

	if (to == mode::TRANSITION_TO_FW) {
		tell_operator(MAVLINK_LOG_SEVERITY_INFO, "Transition to forward flight started");
		/* EVENT
		 * The front transition began: the pusher or the tilt takes the vehicle to wing-borne flight.
		 */
		events::send(events::ID("vtol_att_ctrl_front_transition_started"), events::LogLevel::Info,
			     "Transition to forward flight started");

	} else if (to == mode::TRANSITION_TO_MC) {
		tell_operator(MAVLINK_LOG_SEVERITY_INFO, "Transition to hover started");
		/* EVENT
		 * The back transition began: the vehicle slows down and the lift rotors take over.
		 */
		events::send(events::ID("vtol_att_ctrl_back_transition_started"), events::LogLevel::Info,
			     "Transition to hover started");
	}
}
