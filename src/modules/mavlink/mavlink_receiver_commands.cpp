// Commands received by a link: COMMAND_LONG and COMMAND_INT become vehicle_command records; the
// commands the link serves itself are answered here; COMMAND_ACK and SET_MODE from other systems.
#define MODULE_NAME "mavlink"

#include "mavlink_command_sender.h"
#include "mavlink_main.h"
#include "mavlink_messages.h"
#include "mavlink_receiver.h"

#include <lib/parameters/param.h>
#include <vyr_platform_common/events.h>

#include <float.h>
#include <math.h>

namespace
{

// The integer "not set" marker INT32_MAX carried in a float field arrives as 2^31.
bool is_int32_max_in_float(float value)
{
	// INT32_MAX itself has no float form: a cast rounds 2147483647 up to 2147483648. The window
	// also takes one float on each side, 2147483520 and 2147483904, so a peer's slightly different
	// rounding still counts as the marker. NaN fails both comparisons and is therefore not a
	// marker.
	const float marker = 2147483648.0f;
	return value >= nextafterf(marker, 0.0f) && value <= nextafterf(marker, INFINITY);
}

// Carried by x and y of COMMAND_INT when the place is left unset; handle_message_command_int turns
// the pair into NaN.
constexpr int32_t kInt32NotSet = 2147483647;
// The upper word of a double NaN, as a peer that packs a NaN latitude into an integer sends it.
constexpr int32_t kNanUpperWord = 0x7FF80000;

// Compared with "less than": a link of exactly 5000 may stream, one of 4999 is denied.
constexpr int kLogStreamingMinRate = 5000; // bytes/s

// Commands whose x and y are a place on the earth. Stations that leave such a place unset in
// COMMAND_INT send 0 for both (the marker before INT32_MAX): taken as 0 deg, 0 deg, a reposition
// would fly the vehicle off toward the Gulf of Guinea.
bool takes_global_position(uint16_t command)
{
	// For a command outside this list, 0/0 stays a plain pair of zeros. A new command whose x and
	// y are a place has to be added here, or its unset place would be read as 0 deg, 0 deg.
	switch (command) {
	case MAV_CMD_NAV_TAKEOFF:
	case MAV_CMD_NAV_VTOL_TAKEOFF:
	case MAV_CMD_DO_ORBIT:
	case MAV_CMD_DO_SET_HOME:
	case MAV_CMD_DO_REPOSITION:
	case MAV_CMD_DO_SET_ROI_LOCATION:
		return true;

	default:
		return false;
	}
}

// Rounded to the nearest whole number the way the command's parameter means it (+0.5, truncated).
// A value beyond the 32-bit range (or NaN) becomes -1, which names no message and no option: its
// conversion would be undefined.
int round_param(float value)
{
	// 2.4 gives 2.9 and so 2, while 2.5 gives 3. The limits are exact floats and the comparisons
	// strict, so the largest value let through is 2147483520, which fits an int. NaN fails both
	// comparisons and takes the -1 branch.
	const float rounded = value + 0.5f;
	return (rounded > -2147483648.f && rounded < 2147483648.f) ? static_cast<int>(rounded) : -1;
}

} // namespace

// Builds the record from the float form of a command and leaves addressing and execution to
// handle_message_command_both. The sender's ids come from the frame, the target's from the
// payload; the answer later goes back to the former.
void MavlinkReceiver::handle_message_command_long(const mavlink_message_t *msg)
{
	mavlink_command_long_t cmd;
	mavlink_msg_command_long_decode(msg, &cmd);

	// Both fields have to carry the marker for the refusal. NaN, the usual float way to say "not
	// set", passes and travels on in the record.
	if (is_int32_max_in_float(cmd.param5) && is_int32_max_in_float(cmd.param6)) {
		VYR_ERR("param5/param6 invalid of command %u", static_cast<unsigned>(cmd.command));
		acknowledge(msg->sysid, msg->compid, cmd.command, kDenied);
		return;
	}

	vehicle_command_s command{};
	command.timestamp = hrt_absolute_time();
	command.param1 = cmd.param1;
	command.param2 = cmd.param2;
	command.param3 = cmd.param3;
	command.param4 = cmd.param4;
	// Widening adds no precision: a latitude near 47 deg comes in float steps of about 0.0000038
	// deg, roughly 0.4 m. COMMAND_INT avoids this with its scaled integers.
	command.param5 = static_cast<double>(cmd.param5);
	command.param6 = static_cast<double>(cmd.param6);
	command.param7 = cmd.param7;
	command.command = cmd.command;
	command.target_system = cmd.target_system;
	command.target_component = cmd.target_component;
	command.source_system = msg->sysid;
	command.source_component = msg->compid;
	command.confirmation = cmd.confirmation;
	command.from_external = true;
	handle_message_command_both(msg, command);
}

// The integer form of a command: x and y become degrees or NaN in param5 and param6, so that later
// code sees the same record as for COMMAND_LONG.
void MavlinkReceiver::handle_message_command_int(const mavlink_message_t *msg)
{
	mavlink_command_int_t cmd;
	mavlink_msg_command_int_decode(msg, &cmd);

	// Scaled like a coordinate, this pattern would read as 214.695936 deg, a number that looks set
	// but is no latitude. The command is refused before the scaling can hide that.
	if (cmd.x == kNanUpperWord && cmd.y == kNanUpperWord) {
		VYR_ERR("x/y invalid of command %u", static_cast<unsigned>(cmd.command));
		acknowledge(msg->sysid, msg->compid, cmd.command, kDenied);
		return;
	}

	vehicle_command_s command{};
	command.timestamp = hrt_absolute_time();
	command.param1 = cmd.param1;
	command.param2 = cmd.param2;
	command.param3 = cmd.param3;
	command.param4 = cmd.param4;

	// A pair is needed in both cases: a single 0 is a valid coordinate on the equator or the zero
	// meridian. The 0/0 reading is limited to commands with a place on the earth, since elsewhere
	// zeros may be meant.
	const bool not_set = (cmd.x == kInt32NotSet && cmd.y == kInt32NotSet)
			     || (cmd.x == 0 && cmd.y == 0 && takes_global_position(cmd.command));

	if (not_set) {
		command.param5 = static_cast<double>(NAN);
		command.param6 = static_cast<double>(NAN);

	} else {
		// Degrees times 1e7 on the wire: x = 473977418 becomes 47.3977418 deg. The arithmetic is
		// done in double because a float could not hold these digits.
		command.param5 = static_cast<double>(cmd.x) * 1e-7;
		command.param6 = static_cast<double>(cmd.y) * 1e-7;
	}

	// z is already a float on the wire, so it goes over unscaled.
	command.param7 = cmd.z;
	command.command = cmd.command;
	command.target_system = cmd.target_system;
	command.target_component = cmd.target_component;
	command.source_system = msg->sysid;
	command.source_component = msg->compid;
	// COMMAND_INT has no confirmation count, unlike COMMAND_LONG, so the record gets 0.
	command.confirmation = 0;
	command.from_external = true;
	handle_message_command_both(msg, command);
}

// Component 0 addresses every component of a system, but system 0 is accepted for the two requests
// below alone. For a vehicle with ids 1/1, a command to 1/0 or 1/1 is taken, while one to 0/1 or
// 1/2 is not.
bool MavlinkReceiver::evaluate_target_ok(uint32_t command, int target_system, int target_component) const
{
	if (command == MAV_CMD_REQUEST_PROTOCOL_VERSION || command == MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES) {
		// Anybody may ask a system these, whichever component they name.
		return target_system == 0 || target_system == mavlink_system.sysid;
	}

	return target_system == mavlink_system.sysid && (target_component == mavlink_system.compid || target_component == 0);
}

// Common path of COMMAND_LONG and COMMAND_INT. First the target is checked, then the commands
// answered by the link itself are served in the switch, and the remaining ones go onto the bus,
// where their addressee answers.
void MavlinkReceiver::handle_message_command_both(const mavlink_message_t *msg, vehicle_command_s &command)
{
	// A command for somebody else gets no acknowledgement from here, whichever branch is taken: an
	// answer in another component's place could be mistaken for its own. The log line is kept for
	// targets that forwarding is not known to reach.
	if (!evaluate_target_ok(command.command, command.target_system, command.target_component)) {
		if (_mavlink.get_forwarding_on() && Mavlink::component_was_seen(command.target_system, command.target_component,
				_mavlink)) {
			return; // forwarding takes it to its addressee
		}

		VYR_INFO("Ignore command %d from %d/%d to %d/%d", static_cast<int>(command.command), msg->sysid, msg->compid,
			 command.target_system, command.target_component);
		return;
	}

	// Both callers fill the field from MAVLink's 16-bit command number, so the narrowing loses
	// nothing.
	const uint16_t cmd = static_cast<uint16_t>(command.command);

	// A case that returns has dealt with the command completely. Adding a case without a return
	// sends the command on to the checks below and then onto the bus, where a second answer may
	// follow.
	switch (command.command) {
	case MAV_CMD_DO_SET_MODE:
		// The commander's answer is the one acknowledgement: an ACCEPTED of the link before it
		// would tell the station of a mode change the commander may still refuse.
		_cmd_pub.publish(command);
		return;

	case MAV_CMD_DO_AUTOTUNE_ENABLE: {
			uint8_t progress = 0;
			const uint8_t result = handle_autotune_enable(progress);
			acknowledge(msg->sysid, msg->compid, cmd, result, progress);
			return;
		}

	case MAV_CMD_GET_HOME_POSITION:
		acknowledge(msg->sysid, msg->compid, cmd, handle_request_message_command(MAVLINK_MSG_ID_HOME_POSITION));
		return;

	case MAV_CMD_INJECT_FAILURE:
		if (_mavlink.param_sys_failure_en()) {
			_cmd_pub.publish(command); // the addressee answers

		} else {
			acknowledge(msg->sysid, msg->compid, cmd, kDenied);
		}

		return;

	case MAV_CMD_GET_MESSAGE_INTERVAL:
		// The interval goes out as a MESSAGE_INTERVAL message of its own; the acknowledgement says
		// that the question was answered, even if the interval reported is -1.
		get_message_interval(round_param(command.param1));
		acknowledge(msg->sysid, msg->compid, cmd, kAccepted);
		return;

	case MAV_CMD_SET_MESSAGE_INTERVAL: {
			const int ret = set_message_interval(round_param(command.param1), command.param2, command.param3,
							     command.param4, command.param7);
			acknowledge(msg->sysid, msg->compid, cmd, ret == 0 ? kAccepted : kFailed);
			return;
		}

	case MAV_CMD_REQUEST_MESSAGE: {
			// An id that is no 16-bit number names no message (its conversion would be undefined).
			const float rounded = roundf(command.param1);
			const uint16_t message_id = (rounded >= 0.f && rounded <= 65535.f) ? static_cast<uint16_t>(rounded) : UINT16_MAX;

			// This message needs an argument, the id asked about, which comes in param2. A request
			// for 244 with param2 = 30 thus reports the interval of ATTITUDE, as
			// GET_MESSAGE_INTERVAL with param1 = 30 would.
			if (message_id == MAVLINK_MSG_ID_MESSAGE_INTERVAL) {
				get_message_interval(round_param(command.param2));
				acknowledge(msg->sysid, msg->compid, cmd, kAccepted);

			} else {
				acknowledge(msg->sysid, msg->compid, cmd,
					    handle_request_message_command(message_id, command.param2, command.param3, command.param4,
							    static_cast<float>(command.param5), static_cast<float>(command.param6),
							    command.param7));
			}

			return;
		}

	case MAV_CMD_REQUEST_PROTOCOL_VERSION:
		acknowledge(msg->sysid, msg->compid, cmd, handle_request_message_command(MAVLINK_MSG_ID_PROTOCOL_VERSION));
		return;

	case MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES:
		acknowledge(msg->sysid, msg->compid, cmd, handle_request_message_command(MAVLINK_MSG_ID_AUTOPILOT_VERSION));
		return;

	case MAV_CMD_REQUEST_STORAGE_INFORMATION:
		acknowledge(msg->sysid, msg->compid, cmd, handle_request_message_command(MAVLINK_MSG_ID_STORAGE_INFORMATION));
		return;

	case MAV_CMD_REQUEST_FLIGHT_INFORMATION:
		acknowledge(msg->sysid, msg->compid, cmd, handle_request_message_command(MAVLINK_MSG_ID_FLIGHT_INFORMATION));
		return;

	default:
		break;
	}

	if (msg->sysid == mavlink_system.sysid && msg->compid == mavlink_system.compid) {
		// Our own command, looped back by forwarding: it was carried out when it was sent.
		VYR_WARN("ignoring CMD with same SYS/COMP (%u/%u) ID", msg->sysid, msg->compid);
		return;
	}

	// Checked before publication, so a denied start never reaches the bus and gets this one
	// answer.
	if (command.command == MAV_CMD_LOGGING_START && _mavlink.get_data_rate() < kLogStreamingMinRate) {
		_mavlink.send_statustext_critical("Not enough bandwidth to enable log streaming\t");
		/* EVENT
		 * @arg1 data_rate
		 * Log streaming needs a link of at least 5000 B/s.
		 */
		events::send<int32_t>(events::ID("mavlink_log_not_enough_bw"), events::LogLevel::Error,
				      "Not enough bandwidth to enable log streaming ({1} B/s)", _mavlink.get_data_rate());
		acknowledge(msg->sysid, msg->compid, cmd, kDenied);
		return;
	}

	// Runs before the publication below, so whoever reacts to the record finds this call already
	// made. The sender's ids are passed along with it.
	if (command.command == MAV_CMD_LOGGING_START) {
		_mavlink.try_start_vori_streaming(msg->sysid, msg->compid);
	}

	// No acknowledgement is given here; the result is left to the subscriber that carries the
	// command out.
	_cmd_pub.publish(command);
}

// Starts the tuning when it is idle and otherwise reports how far it is. A station can therefore
// repeat the command to follow the progress without restarting a tuning that runs.
uint8_t MavlinkReceiver::handle_autotune_enable(uint8_t &progress)
{
	progress = 0;
	autotune_attitude_control_status_s autotune{};
	_autotune_attitude_control_status_sub.copy(&autotune);

	if (autotune.state == autotune_attitude_control_status_s::STATE_IDLE) {
		vehicle_status_s status{};
		_vehicle_status_sub.copy(&status);
		const char *start_param = nullptr;

		if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_ROTARY_WING) {
			start_param = "MC_AT_START";

		} else if (status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			start_param = "FW_AT_START";
		}

		// A vehicle type other than the two above leaves the name null and is never looked up. A
		// parameter that this build does not contain also ends as PARAM_INVALID, and both cases
		// are answered as unsupported.
		const param_t handle = start_param != nullptr ? param_find(start_param) : PARAM_INVALID;

		if (status.in_transition_mode || handle == PARAM_INVALID) {
			return kUnsupported;
		}

		int32_t one = 1;
		// Setting the parameter is the whole start request. The tuner may not have reacted by the
		// time the state is read again; the state is then still idle and the default below answers
		// IN_PROGRESS with progress 0.
		param_set(handle, &one);
		_autotune_attitude_control_status_sub.copy(&autotune);
	}

	using ats = autotune_attitude_control_status_s;

	// The percentages are fixed marks per state, not measurements; a pause keeps the mark of its
	// axis. FAIL leaves progress at 0.
	switch (autotune.state) {
	case ats::STATE_ROLL:
	case ats::STATE_ROLL_PAUSE: progress = 20; return kInProgress;

	case ats::STATE_PITCH:
	case ats::STATE_PITCH_PAUSE: progress = 40; return kInProgress;

	case ats::STATE_YAW:
	case ats::STATE_YAW_PAUSE: progress = 60; return kInProgress;

	case ats::STATE_VERIFICATION: progress = 80; return kInProgress;

	case ats::STATE_APPLY: progress = 85; return kInProgress;

	case ats::STATE_TEST: progress = 90; return kInProgress;

	case ats::STATE_COMPLETE: progress = 100; return kAccepted;

	case ats::STATE_FAIL: return kFailed;

	case ats::STATE_WAIT_FOR_DISARM: progress = 95; return kInProgress;

	default: return kInProgress; // the amplitude detections, and idle after a start
	}
}

// Addresses the answer to the sender of the command. Progress travels in result_param1, the same
// place where handle_message_command_ack puts it, and from_external = false tells these answers
// from those received from other systems.
void MavlinkReceiver::acknowledge(uint8_t sysid, uint8_t compid, uint16_t command, uint8_t result, uint8_t progress)
{
	vehicle_command_ack_s ack{};
	ack.timestamp = hrt_absolute_time();
	ack.command = command;
	ack.result = result;
	ack.result_param1 = progress;
	ack.target_system = sysid;
	ack.target_component = compid;
	ack.from_external = false;
	_cmd_ack_pub.publish(ack);
}

uint8_t MavlinkReceiver::handle_request_message_command(uint16_t message_id, float param2, float param3, float param4,
		float param5, float param6, float param7)
{
	return _mavlink.request_stream_message(message_id, param2, param3, param4, param5, param6, param7);
}

// Returns 0 once the rate has been passed on and -1 on refusal, which the caller reports as
// FAILED. The checks come first, so a refused request changes no stream.
int MavlinkReceiver::set_message_interval(int msgId, float interval_us, float param3, float param4, float param7)
{
	if (msgId == 0) {
		return -1; // the heartbeat keeps its rate
	}

	// NaN and 0 both count as "not used" here and in the next two checks, because stations fill
	// unused parameters either way.
	if (isfinite(param3) && round_param(param3) != 0) {
		VYR_ERR("SET_MESSAGE_INTERVAL requested param3 not supported.");
		return -1;
	}

	if (isfinite(param4) && round_param(param4) != 0) {
		VYR_ERR("SET_MESSAGE_INTERVAL requested param4 not supported.");
		return -1;
	}

	if (isfinite(param7) && round_param(param7) != 0) {
		VYR_ERR("SET_MESSAGE_INTERVAL response target not supported.");
		return -1;
	}

	// An interval of 200000 us gives 5 Hz, -1 gives 0 Hz and so stops the stream, and 0 keeps the
	// default. The narrow band around zero avoids dividing by a tiny number; NaN fails both
	// comparisons and also means the default.
	float rate = -2.0f; // the stream's default

	if (interval_us < -0.00001f) {
		rate = 0.0f;

	} else if (interval_us > 0.00001f) {
		rate = 1000000.0f / interval_us;
	}

	// The range is checked before the cast, which would otherwise wrap: 65566 would become 30 and
	// change the rate of another message.
	const char *name = msgId >= 0 && msgId <= UINT16_MAX ? get_stream_name(static_cast<uint16_t>(msgId)) : nullptr;

	if (name == nullptr) {
		return -1;
	}

	// This code runs on the receive thread, hence the thread-safe call.
	_mavlink.configure_stream_threadsafe(name, rate);
	return 0;
}

// Replies even to an id that cannot exist: a NaN request arrives as -1 and is reported as id 65535
// with interval -1. The reply goes straight to the link's channel, not over the bus.
void MavlinkReceiver::get_message_interval(int msgId)
{
	const uint16_t id = static_cast<uint16_t>(msgId);
	mavlink_message_interval_t msg{};
	msg.message_id = id;
	msg.interval_us = msgId >= 0 && msgId <= UINT16_MAX ? _mavlink.stream_interval(id) : -1;
	mavlink_msg_message_interval_send_struct(_mavlink.get_channel(), &msg);
}

void MavlinkReceiver::handle_message_command_ack(const mavlink_message_t *msg)
{
	mavlink_command_ack_t ack;
	mavlink_msg_command_ack_decode(msg, &ack);

	// An acknowledgement for another system must not complete a command of ours. Component 0 is
	// accepted as addressing the whole system.
	if (ack.target_system != mavlink_system.sysid
	    || (ack.target_component != mavlink_system.compid && ack.target_component != 0)) {
		return;
	}

	// The command sender is one instance for the links, so the channel tells it on which of them
	// the answer came in.
	MavlinkCommandSender::instance().handle_mavlink_command_ack(ack, msg->sysid, msg->compid, _mavlink.get_channel());

	vehicle_command_ack_s command_ack{};
	command_ack.timestamp = hrt_absolute_time();
	command_ack.command = ack.command;
	command_ack.result = ack.result;
	command_ack.result_param1 = ack.progress;
	command_ack.result_param2 = ack.result_param2;
	command_ack.target_system = ack.target_system;
	command_ack.target_component = ack.target_component;
	command_ack.from_external = true;
	_cmd_ack_pub.publish(command_ack);

	if (ack.result == MAV_RESULT_FAILED && msg->compid == MAV_COMP_ID_CAMERA) {
		VYR_WARN("Got unsuccessful result %u from camera", ack.result);
	}
}

// Translates the older SET_MODE message into the DO_SET_MODE command, so mode changes reach the
// bus in one form. It is published directly and the link itself sends no answer.
void MavlinkReceiver::handle_message_set_mode(const mavlink_message_t *msg)
{
	mavlink_set_mode_t mode;
	mavlink_msg_set_mode_decode(msg, &mode);

	vehicle_command_s command{};
	command.timestamp = hrt_absolute_time();
	command.command = vehicle_command_s::VEHICLE_CMD_DO_SET_MODE;
	command.param1 = static_cast<float>(mode.base_mode);
	// Bits 16 to 23 go to param2 and bits 24 to 31 to param3: custom_mode 0x03040000 gives 4 and
	// 3. The lower 16 bits are not used.
	command.param2 = static_cast<float>((mode.custom_mode >> 16) & 0xff);
	command.param3 = static_cast<float>((mode.custom_mode >> 24) & 0xff);
	command.param4 = NAN;
	command.param5 = static_cast<double>(NAN);
	command.param6 = static_cast<double>(NAN);
	command.param7 = NAN;
	command.target_system = mode.target_system;
	// SET_MODE names a system but no component, so the record addresses the whole system.
	command.target_component = 0;
	command.source_system = msg->sysid;
	command.source_component = msg->compid;
	command.confirmation = 1;
	command.from_external = true;
	_cmd_pub.publish(command);
}
