// Vehicle command handling: addressing, the commands the commander carries out, and the
// acknowledgements.
#define MODULE_NAME "commander"

#include "Commander.hpp"

#include "commander_text.hpp"
#include "esc_calibration.hpp"
#include "indication.hpp"

#include <lib/mode_util/mode_util.hpp>
#include <lib/mode_util/vyr_custom_mode.h>
#include <vEDO/topics/iridiumsbd_status.h>
#include <vEDO/topics/tune_control.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>
#include <vyr_platform_common/shutdown.h>

#include <math.h>
#include <matrix/constants.hpp>

namespace
{

using vs = vehicle_status_s;
using ack = vehicle_command_ack_s;

// Value that param2 of an arm/disarm command must round to before handleCommandArmDisarm treats
// the request as forced.
constexpr int kForceArmDisarm = 21196;
// Source component for which a refused external set-mode command also gets the reject text; other
// senders get the acknowledgement alone.
constexpr uint16_t kMissionPlannerComponent = 190;

// Float parameters to integers: the C conversion is undefined for NaN and out-of-range values,
// so those take the fallback, which callers choose to match no valid case (or to mean 0 where a
// missing value has a meaning, as for a sub mode).
int32_t truncToInt(float value, int32_t fallback)
{
	// As a float, 2147483647.f rounds up to 2147483648, so >= is needed to keep 2^31 itself out of
	// the cast; the largest float that passes is 2147483520. Fractions are cut toward zero: 1.9
	// gives 1 and -0.9 gives 0.
	if (!isfinite(value) || value >= 2147483647.f || value <= -2147483648.f) {
		return fallback;
	}

	return static_cast<int32_t>(value);
}

uint8_t toByte(float value)
{
	// NaN and anything outside 0 to 255 become 0 instead of wrapping: 256 gives 0, -3 gives 0, 2.9
	// gives 2. Callers therefore can't tell a missing value from a real 0.
	const int32_t v = truncToInt(value, 0);
	return v >= 0 && v <= 255 ? static_cast<uint8_t>(v) : 0;
}

// Commands other modules answer.
bool handledElsewhere(uint32_t command)
{
	// handle_command looks here before its own switch and returns without acknowledging, so the
	// sender does not get an "unsupported" answer beside the real one. A command listed here never
	// reaches a case of that switch, and one that another module starts to answer has to be added
	// here.
	switch (command) {
	case vehicle_command_s::VEHICLE_CMD_CUSTOM_0:
	case vehicle_command_s::VEHICLE_CMD_CUSTOM_1:
	case vehicle_command_s::VEHICLE_CMD_CUSTOM_2:
	case vehicle_command_s::VEHICLE_CMD_NAV_ROI:
	case vehicle_command_s::VEHICLE_CMD_NAV_VTOL_TAKEOFF:
	case vehicle_command_s::VEHICLE_CMD_NAV_DELAY:
	case vehicle_command_s::VEHICLE_CMD_DO_CHANGE_SPEED:
	case vehicle_command_s::VEHICLE_CMD_DO_LAND_START:
	case vehicle_command_s::VEHICLE_CMD_DO_GO_AROUND:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_LOCATION:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_WPNEXT_OFFSET:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI_NONE:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_ROI:
	case vehicle_command_s::VEHICLE_CMD_DO_DIGICAM_CONTROL:
	case vehicle_command_s::VEHICLE_CMD_DO_MOUNT_CONFIGURE:
	case vehicle_command_s::VEHICLE_CMD_DO_MOUNT_CONTROL:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_CAM_TRIGG_DIST:
	case vehicle_command_s::VEHICLE_CMD_DO_GRIPPER:
	case vehicle_command_s::VEHICLE_CMD_DO_SET_CAM_TRIGG_INTERVAL:
	case vehicle_command_s::VEHICLE_CMD_DO_MOUNT_CONTROL_QUAT:
	case vehicle_command_s::VEHICLE_CMD_PREFLIGHT_SET_SENSOR_OFFSETS:
	case vehicle_command_s::VEHICLE_CMD_PREFLIGHT_UAVCAN:
	case vehicle_command_s::VEHICLE_CMD_OBLIQUE_SURVEY:
	case vehicle_command_s::VEHICLE_CMD_CONFIGURE_ACTUATOR:
	case vehicle_command_s::VEHICLE_CMD_INJECT_FAILURE:
	case vehicle_command_s::VEHICLE_CMD_START_RX_PAIR:
	case vehicle_command_s::VEHICLE_CMD_REQUEST_MESSAGE:
	case vehicle_command_s::VEHICLE_CMD_REQUEST_CAMERA_INFORMATION:
	case vehicle_command_s::VEHICLE_CMD_SET_CAMERA_MODE:
	case vehicle_command_s::VEHICLE_CMD_SET_CAMERA_ZOOM:
	case vehicle_command_s::VEHICLE_CMD_SET_CAMERA_FOCUS:
	case vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE:
	case vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
	case vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE:
	case vehicle_command_s::VEHICLE_CMD_DO_TRIGGER_CONTROL:
	case vehicle_command_s::VEHICLE_CMD_LOGGING_START:
	case vehicle_command_s::VEHICLE_CMD_LOGGING_STOP:
	case vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION:
	case vehicle_command_s::VEHICLE_CMD_PAYLOAD_PREPARE_DEPLOY:
	case vehicle_command_s::VEHICLE_CMD_PAYLOAD_CONTROL_DEPLOY:
	case vehicle_command_s::VEHICLE_CMD_DO_WINCH:
	case vehicle_command_s::VEHICLE_CMD_EXTERNAL_POSITION_ESTIMATE:
	case vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN:
		return true;

	default:
		return false;
	}
}

// The nav state of a custom mode (main mode, sub mode); -1 nothing changes, -2 an unsupported
// auto sub mode.
int navStateFromCustomMode(uint8_t main_mode, uint8_t sub_mode)
{
	// The sub mode counts only for the POSCTL and AUTO main modes; the others ignore it.
	switch (main_mode) {
	case VYR_CUSTOM_MAIN_MODE_MANUAL: return vs::NAVIGATION_STATE_MANUAL;

	case VYR_CUSTOM_MAIN_MODE_ALTCTL: return vs::NAVIGATION_STATE_ALTCTL;

	case VYR_CUSTOM_MAIN_MODE_POSCTL:
		// Sub modes other than SLOW, 0 included, give plain position control.
		return sub_mode == VYR_CUSTOM_SUB_MODE_POSCTL_SLOW ? vs::NAVIGATION_STATE_POSITION_SLOW : vs::NAVIGATION_STATE_POSCTL;

	case VYR_CUSTOM_MAIN_MODE_AUTO:
		switch (sub_mode) {
		// toByte turns a missing sub mode into 0, so AUTO without a sub mode means mission.
		case 0:
		case VYR_CUSTOM_SUB_MODE_AUTO_MISSION: return vs::NAVIGATION_STATE_AUTO_MISSION;

		case VYR_CUSTOM_SUB_MODE_AUTO_TAKEOFF: return vs::NAVIGATION_STATE_AUTO_TAKEOFF;

		case VYR_CUSTOM_SUB_MODE_AUTO_LOITER: return vs::NAVIGATION_STATE_AUTO_LOITER;

		case VYR_CUSTOM_SUB_MODE_AUTO_RTL: return vs::NAVIGATION_STATE_AUTO_RTL;

		case VYR_CUSTOM_SUB_MODE_AUTO_LAND: return vs::NAVIGATION_STATE_AUTO_LAND;

		case VYR_CUSTOM_SUB_MODE_AUTO_FOLLOW_TARGET: return vs::NAVIGATION_STATE_AUTO_FOLLOW_TARGET;

		case VYR_CUSTOM_SUB_MODE_AUTO_PRECLAND: return vs::NAVIGATION_STATE_AUTO_PRECLAND;

		default:
			if (sub_mode >= VYR_CUSTOM_SUB_MODE_EXTERNAL1 && sub_mode <= VYR_CUSTOM_SUB_MODE_EXTERNAL8) {
				// Works by offset: the third external sub mode gives NAVIGATION_STATE_EXTERNAL1 +
				// 2. Both sets of eight constants must stay consecutive and in the same order.
				return vs::NAVIGATION_STATE_EXTERNAL1 + (sub_mode - VYR_CUSTOM_SUB_MODE_EXTERNAL1);
			}

			// Kept apart from -1 because handleCommandSetMode rejects this value with a text,
			// while it accepts -1 as a request that changes nothing.
			return -2;
		}

	case VYR_CUSTOM_MAIN_MODE_ACRO: return vs::NAVIGATION_STATE_ACRO;

	case VYR_CUSTOM_MAIN_MODE_OFFBOARD: return vs::NAVIGATION_STATE_OFFBOARD;

	case VYR_CUSTOM_MAIN_MODE_STABILIZED: return vs::NAVIGATION_STATE_STAB;

	case VYR_CUSTOM_MAIN_MODE_ALTITUDE_CRUISE: return vs::NAVIGATION_STATE_ALTITUDE_CRUISE;

	default:
		return -1;
	}
}

float wrapTwoPi(float angle_rad)
{
	const float two_pi = 2.f * static_cast<float>(matrix::kPi);
	// fmodf keeps the sign of its input, so the remainder lies between -2 pi and 2 pi and a
	// negative one needs one more turn: -pi/2 becomes 3 pi/2. A tiny negative angle can round up
	// to two_pi itself.
	float wrapped = fmodf(angle_rad, two_pi);
	return wrapped < 0.f ? wrapped + two_pi : wrapped;
}

} // namespace

// Sends the one acknowledgement for a command and sounds the negative tune for the refusing
// results, so callers need not add a tune of their own. It reports only the result it is given;
// callers often send ACCEPTED before the work has run.
void Commander::answer_command(const vehicle_command_s &cmd, uint8_t result)
{
	switch (result) {
	case ack::VEHICLE_CMD_RESULT_ACCEPTED:
		break;

	case ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED:
	case ack::VEHICLE_CMD_RESULT_DENIED:
	case ack::VEHICLE_CMD_RESULT_FAILED:
		indication::tune_negative(true);
		break;

	case ack::VEHICLE_CMD_RESULT_UNSUPPORTED:
		VYR_WARN("command %lu unsupported", static_cast<unsigned long>(cmd.command));
		indication::tune_negative(true);
		break;

	// A result outside the five handled above is a caller's mistake: it is logged and no
	// acknowledgement goes out.
	default:
		VYR_ERR("command %lu invalid result %d", static_cast<unsigned long>(cmd.command), result);
		return;
	}

	vehicle_command_ack_s command_ack{};
	command_ack.command = cmd.command;
	command_ack.result = result;
	// Source and target swap, so the acknowledgement is addressed to whoever sent the command.
	command_ack.target_system = cmd.source_system;
	command_ack.target_component = cmd.source_component;
	command_ack.timestamp = hrt_absolute_time();
	_vehicle_command_ack_pub.publish(command_ack);
}

// Tells the operator that a mode was refused, as text, event and tune. It sends no
// acknowledgement; callers do that separately.
void Commander::printRejectMode(uint8_t nav_state)
{
	// At most one message per second, so a sender that keeps repeating a refused request does not
	// flood the operator. A time of 0 means nothing was printed yet. Suppressed calls leave the
	// time alone, so the message returns once the second is over, even while requests go on.
	if (_last_print_mode_reject_time != 0 && hrt_elapsed_time(&_last_print_mode_reject_time) <= 1'000'000) {
		return;
	}

	// The bound check guards the table index: a nav state past the end prints "?".
	const char *name = nav_state < mode_util::kNavStateCount ? mode_util::nav_state_names[nav_state] : "?";
	commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Switching to %s is currently not available\t", name);
	/* EVENT
	 * @arg1 mode
	 * @arg2 mode_nav
	 * Check the mode's requirements: position, home, mission, manual control.
	 */
	events::send<uint32_t, events::vyr::enums::navigation_mode_t>(events::ID("commander_modeswitch_not_avail"),
	{events::LogLevel::Critical, events::LogLevel::Info}, "Switching to mode '{2}' is currently not possible",
	get_vyr_custom_mode(nav_state), navigation_mode(nav_state));

	indication::tune_negative(isArmed());
	_last_print_mode_reject_time = hrt_absolute_time();
}

// The mode change has been tried by the time this runs; changed is its outcome. print_reject
// controls the operator message only, and the sender gets the same temporary rejection either way.
void Commander::answerModeChange(const vehicle_command_s &cmd, bool changed, uint8_t nav_state, bool print_reject)
{
	if (changed) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
		return;
	}

	if (print_reject) {
		printRejectMode(nav_state);
	}

	answer_command(cmd, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
}

// The return value says whether the command was addressed to this vehicle, not whether it
// succeeded: refused, unsupported and elsewhere-handled commands also return true. Each case is
// responsible for its own answer, directly or through a handler.
bool Commander::handle_command(const vehicle_command_s &cmd)
{
	using events::LogLevel;

	// A target of 0 is a broadcast and matches any id. For system 1, component 1, the targets 1/1,
	// 1/0 and 0/0 pass, while 2/1 and 1/5 are left alone without an answer.
	if ((cmd.target_system != _vehicle_status.system_id && cmd.target_system != 0)
	    || (cmd.target_component != _vehicle_status.component_id && cmd.target_component != 0)) {
		return false;
	}

	// Mode executors use the component ids from COMPONENT_MODE_EXECUTOR_START upward, so the
	// sender's id alone tells a request of an executor from one of the user. The handlers that
	// change modes derive it in the same way.
	const ModeChangeSource source = cmd.source_component >= vehicle_command_s::COMPONENT_MODE_EXECUTOR_START
					? ModeChangeSource::ModeExecutor : ModeChangeSource::User;

	if (handledElsewhere(cmd.command)) {
		return true;
	}

	switch (cmd.command) {
	case vehicle_command_s::VEHICLE_CMD_NAV_RETURN_TO_LAUNCH: {
			// The change comes first, because the operator text may only go out when the mode was
			// really taken; the answer then follows from the same result. The landing cases below
			// use the same order.
			const bool changed = _user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_RTL, source);

			if (changed) {
				commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Returning to launch\t");
				/* EVENT
				 */
				events::send(events::ID("commander_rtl"), LogLevel::Info, "Returning to launch");
			}

			answerModeChange(cmd, changed, vs::NAVIGATION_STATE_AUTO_RTL);
			break;
		}

	case vehicle_command_s::VEHICLE_CMD_NAV_LAND: {
			// handleCommandSetMode also passes true as the fourth argument for AUTO_LAND. Change
			// both together, or the two ways of asking for a landing will behave differently.
			const bool changed = _user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_LAND, source, false, true);

			if (changed) {
				commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Landing at current position\t");
				/* EVENT
				 */
				events::send(events::ID("commander_landing_current_pos"), LogLevel::Info, "Landing at current position");
			}

			answerModeChange(cmd, changed, vs::NAVIGATION_STATE_AUTO_LAND);
			break;
		}

	case vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF:
		answerModeChange(cmd, _user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_TAKEOFF, source),
				 vs::NAVIGATION_STATE_AUTO_TAKEOFF);
		break;

	case vehicle_command_s::VEHICLE_CMD_NAV_PRECLAND: {
			const bool changed = _user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_PRECLAND, source);

			if (changed) {
				commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Precision landing\t");
				/* EVENT
				 */
				events::send(events::ID("commander_landing_prec_land"), LogLevel::Info, "Landing using precision landing");
			}

			answerModeChange(cmd, changed, vs::NAVIGATION_STATE_AUTO_PRECLAND);
			break;
		}

	case vehicle_command_s::VEHICLE_CMD_DO_ORBIT: {
			bool changed = false;

			// During a VTOL transition the mode change is not even tried; changed stays false and
			// the command is rejected. Otherwise a fixed-wing vehicle circles by loitering and
			// other types use the orbit mode.
			if (!_vehicle_status.in_transition_mode) {
				const uint8_t target = _vehicle_status.vehicle_type == vs::VEHICLE_TYPE_FIXED_WING
						       ? vs::NAVIGATION_STATE_AUTO_LOITER : vs::NAVIGATION_STATE_ORBIT;
				changed = _user_mode_intention.change(target, source);
			}

			if (!changed) {
				commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Orbit command rejected");
			}

			answer_command(cmd, changed ? ack::VEHICLE_CMD_RESULT_ACCEPTED : ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
			break;
		}

	case vehicle_command_s::VEHICLE_CMD_DO_FIGUREEIGHT:
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Figure 8 command not supported.");
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_SET_MODE:
		handleCommandSetMode(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_SET_HOME:
		handleCommandSetHome(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_FLIGHTTERMINATION:
		// Termination needs an armed vehicle and a param1 above 0.5. NaN fails the comparison, so
		// a missing parameter is denied like a 0.
		if (cmd.param1 > 0.5f && isArmed()) {
			answerModeChange(cmd, _user_mode_intention.change(vs::NAVIGATION_STATE_TERMINATION),
					 vs::NAVIGATION_STATE_TERMINATION, false);

		} else {
			answer_command(cmd, ack::VEHICLE_CMD_RESULT_DENIED);
		}

		break;

	case vehicle_command_s::VEHICLE_CMD_DO_CHANGE_ALTITUDE:
		answerModeChange(cmd, _user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_LOITER),
				 vs::NAVIGATION_STATE_AUTO_LOITER);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_SET_ACTUATOR:
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_REPOSITION: {
			// Only the change-mode flag, and no other bit, may be set.
			const int32_t flags = truncToInt(cmd.param2, -1);

			// The value is a bit field compared as a whole: 1 passes, 3 has a further bit and is
			// unsupported, and NaN has become -1 and is unsupported too.
			if (flags != 1) {
				answer_command(cmd, ack::VEHICLE_CMD_RESULT_UNSUPPORTED);

			} else {
				answerModeChange(cmd, _user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_LOITER, source),
						 vs::NAVIGATION_STATE_AUTO_LOITER);
			}

			break;
		}

	case vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION:
		handleCommandCalibration(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_PREFLIGHT_STORAGE:
		handleCommandStorage(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_PREFLIGHT_REBOOT_SHUTDOWN:
		handleCommandReboot(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_DO_SET_STANDARD_MODE:
		handleCommandStandardMode(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_MISSION_START:
		handleCommandMissionStart(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_ACTUATOR_TEST: {
			const uint8_t result = handleCommandActuatorTest(cmd);

			if (result != ack::VEHICLE_CMD_RESULT_UNSUPPORTED) {
				answer_command(cmd, result);
			}

			break;
		}

	case vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM:
		handleCommandArmDisarm(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_RUN_PREARM_CHECKS: {
			_health_and_arming_checks.update(true, false);
			// The answer to this evaluation is the one the asker reads next, with its reasons.
			_vehicle_status.pre_flight_checks_pass = _health_and_arming_checks.canArm(_vehicle_status.nav_state);

			// Reasons are listed only while disarmed, and with to_station false they go to the
			// system log rather than the ground station.
			if (!isArmed() && !_vehicle_status.pre_flight_checks_pass) {
				tellFailedChecks(_vehicle_status.nav_state, false, false);
			}

			// ACCEPTED means that the checks were run, not that they passed; the verdict is in
			// pre_flight_checks_pass.
			answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
			break;
		}

	case vehicle_command_s::VEHICLE_CMD_CONTROL_HIGH_LATENCY:
		if (_high_latency_datalink_timestamp != 0 && _high_latency_datalink_timestamp >= _boot_timestamp) {
			break;
		}

		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Control high latency failed! Telemetry unavailable\t");
		/* EVENT
		 */
		events::send(events::ID("commander_ctrl_high_latency_failed"), {LogLevel::Critical, LogLevel::Info},
			     "Control high latency failed, telemetry unavailable");
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_FAILED);
		break;

	case vehicle_command_s::VEHICLE_CMD_FIXED_MAG_CAL_YAW:
		handleCommandFixedMagCalYaw(cmd);
		break;

	case vehicle_command_s::VEHICLE_CMD_SET_NAV_STATE: {
			// Adding a half before the truncation in toByte rounds to the nearest state: 3.7
			// becomes 4.2 and then 4.
			const float value = cmd.param1 + 0.5f;
			const uint8_t nav_state = toByte(value);
			answerModeChange(cmd, _user_mode_intention.change(nav_state, source), nav_state, false);
			break;
		}

	default:
		// Reached by commands that have no case above and are not in handledElsewhere;
		// answer_command also logs the number.
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_UNSUPPORTED);
		break;
	}

	return true;
}

// Turns the base mode flags, and for custom modes the main and sub mode, into one nav state. The
// flags are tested in a fixed order and the first match decides, so the order of the branches is
// part of the behavior.
void Commander::handleCommandSetMode(const vehicle_command_s &cmd)
{
	const uint8_t base_mode = static_cast<uint8_t>(truncToInt(cmd.param1, 0));
	const uint8_t main_mode = toByte(cmd.param2);
	const uint8_t sub_mode = toByte(cmd.param3);
	int target = -1;

	// The custom flag outranks the rest: 209 (128 + 64 + 16 + 1) uses param2 and param3 although
	// the manual and stabilize bits are set as well.
	if (base_mode & 1) { // VEHICLE_MODE_FLAG_CUSTOM_MODE_ENABLED
		target = navStateFromCustomMode(main_mode, sub_mode);

		if (target == -2) {
			commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Unsupported auto mode\t");
			/* EVENT
			 */
			events::send(events::ID("commander_unsupported_auto_mode"), events::LogLevel::Error, "Unsupported auto mode");
			answer_command(cmd, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
			return;
		}

	} else if (base_mode & 4) { // AUTO_ENABLED
		target = vs::NAVIGATION_STATE_AUTO_MISSION;

	} else if (base_mode & 64) { // MANUAL_INPUT_ENABLED
		// Guided is tested before stabilize: 88 (64 + 16 + 8) selects position control, 80 (64 +
		// 16) stabilized, and 64 alone manual.
		if (base_mode & 8) { // GUIDED_ENABLED
			target = vs::NAVIGATION_STATE_POSCTL;

		} else if (base_mode & 16) { // STABILIZE_ENABLED
			target = vs::NAVIGATION_STATE_STAB;

		} else {
			target = vs::NAVIGATION_STATE_MANUAL;
		}
	}

	// No mode flag was recognized, or the custom main mode is unknown: the command is acknowledged
	// and the mode stays as it is.
	if (target < 0) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
		return;
	}

	const uint8_t nav_state = static_cast<uint8_t>(target);
	const ModeChangeSource source = cmd.source_component >= vehicle_command_s::COMPONENT_MODE_EXECUTOR_START
					? ModeChangeSource::ModeExecutor : ModeChangeSource::User;
	const bool changed = _user_mode_intention.change(nav_state, source, false,
			     nav_state == vs::NAVIGATION_STATE_AUTO_LAND);
	// The operator text needs both an external command and this one component; a refusal to others
	// shows only in the acknowledgement.
	answerModeChange(cmd, changed, nav_state, cmd.from_external && cmd.source_component == kMissionPlannerComponent);
}

void Commander::handleCommandSetHome(const vehicle_command_s &cmd)
{
	// With home handling switched off by parameter, both forms of the command are denied before
	// their values are looked at.
	if (!_param_com_home_en.get()) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_DENIED);
		return;
	}

	// Above 0.5 the vehicle sets home by itself and the other parameters are ignored. 0, and NaN
	// because it fails the comparison, go on to the coordinates given in the command.
	if (cmd.param1 > 0.5f) {
		answer_command(cmd, _home_position.setHomePosition(true) ? ack::VEHICLE_CMD_RESULT_ACCEPTED
			       : ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
		return;
	}

	const float deg_to_rad = static_cast<float>(matrix::kPi) / 180.f;
	// Degrees become radians within one turn: -90 turns into 270 degrees, about 4.71. Missing roll
	// and pitch count as level, but a missing yaw is passed on as NaN, because 0 would be a real
	// heading.
	const float roll = isfinite(cmd.param2) ? wrapTwoPi(cmd.param2 * deg_to_rad) : 0.f;
	const float pitch = isfinite(cmd.param3) ? wrapTwoPi(cmd.param3 * deg_to_rad) : 0.f;
	const float yaw = isfinite(cmd.param4) ? wrapTwoPi(cmd.param4 * deg_to_rad) : NAN;
	// Latitude and longitude stay double: near 100 degrees neighboring floats are about 0.0000076
	// degrees apart, which is most of a meter on the ground.
	const double lat = cmd.param5;
	const double lon = cmd.param6;
	const float alt = cmd.param7;

	// All three coordinates are required; one missing value denies the command rather than setting
	// a partial home.
	if (!isfinite(lat) || !isfinite(lon) || !isfinite(alt)) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_DENIED);
		return;
	}

	answer_command(cmd, _home_position.setManually(lat, lon, alt, roll, pitch, yaw)
		       ? ack::VEHICLE_CMD_RESULT_ACCEPTED : ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
}

// Starts at most one calibration per command. The parameters are tested in a fixed order and the
// first match wins, so a command with both param1 and param2 at 1 calibrates the gyroscope only.
// Most calibrations run as worker jobs, so ACCEPTED means started, not finished.
void Commander::handleCommandCalibration(const vehicle_command_s &cmd)
{
	using events::LogLevel;

	// Calibration is for a disarmed vehicle, and the worker must be free, since each job below is
	// handed to that same worker.
	if (isArmed() || workerBusy()) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
		return;
	}

	// -1 for a missing value: it matches no calibration.
	const int p1 = truncToInt(cmd.param1, -1);
	const int p2 = truncToInt(cmd.param2, -1);
	const int p3 = truncToInt(cmd.param3, -1);
	const int p4 = truncToInt(cmd.param4, -1);
	// param5 and param6 are wider than float and are narrowed here to share truncToInt; the small
	// codes compared below survive that exactly.
	const int p5 = truncToInt(static_cast<float>(cmd.param5), -1);
	const int p6 = truncToInt(static_cast<float>(cmd.param6), -1);
	const int p7 = truncToInt(cmd.param7, -1);

	// calibration_enabled is set before the job starts, so that arm() refuses from this moment on
	// and there is no gap in which the vehicle could arm with a calibration running.
	const auto start_job = [&](WorkerJob job) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
		_vehicle_status.calibration_enabled = true;
		startWorkerJob(job);
	};

	if (p1 == 1) {
		start_job(WorkerJob::GyroCalibration);

	} else if (p1 == 3 || p5 == 3 || p7 == 3) {
		// Temperature calibration runs offline: ignored, no acknowledgement.

	} else if (p2 == 1) {
		start_job(WorkerJob::MagCalibration);

	} else if (p3 == 1) {
		start_job(WorkerJob::BaroCalibration);

	} else if (p4 == 1) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
		// No worker job here: only this flag is set, and arm() refuses while it stands. A later
		// command that reaches the param4 == 0 branch below clears it.
		_vehicle_status.rc_calibration_in_progress = true;
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Calibration: Disabling RC input\t");
		/* EVENT
		 */
		events::send(events::ID("commander_calib_rc_off"), LogLevel::Info, "Calibration: Disabling RC input");

	} else if (p4 == 2) {
		start_job(WorkerJob::RCTrimCalibration);

	} else if (p5 == 1) {
		start_job(WorkerJob::AccelCalibration);

	} else if (p5 == 2) {
		start_job(WorkerJob::LevelCalibration);

	} else if (p5 == 4) {
		start_job(WorkerJob::AccelCalibrationQuick);

	} else if (p6 == 1 || p6 == 2) {
		start_job(WorkerJob::AirspeedCalibration);

	} else if (p7 == 1) {
		// The ESCs must see the high signal before they are powered.
		if (!check_battery_disconnected(&_mavlink_log_pub)) {
			answer_command(cmd, ack::VEHICLE_CMD_RESULT_DENIED);
			return;
		}

		answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);

		if (_safety.isButtonAvailable() && !_safety.isSafetyOff()) {
			commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL,
				       "ESC calibration denied! Press safety button first\t");
			/* EVENT
			 */
			events::send(events::ID("commander_esc_calibration_denied"), LogLevel::Critical,
				     "ESCs calibration denied");

		} else {
			// Both flags are set before the job starts, and arm() refuses on either of them.
			_vehicle_status.calibration_enabled = true;
			_actuator_armed.in_esc_calibration_mode = true;
			startWorkerJob(WorkerJob::ESCCalibration);
		}

	} else if (p4 == 0) {
		// Reached when no calibration was selected and param4 is 0, as in a command with all
		// zeros. It ends the RC calibration if one is on and is accepted either way, so sending it
		// twice does no harm.
		if (_vehicle_status.rc_calibration_in_progress) {
			_vehicle_status.rc_calibration_in_progress = false;
			commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_INFO, "Calibration: Restoring RC input\t");
			/* EVENT
			 */
			events::send(events::ID("commander_calib_rc_on"), LogLevel::Info, "Calibration: Restoring RC input");
		}

		answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);

	} else {
		// Codes that match no branch, including a missing param4, which became -1 and so does not
		// pass for the 0 above.
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_UNSUPPORTED);
	}
}

void Commander::handleCommandFixedMagCalYaw(const vehicle_command_s &cmd)
{
	if (isArmed() || workerBusy()) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
		return;
	}

	answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);

	// The heading is rounded to whole degrees before conversion: 89.6 becomes 90, about 1.571 rad.
	// A missing heading counts as 0.
	const float heading_rad = isfinite(cmd.param1) ? roundf(cmd.param1) * static_cast<float>(matrix::kPi) / 180.f : 0.f;
	float lat = static_cast<float>(cmd.param3);
	float lon = static_cast<float>(cmd.param4);

	// A coordinate that is 0 or not finite counts as not given, and then both become NaN together,
	// so the job never receives half a position.
	if (!isfinite(lat) || !isfinite(lon) || !(fabsf(lat) > 0.f) || !(fabsf(lon) > 0.f)) {
		lat = NAN;
		lon = NAN;
	}

	_vehicle_status.calibration_enabled = true;
	// The data has to be in place before the job that uses it is started.
	setWorkerMagQuickData(heading_rad, lat, lon);
	startWorkerJob(WorkerJob::MagCalibrationQuick);
}

void Commander::handleCommandStorage(const vehicle_command_s &cmd)
{
	if (isArmed() || workerBusy()) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
		return;
	}

	// Indexed by the action number in param1, so the order of the entries is part of the command's
	// meaning: 0 loads, 1 saves, 2 to 4 are the resets. Reordering them would make a save request
	// reset parameters.
	static constexpr WorkerJob kJobs[] = {WorkerJob::ParamLoadDefault, WorkerJob::ParamSaveDefault,
					      WorkerJob::ParamResetAllConfig, WorkerJob::ParamResetSensorFactory,
					      WorkerJob::ParamResetAll
					     };
	const int32_t action = truncToInt(cmd.param1, -1);

	// This also guards the index into kJobs, so the 4 must follow the array's size. A missing
	// param1 became -1 and ends here.
	if (action < 0 || action > 4) {
		return; // no acknowledgement
	}

	answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
	// The acknowledgement has already gone out, so a failure inside the job can't show in it.
	startWorkerJob(kJobs[action]);
}

void Commander::handleCommandReboot(const vehicle_command_s &cmd)
{
	const int32_t action = truncToInt(cmd.param1, -1);

	// Action 0 asks for nothing and is accepted even when armed, which is why it is tested before
	// the armed check.
	if (action == 0) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
		return;
	}

	// Only 1 (reboot) and 3 (reboot to the bootloader) are known; a missing value is -1 and is
	// denied with the rest.
	if ((action != 1 && action != 3) || isArmed()) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_DENIED);
		return;
	}

	const reboot_request_t request = action == 1 ? REBOOT_REQUEST : REBOOT_TO_BOOTLOADER;

	// The reboot is requested before the command is acknowledged, so that a refused request can
	// still be answered with DENIED.
	if (vyr_reboot_request(request, 400'000) != 0) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_DENIED);
		return;
	}

	answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);

	// Nothing more happens in this task until the reset.
	while (!should_exit()) {
		// The short sleep gives other tasks the processor, and testing should_exit() keeps this
		// task stoppable while it waits.
		vyr_usleep(1);
	}
}

void Commander::handleCommandStandardMode(const vehicle_command_s &cmd)
{
	// Rounds to the nearest mode: 1.6 gives 2. NaN becomes -1, and like other values outside 0 to
	// 255 it ends as 0, which has no case below and is answered with FAILED.
	const float rounded = isfinite(cmd.param1) ? roundf(cmd.param1) : -1.f;
	const uint8_t standard_mode = rounded >= 0.f && rounded <= 255.f ? static_cast<uint8_t>(rounded) : 0;
	const uint8_t type = _vehicle_status.vehicle_type;
	const bool rotary = type == vs::VEHICLE_TYPE_ROTARY_WING;
	const bool fixed = type == vs::VEHICLE_TYPE_FIXED_WING;
	const bool vtol = _vehicle_status.is_vtol;
	int target = -1;

	switch (standard_mode) {
	// Cases 1 and 3 lead to the same nav state but exclude each other by vehicle type, and a VTOL
	// gets neither: asking one for mode 1 leaves target at -1 and fails, even while it flies as a
	// rotary wing.
	case 1: target = !vtol && rotary ? vs::NAVIGATION_STATE_POSCTL : -1; break; // position hold

	// The same choice as for VEHICLE_CMD_DO_ORBIT: fixed wings loiter, rotary wings orbit.
	case 2: target = rotary ? vs::NAVIGATION_STATE_ORBIT : (fixed ? vs::NAVIGATION_STATE_AUTO_LOITER : -1); break;

	case 3: target = !vtol && fixed ? vs::NAVIGATION_STATE_POSCTL : -1; break; // cruise

	case 4: target = vtol || rotary || fixed ? vs::NAVIGATION_STATE_ALTCTL : -1; break; // altitude hold

	case 5: target = vs::NAVIGATION_STATE_AUTO_RTL; break; // safe recovery

	case 6: target = vs::NAVIGATION_STATE_AUTO_MISSION; break;

	case 7: target = vs::NAVIGATION_STATE_AUTO_LAND; break;

	case 8: target = vs::NAVIGATION_STATE_AUTO_TAKEOFF; break;

	default: break;
	}

	if (target < 0) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_FAILED);
		return;
	}

	const ModeChangeSource source = cmd.source_component >= vehicle_command_s::COMPONENT_MODE_EXECUTOR_START
					? ModeChangeSource::ModeExecutor : ModeChangeSource::User;
	answerModeChange(cmd, _user_mode_intention.change(static_cast<uint8_t>(target), source),
			 static_cast<uint8_t>(target), false);
}

// Checks the mission, then the item, then changes the mode and arms last, so the vehicle is never
// armed for a mission that was refused.
void Commander::handleCommandMissionStart(const vehicle_command_s &cmd)
{
	if (_failsafe_flags.auto_mission_missing) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Mission start denied! No valid mission\t");
		/* EVENT
		 */
		events::send(events::ID("commander_mission_start_denied_no_mission"),
		{events::LogLevel::Critical, events::LogLevel::Info}, "Mission start denied, no valid mission");
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_DENIED);
		return;
	}

	const float first_item = cmd.param1;

	// With seq_total 5, values from -1 up to but not including 5 pass. isfinite comes first
	// because NaN would slip through both comparisons.
	if (!isfinite(first_item) || first_item < -1.f || first_item >= _mission_result_sub.get().seq_total) {
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_DENIED);
		return;
	}

	const ModeChangeSource source = cmd.source_component >= vehicle_command_s::COMPONENT_MODE_EXECUTOR_START
					? ModeChangeSource::ModeExecutor : ModeChangeSource::User;

	// The mode is requested before arming and is not put back if arming is denied below.
	if (!_user_mode_intention.change(vs::NAVIGATION_STATE_AUTO_MISSION, source)) {
		printRejectMode(vs::NAVIGATION_STATE_AUTO_MISSION);
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
		return;
	}

	// Only DENIED is a failure. A vehicle that is already armed gets NOT_CHANGED, so the command
	// also works in flight.
	if (arm(arm_disarm_reason_t::mission_start) == transition_result_t::TRANSITION_DENIED) {
		printRejectMode(vs::NAVIGATION_STATE_AUTO_MISSION);
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
		return;
	}

	answer_command(cmd, ack::VEHICLE_CMD_RESULT_ACCEPTED);
}

void Commander::handleCommandArmDisarm(const vehicle_command_s &cmd)
{
	// Rounded to the nearest integer, ties away from zero; anything but 0 and 1 is refused.
	const float action = isfinite(cmd.param1) ? roundf(cmd.param1) : NAN;

	// Written as a negated match so that NaN, which equals nothing, is refused as well. After
	// rounding, 1.4 arms, -0.4 disarms and 2 is refused.
	if (!(action == 0.f || action == 1.f)) {
		commander_text(&_mavlink_log_pub, MAVLINK_LOG_SEVERITY_CRITICAL, "Unsupported ARM_DISARM param: %.3f\t",
			       static_cast<double>(cmd.param1));
		/* EVENT
		 * @arg1 param1
		 */
		events::send<float>(events::ID("commander_unsupported_arm_disarm_param"), events::LogLevel::Error,
				    "Unsupported ARM_DISARM param: {1:.3}", cmd.param1);
		return;
	}

	const arm_disarm_reason_t reason = cmd.from_external ? arm_disarm_reason_t::command_external
					   : arm_disarm_reason_t::command_internal;
	// Force acts differently in the two directions. When arming, it skips the checks only for an
	// internal command; an external one with 21196 is still checked. When disarming, it skips the
	// landed test in disarm() for both kinds of sender.
	const bool forced = isfinite(cmd.param2) && roundf(cmd.param2) == static_cast<float>(kForceArmDisarm);
	transition_result_t result;

	if (action == 1.f) {
		// Only a command from this system may skip the checks.
		result = arm(reason, cmd.from_external || !forced);

	} else {
		result = disarm(reason, forced);
	}

	// NOT_CHANGED is accepted too: asking for the state the vehicle already has counts as success.
	answer_command(cmd, result == transition_result_t::TRANSITION_DENIED ? ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED
		       : ack::VEHICLE_CMD_RESULT_ACCEPTED);
}

// Translates the command into an actuator_test message and returns the result; the caller does the
// answering.
uint8_t Commander::handleCommandActuatorTest(const vehicle_command_s &cmd)
{
	// Outputs may move only when disarmed, with the safety off where a button exists, and with the
	// enabling parameter set.
	if (isArmed() || (_safety.isButtonAvailable() && !_safety.isSafetyOff()) || !_param_com_mot_test_en.get()) {
		return ack::VEHICLE_CMD_RESULT_DENIED;
	}

	// Adding a half before truncating rounds the number: 33.6 becomes 34. NaN gives -1 and is
	// turned away by the range check below.
	const float f = static_cast<float>(cmd.param5) + 0.5f;
	const int32_t raw = truncToInt(f, -1);
	int function;

	if (raw < 0 || raw > 65535) {
		return ack::VEHICLE_CMD_RESULT_UNSUPPORTED;

	} else if (raw >= 1000) {
		// From 1000 up, the number carries the output function directly, offset by 1000; smaller
		// ones go through the short ranges below. Both 1101 and 1 select function 101, and 33
		// selects 201. The 65535 limit keeps the result within the 16-bit field.
		function = raw - 1000;

	} else if (raw >= 1 && raw <= 12) {
		function = raw + 100;

	} else if (raw >= 33 && raw <= 40) {
		function = raw + 168;

	} else {
		return ack::VEHICLE_CMD_RESULT_UNSUPPORTED;
	}

	actuator_test_s test{};
	test.timestamp = hrt_absolute_time();
	test.function = static_cast<uint16_t>(function);
	test.value = cmd.param1;
	test.action = actuator_test_s::ACTION_DO_CONTROL;
	// Seconds to the nearest millisecond: 1.5 gives 1500. NaN, and values too large for an
	// int32_t, fall back to 0.
	const int32_t timeout_ms = truncToInt(cmd.param2 * 1000.f + 0.5f, 0);

	// No positive time means letting go of the output instead of driving it.
	if (timeout_ms <= 0) {
		test.action = actuator_test_s::ACTION_RELEASE_CONTROL;
	}

	// The timeout is capped at 3 seconds: 5 s becomes 3000, and a release carries 3000 as well.
	// The cast to unsigned is reached only by values from 1 to 3000.
	test.timeout_ms = timeout_ms <= 0 || timeout_ms > 3000 ? 3000 : static_cast<uint32_t>(timeout_ms);
	_actuator_test_pub.publish(test);
	return ack::VEHICLE_CMD_RESULT_ACCEPTED;
}

// Gatekeeper for commands from mode executors: only the executor in charge gets its command passed
// on to the common command topic. One call takes at most one command.
void Commander::handleCommandsFromModeExecutors()
{
	if (!_vehicle_command_mode_executor_sub.updated()) {
		return;
	}

	// Read before the copy, which moves the generation on; the test below needs the old value.
	const uint32_t last_generation = _vehicle_command_mode_executor_sub.get_last_generation();
	vehicle_command_s cmd;

	if (!_vehicle_command_mode_executor_sub.copy(&cmd)) {
		return;
	}

	// A step of more than one means messages were overwritten unread: 7 to 8 is normal, 7 to 10
	// lost two. The loss is only logged, and the command just copied is still processed.
	if (_vehicle_command_mode_executor_sub.get_last_generation() != last_generation + 1) {
		VYR_ERR("vehicle_command from executor lost, generation %u -> %u", static_cast<unsigned>(last_generation),
			static_cast<unsigned>(_vehicle_command_mode_executor_sub.get_last_generation()));
	}

	const int in_charge = _mode_management.modeExecutorInCharge();
	// Set before the branch, because both the forwarded command and the acknowledgement of a
	// refused one use this id.
	cmd.source_system = _vehicle_status.system_id;

	if (cmd.source_component == vehicle_command_s::COMPONENT_MODE_EXECUTOR_START + in_charge) {
		// Stamped with the time of forwarding. The source component stays as it was, and
		// handle_command needs it to recognize a mode change as the executor's.
		cmd.timestamp = hrt_absolute_time();
		_vehicle_command_pub.publish(cmd);

	} else {
		// A command from an executor not in charge is answered here and not passed on, so it can't
		// change the vehicle's mode.
		answer_command(cmd, ack::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
		VYR_WARN("Got cmd from executor %i not in charge (in charge: %i)",
			 static_cast<int>(cmd.source_component) - vehicle_command_s::COMPONENT_MODE_EXECUTOR_START, in_charge);
	}
}
