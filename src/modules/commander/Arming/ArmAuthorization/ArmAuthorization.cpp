// Asks an external authorizer for leave to arm and turns its answer into a vehicle_command_ack
// result. A check made while idle sends the request and starts the wait; arm_auth_update() then
// reads the answers, and handle_ack() moves the state to approved or back to idle. auth_timeout
// has two meanings: the request's deadline while waiting and the end of the approval once it is
// granted. arm_auth_init() has to run first, since without its ack subscription and system id
// pointer no answer is accepted.
#define MODULE_NAME "ArmAuthorization"

#include "ArmAuthorization.h"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vyr/clock.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/mavlink_log.h>

#include <stdarg.h>
#include <stdio.h>

namespace
{

using ack_s = vehicle_command_ack_s;

constexpr uint32_t kArmAuthorizationRequest = vehicle_command_s::VEHICLE_CMD_ARM_AUTHORIZATION_REQUEST;
constexpr uint64_t kPollIntervalUs = 500;

uint8_t state = ARM_AUTH_IDLE;
hrt_abstime auth_req_time = 0;
hrt_abstime auth_timeout = 0;

int32_t _param_com_arm_auth_id = 10;
uint8_t _param_com_arm_auth_method = ARM_AUTH_METHOD_ARM_REQ;
uint64_t _param_com_arm_auth_timout = 1'000'000;

uint8_t *system_id = nullptr;
orb_advert_t *mavlink_log_pub = nullptr;
vEDO::Subscription *command_ack_sub = nullptr;

void text(int severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void text(int severity, const char *fmt, ...)
{
	// vsnprintf() cuts a longer text to 127 characters and the terminating zero.
	char buf[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);

	if (mavlink_log_pub != nullptr) {
		// The finished text goes through "%s", so that a percent sign in it is not taken as a
		// format again.
		mavlink_vasprintf(severity, mavlink_log_pub, "%s", buf);
	}

	vyr_log_modulename(severity == MAVLINK_LOG_SEVERITY_INFO ? VYR_LOG_LEVEL_INFO : VYR_LOG_LEVEL_WARN, MODULE_NAME, "%s",
			   buf);
}

void arm_auth_request_msg_send()
{
	vehicle_command_s command{};
	command.timestamp = hrt_absolute_time();
	command.command = kArmAuthorizationRequest;
	command.target_system = static_cast<uint8_t>(_param_com_arm_auth_id);
	static vEDO::Publication<vehicle_command_s> pub{ORB_ID(vehicle_command)};
	pub.publish(command);
}

// now is read before the request is published, so an answer to it is not stamped earlier than
// auth_req_time and passes the age test in arm_auth_update(). The deadline is fixed here: a
// time-out parameter changed during the wait counts from the next request.
void send_request(hrt_abstime now)
{
	arm_auth_request_msg_send();
	auth_req_time = now;
	auth_timeout = now + _param_com_arm_auth_timout;
	state = ARM_AUTH_WAITING_AUTH;
}

// Asks only when idle. During an approval it returns ACCEPTED at once, without a new request.
uint8_t check_arm_req()
{
	if (state == ARM_AUTH_IDLE) {
		send_request(hrt_absolute_time());

		// The caller waits here for the authorizer.
		while (hrt_absolute_time() < auth_timeout) {
			arm_auth_update(hrt_absolute_time(), true);

			if (state != ARM_AUTH_WAITING_AUTH && state != ARM_AUTH_WAITING_AUTH_WITH_ACK) {
				break;
			}

			vyr_usleep(kPollIntervalUs);
		}

		// If the deadline passes during the sleep, the loop ends before arm_auth_update() has seen
		// it, and the time-out is handled here. If arm_auth_update() saw it first, state is
		// already idle and the text is not repeated.
		if (state == ARM_AUTH_WAITING_AUTH || state == ARM_AUTH_WAITING_AUTH_WITH_ACK) {
			state = ARM_AUTH_IDLE;
			text(MAVLINK_LOG_SEVERITY_CRITICAL, "Arm auth: No response");
		}
	}

	return state == ARM_AUTH_MISSION_APPROVED ? ack_s::VEHICLE_CMD_RESULT_ACCEPTED : ack_s::VEHICLE_CMD_RESULT_DENIED;
}

uint8_t check_two_arm_req()
{
	switch (state) {
	// A refused or timed-out request has put the state back to idle, so the next check asks again
	// instead of remembering the refusal.
	case ARM_AUTH_IDLE:
		send_request(hrt_absolute_time());
		text(MAVLINK_LOG_SEVERITY_INFO, "Arm auth: Requesting authorization...");
		return ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;

	case ARM_AUTH_WAITING_AUTH:
	case ARM_AUTH_WAITING_AUTH_WITH_ACK:
		return ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;

	case ARM_AUTH_MISSION_APPROVED:
		return ack_s::VEHICLE_CMD_RESULT_ACCEPTED;

	default:
		return ack_s::VEHICLE_CMD_RESULT_DENIED;
	}
}

// Indexed by arm_auth_method_t, so the order here has to follow that enum.
uint8_t (*const arm_check_method[ARM_AUTH_METHOD_LAST])() = {check_arm_req, check_two_arm_req};

void handle_ack(const ack_s &ack)
{
	switch (ack.result) {
	case ack_s::VEHICLE_CMD_RESULT_ACCEPTED:
		text(MAVLINK_LOG_SEVERITY_INFO, "Arm auth: Authorized for the next %ld seconds", static_cast<long>(ack.result_param2));
		state = ARM_AUTH_MISSION_APPROVED;
		// The grant counts from the ack's timestamp, not from when it is read: 60 gives 60'000'000
		// us. The cast comes before the multiplication, which keeps the product in 64 bits. Zero
		// or a negative value ends the approval at the ack's own time, so the next
		// arm_auth_update() expires it.
		auth_timeout = ack.timestamp + static_cast<hrt_abstime>(ack.result_param2 > 0 ? ack.result_param2 : 0) * 1'000'000;
		return;

	case ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED:
		text(MAVLINK_LOG_SEVERITY_CRITICAL, "Arm auth: Temporarily rejected");
		state = ARM_AUTH_IDLE;
		return;

	case ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS:
		// Keeps waiting, but only until the request's own time-out.
		state = ARM_AUTH_WAITING_AUTH_WITH_ACK;
		return;

	default:
		break;
	}

	// Reached by a denial and by results without a case above, such as FAILED. The reason only
	// chooses the text; NONE stays silent, and the state ends up idle for each of them.
	switch (ack.result_param1) {
	case ack_s::ARM_AUTH_DENIED_REASON_NONE:
		break;

	case ack_s::ARM_AUTH_DENIED_REASON_INVALID_WAYPOINT:
		text(MAVLINK_LOG_SEVERITY_CRITICAL, "Arm auth: Denied, waypoint %ld have a invalid value",
		     static_cast<long>(ack.result_param2));
		break;

	case ack_s::ARM_AUTH_DENIED_REASON_TIMEOUT:
		text(MAVLINK_LOG_SEVERITY_CRITICAL, "Arm auth: Denied by timeout in authorizer");
		break;

	case ack_s::ARM_AUTH_DENIED_REASON_AIRSPACE_IN_USE:
		text(MAVLINK_LOG_SEVERITY_CRITICAL, "Arm auth: Denied because airspace is in use");
		break;

	case ack_s::ARM_AUTH_DENIED_REASON_BAD_WEATHER:
		text(MAVLINK_LOG_SEVERITY_CRITICAL, "Arm auth: Denied because of bad weather");
		break;

	default:
		text(MAVLINK_LOG_SEVERITY_CRITICAL, "Arm auth: Denied");
		break;
	}

	state = ARM_AUTH_IDLE;
}

} // namespace

void arm_auth_param_update()
{
	int32_t method = 0;
	float timeout_s = 1.f;
	param_get(param_find("COM_ARM_AUTH_ID"), &_param_com_arm_auth_id);
	param_get(param_find("COM_ARM_AUTH_MET"), &method);
	param_get(param_find("COM_ARM_AUTH_TO"), &timeout_s);
	// An unknown method asks once and waits, the strictest form.
	_param_com_arm_auth_method = method == ARM_AUTH_METHOD_TWO_ARM_REQ ? ARM_AUTH_METHOD_TWO_ARM_REQ
				     : ARM_AUTH_METHOD_ARM_REQ;
	// A negative float cannot be converted to an unsigned integer, so it becomes 0, as does NaN.
	// With 0 the deadline equals the request time and the request expires at once.
	_param_com_arm_auth_timout = timeout_s > 0.f ? static_cast<uint64_t>(timeout_s * 1e6f) : 0;
}

void arm_auth_init(orb_advert_t *log_pub, uint8_t *sys_id)
{
	static vEDO::Subscription ack_sub{ORB_ID(vehicle_command_ack)};
	command_ack_sub = &ack_sub;
	mavlink_log_pub = log_pub;
	system_id = sys_id;
	state = ARM_AUTH_IDLE;
	auth_req_time = 0;
	auth_timeout = 0;
	arm_auth_param_update();

	// Answers to requests made before this start count for nothing.
	ack_s old;

	while (command_ack_sub->update(&old)) {}
}

void arm_auth_update(hrt_abstime now, bool param_update)
{
	if (param_update) {
		arm_auth_param_update();
	}

	switch (state) {
	case ARM_AUTH_MISSION_APPROVED:
		if (now >= auth_timeout) {
			state = ARM_AUTH_IDLE;
		}

		return;

	case ARM_AUTH_IDLE:
		// Acks stay unread while idle; one left over from before is turned away later by its
		// timestamp.
		return;

	default:
		break;
	}

	ack_s ack;

	// At most one ack is taken per call, and it is used up even when it is for another command,
	// another vehicle or an older request.
	if (command_ack_sub != nullptr && command_ack_sub->update(&ack) && ack.command == kArmAuthorizationRequest
	    && system_id != nullptr && ack.target_system == *system_id && ack.timestamp >= auth_req_time) {
		handle_ack(ack);

		// An in-progress answer goes on to the deadline test below, so a stream of them cannot
		// stretch the wait.
		if (state != ARM_AUTH_WAITING_AUTH_WITH_ACK) {
			return;
		}
	}

	if (now >= auth_timeout) {
		text(MAVLINK_LOG_SEVERITY_CRITICAL, "Arm auth: No response");
		state = ARM_AUTH_IDLE;
	}
}

uint8_t arm_auth_check()
{
	if (_param_com_arm_auth_method < ARM_AUTH_METHOD_LAST) {
		return arm_check_method[_param_com_arm_auth_method]();
	}

	return ack_s::VEHICLE_CMD_RESULT_DENIED;
}

uint8_t arm_auth_state()
{
	return state;
}
