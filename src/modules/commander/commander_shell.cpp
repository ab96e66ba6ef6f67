// The `commander` shell verbs. They run in the shell's task and only publish vehicle_command
// records, as a ground station would: the running commander handles them in its cycle.
#define MODULE_NAME "commander"

#include "Commander.hpp"
#include "commander_text.hpp"

#include <lib/mode_util/mode_util.hpp>
#include <lib/mode_util/vyr_custom_mode.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/failsafe_flags.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Sent as param2 of the arm/disarm command when -f is given; without -f param2 is 0.
constexpr float kShellForceArmDisarm = 21196.f;

// Publishes one command addressed to this vehicle. Parameters not given are NaN, which marks them
// as unset, as opposed to a real 0. True means that the record was published, not that the
// commander accepted it: for that, use wait_for_answer().
bool send_vehicle_command(uint32_t cmd, float param1 = NAN, float param2 = NAN, float param3 = NAN,
			  float param4 = NAN, double param5 = static_cast<double>(NAN),
			  double param6 = static_cast<double>(NAN), float param7 = NAN)
{
	// Starts zeroed, so the ids below are 0 when no status has been published yet.
	vehicle_status_s status{};
	vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
	status_sub.copy(&status);

	vehicle_command_s vcmd{};
	vcmd.timestamp = hrt_absolute_time();
	vcmd.param1 = param1;
	vcmd.param2 = param2;
	vcmd.param3 = param3;
	vcmd.param4 = param4;
	vcmd.param5 = param5;
	vcmd.param6 = param6;
	vcmd.param7 = param7;
	vcmd.command = cmd;
	// Target and source are both this vehicle's own ids, so the command is addressed to the
	// commander running here.
	vcmd.target_system = status.system_id;
	vcmd.target_component = static_cast<uint8_t>(status.component_id);
	vcmd.source_system = status.system_id;
	vcmd.source_component = status.component_id;
	vcmd.confirmation = 0;
	vcmd.from_external = false;

	vEDO::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
	return pub.publish(vcmd);
}

using vs = vehicle_status_s;

// One word of the mode verb. main_mode and sub_mode travel in the command; nav_state is not sent
// and serves to look up the mode's name and its requirement bits for the console texts.
struct ModeName {
	const char *name;
	uint8_t main_mode;
	int sub_mode; // -1: none (NaN)
	uint8_t nav_state; // what the commander makes of it
};

// Names are compared exactly and the first match wins, so each must be unique. posctl and
// position:slow share a main mode and differ only in the sub mode. A new entry also belongs in the
// mode list of print_usage().
constexpr ModeName kModes[] = {
	{"manual", VYR_CUSTOM_MAIN_MODE_MANUAL, -1, vs::NAVIGATION_STATE_MANUAL},
	{"altctl", VYR_CUSTOM_MAIN_MODE_ALTCTL, -1, vs::NAVIGATION_STATE_ALTCTL},
	{"posctl", VYR_CUSTOM_MAIN_MODE_POSCTL, -1, vs::NAVIGATION_STATE_POSCTL},
	{"position:slow", VYR_CUSTOM_MAIN_MODE_POSCTL, VYR_CUSTOM_SUB_MODE_POSCTL_SLOW, vs::NAVIGATION_STATE_POSITION_SLOW},
	{"altitude_cruise", VYR_CUSTOM_MAIN_MODE_ALTITUDE_CRUISE, -1, vs::NAVIGATION_STATE_ALTITUDE_CRUISE},
	{"auto:mission", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_MISSION, vs::NAVIGATION_STATE_AUTO_MISSION},
	{"auto:loiter", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_LOITER, vs::NAVIGATION_STATE_AUTO_LOITER},
	{"auto:rtl", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_RTL, vs::NAVIGATION_STATE_AUTO_RTL},
	{"acro", VYR_CUSTOM_MAIN_MODE_ACRO, -1, vs::NAVIGATION_STATE_ACRO},
	{"offboard", VYR_CUSTOM_MAIN_MODE_OFFBOARD, -1, vs::NAVIGATION_STATE_OFFBOARD},
	{"stabilized", VYR_CUSTOM_MAIN_MODE_STABILIZED, -1, vs::NAVIGATION_STATE_STAB},
	{"auto:takeoff", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_TAKEOFF, vs::NAVIGATION_STATE_AUTO_TAKEOFF},
	{"auto:land", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_LAND, vs::NAVIGATION_STATE_AUTO_LAND},
	{"auto:precland", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_AUTO_PRECLAND, vs::NAVIGATION_STATE_AUTO_PRECLAND},
	{"ext1", VYR_CUSTOM_MAIN_MODE_AUTO, VYR_CUSTOM_SUB_MODE_EXTERNAL1, vs::NAVIGATION_STATE_EXTERNAL1},
};

// How long a verb waits for the commander's answer (it handles commands every cycle).
constexpr hrt_abstime kAnswerTimeoutUs = 1'000'000;
// Negative, so it cannot be mistaken for one of the VEHICLE_CMD_RESULT_* values that
// wait_for_answer() returns through the same int.
constexpr int kNoAnswer = -1;

/* A subscription to the commander's answers that starts after every answer already given:
 * taken before a command is sent, it sees only answers to it and later ones. */
void skip_earlier_answers(vEDO::Subscription &ack_sub)
{
	ack_sub.subscribe();
	vehicle_command_ack_s earlier;

	// Reads and drops all that is queued. wait_for_answer() matches on the command number alone,
	// so an old answer left here, say from an arm a moment ago, would pass for the answer to the
	// new arm.
	while (ack_sub.update(&earlier)) {}
}

/* The commander's final answer to command (a VEHICLE_CMD_RESULT_*), polled every 10 ms for at most
 * timeout_us; kNoAnswer without one. answered_at (if given) gets the answer's time. */
int wait_for_answer(vEDO::Subscription &ack_sub, uint32_t command, hrt_abstime timeout_us,
		    hrt_abstime *answered_at = nullptr)
{
	const hrt_abstime start = hrt_absolute_time();

	for (;;) {
		vehicle_command_ack_s command_ack;

		// Empties the queue on each poll, since answers to other commands may lie ahead of the
		// wanted one.
		while (ack_sub.update(&command_ack)) {
			// An in-progress answer only says that work has begun; the final result follows in a
			// later record, so waiting goes on.
			if ((command_ack.command == command)
			    && (command_ack.result != vehicle_command_ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS)) {
				if (answered_at != nullptr) {
					*answered_at = command_ack.timestamp;
				}

				return command_ack.result;
			}
		}

		// Checked after the queue was read, so answers are looked for at least once, and once more
		// after the last sleep.
		if (hrt_elapsed_time(&start) > timeout_us) {
			return kNoAnswer;
		}

		vyr_usleep(10'000);
	}
}

// The mode requirements of failsafe_flags, each with the condition that fails it.
struct Requirement {
	// modes is a bit mask with one bit per nav_state, and failing is the flag that is true while
	// the condition is not met. Both are member pointers, so the constant table can be applied to
	// any copy of failsafe_flags.
	uint32_t failsafe_flags_s::*modes;
	bool failsafe_flags_s::*failing;
	const char *text;
};

// The order here is the order of the reasons on the console. A strict and a relaxed requirement
// may share one text, which is then printed once; the wind and flight time mask has two rows
// because either limit can fail it.
constexpr Requirement kRequirements[] = {
	{&failsafe_flags_s::mode_req_manual_control, &failsafe_flags_s::manual_control_signal_lost, "no manual control (transmitter)"},
	{&failsafe_flags_s::mode_req_angular_velocity, &failsafe_flags_s::angular_velocity_invalid, "no angular velocity"},
	{&failsafe_flags_s::mode_req_attitude, &failsafe_flags_s::attitude_invalid, "no attitude"},
	{&failsafe_flags_s::mode_req_local_alt, &failsafe_flags_s::local_altitude_invalid, "no altitude estimate"},
	{&failsafe_flags_s::mode_req_local_position, &failsafe_flags_s::local_position_invalid, "no position estimate"},
	{&failsafe_flags_s::mode_req_local_position_relaxed, &failsafe_flags_s::local_position_invalid_relaxed, "no position estimate"},
	{&failsafe_flags_s::mode_req_global_position, &failsafe_flags_s::global_position_invalid, "no global position"},
	{&failsafe_flags_s::mode_req_global_position_relaxed, &failsafe_flags_s::global_position_invalid_relaxed, "no global position"},
	{&failsafe_flags_s::mode_req_mission, &failsafe_flags_s::auto_mission_missing, "no mission"},
	{&failsafe_flags_s::mode_req_offboard_signal, &failsafe_flags_s::offboard_control_signal_lost, "no offboard control"},
	{&failsafe_flags_s::mode_req_home_position, &failsafe_flags_s::home_position_invalid, "no home position"},
	{&failsafe_flags_s::mode_req_wind_and_flight_time_compliance, &failsafe_flags_s::wind_limit_exceeded, "wind limit exceeded"},
	{&failsafe_flags_s::mode_req_wind_and_flight_time_compliance, &failsafe_flags_s::flight_time_limit_exceeded, "flight time limit exceeded"},
};

/* The mode's requirements that the checks find unmet, as "reason, reason" into reasons (empty when
 * none is known). */
void unmet_requirements(uint8_t nav_state, char *reasons, size_t size)
{
	// Zeroed first: if no flags were ever published, no mode bit is set and the reasons stay
	// empty.
	failsafe_flags_s flags{};
	vEDO::Subscription flags_sub{ORB_ID(failsafe_flags)};
	flags_sub.copy(&flags);
	reasons[0] = '\0';
	size_t len = 0;

	for (const Requirement &r : kRequirements) {
		// Skips a row when the mode does not need it, when its condition holds, or when the same
		// text is already listed. For nav_state 3 the tested bit is 1 << 3 = 8. With both local
		// position rows failing, "no position estimate" still appears once.
		if (!(flags.*(r.modes) & (1u << nav_state)) || !(flags.*(r.failing)) || strstr(reasons, r.text) != nullptr) {
			continue;
		}

		const int n = snprintf(reasons + len, size - len, "%s%s", len > 0 ? ", " : "", r.text);

		if (n > 0) {
			// snprintf returns the length it wanted, not what it wrote, so len is capped. With
			// size 160, len 150 and n 22 the sum is 172, so len becomes 159; later rows then have
			// room for the terminator alone and size - len cannot wrap around.
			len = (len + static_cast<size_t>(n) < size) ? len + static_cast<size_t>(n) : size - 1;
		}
	}

	// The catch-all for modes with requirements outside the table, used only when no row gave a
	// more exact reason.
	if (len == 0 && (flags.mode_req_other & (1u << nav_state))) {
		snprintf(reasons, size, "its checks fail");
	}
}

/* Tells the console why the commander refused a mode (result: its answer, or kNoAnswer): the
 * mode's requirements that the checks find unmet. */
void report_mode_refusal(const ModeName &mode, int result)
{
	const char *name = mode_util::nav_state_names[mode.nav_state];

	// Silence is reported as such: without an answer the mode was not refused, so listing unmet
	// requirements would mislead.
	if (result == kNoAnswer) {
		VYR_ERR("Switching to %s: no answer from the commander", name);
		return;
	}

	vehicle_status_s status{};
	vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
	status_sub.copy(&status);

	// Termination refuses each mode whatever its requirements say, so it is named as the reason
	// before the flags are looked at.
	if (status.nav_state == vs::NAVIGATION_STATE_TERMINATION) {
		VYR_WARN("Switching to %s is currently not available: flight terminated", name);
		return;
	}

	char reasons[160];
	unmet_requirements(mode.nav_state, reasons, sizeof(reasons));
	// The colon is printed only when a reason follows; with none known the sentence ends after
	// "available".
	VYR_WARN("Switching to %s is currently not available%s%s", name, reasons[0] != '\0' ? ": " : "", reasons);
}

/* On the ground any mode is taken, also one that cannot arm yet (the arming checks refuse it
 * later): the console hears at once what it lacks. */
void report_mode_not_ready(const ModeName &mode)
{
	vehicle_status_s status{};
	vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
	status_sub.copy(&status);

	// The hint is about arming, so it means nothing to a vehicle that is already armed.
	if (status.arming_state == vs::ARMING_STATE_ARMED) {
		return;
	}

	char reasons[160];
	unmet_requirements(mode.nav_state, reasons, sizeof(reasons));

	if (reasons[0] != '\0') {
		VYR_WARN("%s chosen, but it cannot arm yet: %s", mode_util::nav_state_names[mode.nav_state], reasons);
	}
}

// Calibration commands: which parameter (1..7) gets which value, the others 0.
struct Calibration {
	// One calibration of the shell verb. param_index counts from 1 like the command's parameters,
	// and quick marks a row that applies only with the quick argument.
	const char *type;
	bool quick;
	int param_index;
	float value;
};

// accel, quick accel and level share parameter 5 and are told apart by the value: 1, 4 and 2.
constexpr Calibration kCalibrations[] = {
	{"gyro", false, 1, 1.f},
	{"mag", false, 2, 1.f},
	{"baro", false, 3, 1.f},
	{"accel", false, 5, 1.f},
	{"accel", true, 5, 4.f},
	{"level", false, 5, 2.f},
	{"airspeed", false, 6, 2.f},
	{"esc", false, 7, 1.f},
};

// Sends the calibration command and returns 0 without waiting for an answer, so 0 says nothing
// about how the calibration went. The caller must have checked that argv[1] exists.
int calibrate(int argc, char *argv[])
{
	const char *type = argv[1];
	const bool quick = argc > 2 && strcmp(argv[2], "quick") == 0;

	// Quick mag calibration is a command of its own rather than a row of the table, so it is
	// handled before the search.
	if (strcmp(type, "mag") == 0 && quick) {
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_FIXED_MAG_CAL_YAW);
		return 0;
	}

	for (const Calibration &c : kCalibrations) {
		// quick matters only for accel: "accel quick" passes over the first accel row and takes
		// the second, with value 4. For the other types it is ignored, so "gyro quick" runs the
		// normal gyro calibration.
		if (strcmp(type, c.type) == 0 && (c.quick == quick || (!c.quick && strcmp(c.type, "accel") != 0))) {
			// All seven start at 0 because exactly one calibration may be requested. For "accel
			// quick", p[4] becomes 4 and goes out as param5, the rest as 0.
			float p[7] {};
			p[c.param_index - 1] = c.value;
			send_vehicle_command(vehicle_command_s::VEHICLE_CMD_PREFLIGHT_CALIBRATION, p[0], p[1], p[2], p[3],
					     static_cast<double>(p[4]), static_cast<double>(p[5]), p[6]);
			return 0;
		}
	}

	VYR_ERR("argument %s unsupported.", type);
	return 1;
}

/* Arms (or disarms) and waits for the commander's answer: 0 when it accepted, else 1 (its own
 * messages say why it refused). */
int arm_disarm(bool arm, float param2)
{
	vEDO::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
	// Must come before the send: skipping afterwards could throw away the very answer waited for.
	skip_earlier_answers(ack_sub);

	if (!send_vehicle_command(vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM, arm ? 1.f : 0.f, param2)) {
		return 1;
	}

	const int result = wait_for_answer(ack_sub, vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM, kAnswerTimeoutUs);

	// Only silence needs a line here, as the commander itself tells the operator why it refused.
	if (result == kNoAnswer) {
		VYR_ERR("%s: no answer from the commander", arm ? "arming" : "disarming");
	}

	return result == vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED ? 0 : 1;
}

} // namespace

// Runs one shell verb: argv[0] is the verb, the rest its arguments. Returns 0 on success and 1 on
// failure. Some verbs wait for the commander's answer (check, arm, takeoff, mode); the others
// return once the command is published.
int Commander::custom_command(int argc, char *argv[])
{
	// The verbs only publish commands, so without a running commander nobody would act on them.
	if (!is_running()) {
		print_usage("not running");
		return 1;
	}

	const char *verb = argv[0];

	// Both verbs read argv[1] further down without a check of their own, so this test has to stay
	// ahead of them.
	if (strcmp(verb, "calibrate") == 0 || strcmp(verb, "mode") == 0) {
		if (argc <= 1) {
			// Without an argument the verb is matched against nothing more.
			VYR_ERR("missing argument");
			return print_usage("unknown command");
		}
	}

	if (strcmp(verb, "calibrate") == 0) {
		return calibrate(argc, argv);
	}

	if (strcmp(verb, "check") == 0) {
		// The answer of the evaluation this command asks for: the commander tells its reasons
		// before it answers, and publishes the status with the answer in the same cycle.
		vEDO::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
		skip_earlier_answers(ack_sub);
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_RUN_PREARM_CHECKS);
		hrt_abstime answered_at = 0;
		const bool answered = wait_for_answer(ack_sub, vehicle_command_s::VEHICLE_CMD_RUN_PREARM_CHECKS,
						      kAnswerTimeoutUs, &answered_at) != kNoAnswer;
		vehicle_status_s status{};
		vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
		status_sub.copy(&status);

		// The answer can become visible before the status of the same cycle. If the answer is
		// stamped 5.00 s and the status read is from 4.98 s, it is read again every 10 ms until it
		// is at least as new, for at most 1 s.
		for (const hrt_abstime start = hrt_absolute_time(); answered && status.timestamp < answered_at
		     && hrt_elapsed_time(&start) <= kAnswerTimeoutUs;) {
			vyr_usleep(10'000);
			status_sub.copy(&status);
		}

		preflight_check_text(status.pre_flight_checks_pass);
		return 0;
	}

	if (strcmp(verb, "arm") == 0 || strcmp(verb, "disarm") == 0) {
		const bool forced = argc > 1 && strcmp(argv[1], "-f") == 0;
		const bool arm = strcmp(verb, "arm") == 0;
		const float param2 = forced ? kShellForceArmDisarm : 0.f;

		if (arm) {
			// A refused arming is a failure of the verb: scripts test it.
			return arm_disarm(true, param2);
		}

		// Disarming is sent without waiting for an answer, so the verb returns 0 even if the
		// commander then refuses.
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_COMPONENT_ARM_DISARM, 0.f, param2);
		return 0;
	}

	if (strcmp(verb, "takeoff") == 0) {
		// Arms only once the commander accepted the takeoff (waiting < 100 ms for that); fails when
		// either is refused.
		vEDO::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
		skip_earlier_answers(ack_sub);

		if (!send_vehicle_command(vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF)) {
			return 1;
		}

		// Just under 100 ms, much shorter than the 1 s of the other verbs. A late answer counts as
		// none, and the vehicle is then not armed.
		const int result = wait_for_answer(ack_sub, vehicle_command_s::VEHICLE_CMD_NAV_TAKEOFF, 99'999);

		if (result != vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
			VYR_ERR("takeoff %s", result == kNoAnswer ? "not answered" : "refused");
			return 1;
		}

		// param2 is 0, so this arming is not forced and the arming checks still apply.
		return arm_disarm(true, 0.f);
	}

	if (strcmp(verb, "land") == 0) {
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_NAV_LAND);
		return 0;
	}

	if (strcmp(verb, "transition") == 0) {
		vehicle_status_s status{};
		vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
		status_sub.copy(&status);
		const float to_fw = 4.f;
		const float to_mc = 3.f;
		// The target is the opposite of the present type: a vehicle flying as rotary wing is sent
		// to fixed wing (4), otherwise to multicopter (3).
		send_vehicle_command(vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION,
				     status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING ? to_fw : to_mc, 0.f);
		return 0;
	}

	if (strcmp(verb, "mode") == 0) {
		for (const ModeName &m : kModes) {
			if (strcmp(argv[1], m.name) == 0) {
				vEDO::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
				skip_earlier_answers(ack_sub);

				// Main mode goes in param2 and sub mode in param3. A sub_mode of -1 becomes NaN,
				// so "posctl" sends no sub mode, while "auto:land" sends the auto main mode with
				// its land sub mode.
				if (!send_vehicle_command(vehicle_command_s::VEHICLE_CMD_DO_SET_MODE, 1.f, m.main_mode,
							  m.sub_mode < 0 ? NAN : static_cast<float>(m.sub_mode))) {
					return 1;
				}

				const int result = wait_for_answer(ack_sub, vehicle_command_s::VEHICLE_CMD_DO_SET_MODE, kAnswerTimeoutUs);

				// Accepted on the ground does not mean able to arm, hence the extra report; the
				// verb still succeeds, because the mode was taken.
				if (result == vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED) {
					report_mode_not_ready(m);
					return 0;
				}

				report_mode_refusal(m, result);
				return 1;
			}
		}

		// Reached only when no name matched, since a matching name returns from inside the loop.
		VYR_ERR("argument %s unsupported.", argv[1]);
		return 1;
	}

	if (strcmp(verb, "termination") == 0) {
		return send_vehicle_command(vehicle_command_s::VEHICLE_CMD_DO_FLIGHTTERMINATION, 1.f, 0.f) ? 0 : 1;
	}

	if (strcmp(verb, "pair") == 0) {
		vehicle_status_s status{};
		vEDO::Subscription status_sub{ORB_ID(vehicle_status)};
		status_sub.copy(&status);

		// Filled by hand because send_vehicle_command() would address this vehicle, whereas here
		// the target system and component are 0, which in MAVLink addresses all.
		vehicle_command_s vcmd{};
		vcmd.timestamp = hrt_absolute_time();
		vcmd.command = vehicle_command_s::VEHICLE_CMD_START_RX_PAIR;
		vcmd.param1 = 10.f;
		vcmd.param2 = vcmd.param3 = vcmd.param4 = vcmd.param7 = NAN;
		vcmd.param5 = vcmd.param6 = static_cast<double>(NAN);
		vcmd.target_system = 0;
		vcmd.target_component = 0;
		vcmd.source_system = status.system_id;
		vcmd.source_component = status.component_id;

		vEDO::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
		return pub.publish(vcmd) ? 0 : 1;
	}

	if (strcmp(verb, "set_ekf_origin") == 0) {
		// A mistyped number must never move the origin (0 N 0 E is a valid place).
		double lat = 0.;
		double lon = 0.;
		double alt = 0.;

		// Needs the verb and three values, so argc must be at least 4 before argv[1] to argv[3]
		// are read.
		if (argc < 4) {
			VYR_ERR("missing argument");
			return print_usage(nullptr);
		}

		// All three are parsed and range checked before anything is sent, so one bad value leaves
		// the origin untouched. Latitude is limited to 90 degrees either way, longitude to 180,
		// and altitude to -1000 to 20000.
		if (vyr_parse_float(argv[1], -90., 90., lat) != 0 || vyr_parse_float(argv[2], -180., 180., lon) != 0
		    || vyr_parse_float(argv[3], -1000., 20000., alt) != 0) {
			VYR_ERR("invalid origin '%s %s %s'", argv[1], argv[2], argv[3]);
			return print_usage(nullptr);
		}

		// Latitude and longitude stay double, in param5 and param6. A float near 47 degrees has
		// steps of about 0.0000038 degrees, some 0.4 m on the ground; for the altitude a float is
		// fine enough.
		return send_vehicle_command(vehicle_command_s::VEHICLE_CMD_SET_GPS_GLOBAL_ORIGIN, 0.f, 0.f, 0.f, 0.f, lat, lon,
					    static_cast<float>(alt)) ? 0 : 1;
	}

	if (strcmp(verb, "set_heading") == 0) {
		double heading_deg = 0.;

		if (argc < 2) {
			VYR_ERR("missing argument");
			return print_usage(nullptr);
		}

		// Both 0 and 360 are meant to be accepted, in line with the range in the usage text; a
		// value that does not parse sends nothing.
		if (vyr_parse_float(argv[1], 0., 360., heading_deg) != 0) {
			VYR_ERR("invalid heading '%s'", argv[1]);
			return print_usage(nullptr);
		}

		// The heading travels in degrees as param3. param7 is NaN and the others are 0.
		return send_vehicle_command(vehicle_command_s::VEHICLE_CMD_EXTERNAL_ATTITUDE_ESTIMATE, 0.f, 0.f,
					    static_cast<float>(heading_deg), 0.f, 0., 0., NAN) ? 0 : 1;
	}

	if (strcmp(verb, "poweroff") == 0) {
		return send_vehicle_command(vehicle_command_s::VEHICLE_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 2.f) ? 0 : 1;
	}

	return print_usage("unknown command");
}

// Prints the reason, if there is one, and then the usage. It returns 1 in each case, so a caller
// can return its result directly as the failure of the verb.
int Commander::print_usage(const char *reason)
{
	if (reason != nullptr) {
		VYR_INFO("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("commander", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('h', "Enable HIL mode", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("calibrate", "Run sensor calibration");
	// The names here must be kept in step with kCalibrations by hand, as calibrate() searches only
	// that table.
	PRINT_MODULE_USAGE_ARG("mag|baro|accel|gyro|level|esc|airspeed", "Calibration type", false);
	PRINT_MODULE_USAGE_ARG("quick", "Quick calibration [mag, accel (not recommended)]", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("check", "Run preflight checks");
	PRINT_MODULE_USAGE_COMMAND_DESCR("arm", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('f', "Force arming (do not run preflight checks)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("disarm", nullptr);
	PRINT_MODULE_USAGE_PARAM_FLAG('f', "Force disarming (disarm in air)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("takeoff", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("land", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("transition", "VTOL transition");
	PRINT_MODULE_USAGE_COMMAND_DESCR("mode", "Change flight mode");
	// Repeats the names of kModes by hand; a mode missing there is rejected even if it is listed
	// here.
	PRINT_MODULE_USAGE_ARG("manual|acro|offboard|stabilized|altctl|posctl|altitude_cruise|position:slow|auto:mission|auto:loiter|auto:rtl|auto:takeoff|auto:land|auto:precland|ext1",
			       "Flight mode", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("pair", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("termination", nullptr);
	PRINT_MODULE_USAGE_ARG("on|off", "Turn lockdown on or off", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("set_ekf_origin", nullptr);
	PRINT_MODULE_USAGE_ARG("lat, lon, alt", "Origin Latitude, Longitude, Altitude", false);
	PRINT_MODULE_USAGE_ARG("lat|lon|alt", "Origin latitude longitude altitude", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("set_heading", "Set current heading");
	PRINT_MODULE_USAGE_ARG("heading", "degrees from True North [0 360]", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("poweroff", "Power off board (if supported)");
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 1;
}
