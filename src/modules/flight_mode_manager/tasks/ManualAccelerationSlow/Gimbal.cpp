/*
 * Gimbal control for flight tasks (see Gimbal.hpp).
 */
#include "Gimbal.hpp"

#include <math.h>

namespace
{
constexpr hrt_abstime kTelemetryTimeoutUs = 2000000;
// Configure-command values: -1 leaves the secondary control as it is, -3 releases control.
constexpr float kLeaveUnchanged = -1.f;
constexpr float kReleaseControl = -3.f;
} // namespace

// Without a new report the members keep the previous one, so the flags and yaw getters return old
// values once this is false. Callers should check the result before using them.
bool Gimbal::checkForTelemetry(hrt_abstime now)
{
	gimbal_device_attitude_status_s status;

	if (_gimbal_device_attitude_status_sub.update(&status)) {
		_telemetry_timestamp = status.timestamp;
		_telemetry_flags = status.device_flags;
		_telemetry_yaw = matrix::Eulerf(matrix::Quatf(status.q)).psi();
	}

	// Zero means that no report has arrived yet. Adding the timeout to the report time avoids an
	// unsigned underflow when the report is newer than now. A report stamped 5000000 counts until
	// now reaches 7000000.
	return _telemetry_timestamp != 0 && now < _telemetry_timestamp + kTelemetryTimeoutUs;
}

void Gimbal::acquireGimbalControlIfNeeded()
{
	gimbal_manager_status_s status;

	// update() yields a status only once, which limits the requests to one per status message even
	// when this is called every cycle. A mismatch in either id is enough to ask.
	if (_gimbal_manager_status_sub.update(&status)
	    && (status.primary_control_sysid != _param_mav_sys_id.get()
		|| status.primary_control_compid != _param_mav_comp_id.get())) {
		_tried_to_have_gimbal_control = true;
		publishConfigure(static_cast<float>(_param_mav_sys_id.get()), static_cast<float>(_param_mav_comp_id.get()));
	}
}

// Can be called every cycle and from the destructor: the flag makes it do nothing unless control
// was requested, and clearing it stops repeated releases.
void Gimbal::releaseGimbalControlIfNeeded()
{
	if (!_tried_to_have_gimbal_control) {
		return;
	}

	// Zero pitch and yaw rates go out before control is given up, so that the last rate request
	// does not outlive this task's control.
	publishGimbalManagerSetAttitude(FLAGS_ROLL_PITCH_LOCKED, matrix::Quatf(NAN, NAN, NAN, NAN),
					matrix::Vector3f(NAN, 0.f, 0.f));
	_tried_to_have_gimbal_control = false;
	publishConfigure(kReleaseControl, kReleaseControl);
}

// The first two parameters carry the ids of the primary controller, or the release value in both.
// The command is addressed from this vehicle's ids to the same ids.
void Gimbal::publishConfigure(float param1, float param2)
{
	vehicle_command_s command{};
	command.timestamp = hrt_absolute_time();
	command.command = vehicle_command_s::VEHICLE_CMD_DO_GIMBAL_MANAGER_CONFIGURE;
	command.param1 = param1;
	command.param2 = param2;
	command.param3 = kLeaveUnchanged;
	command.param4 = kLeaveUnchanged;
	command.target_system = static_cast<uint8_t>(_param_mav_sys_id.get());
	command.target_component = static_cast<uint8_t>(_param_mav_comp_id.get());
	command.source_system = static_cast<uint8_t>(_param_mav_sys_id.get());
	command.source_component = static_cast<uint16_t>(_param_mav_comp_id.get());
	command.from_external = false;
	_vehicle_command_pub.publish(command);
}

// NAN entries are passed on as they are and mark components that are not commanded, so a caller
// can request rates without an attitude. The origin ids are the ones
// acquireGimbalControlIfNeeded() claims control for.
void Gimbal::publishGimbalManagerSetAttitude(uint32_t flags, const matrix::Quatf &q, const matrix::Vector3f &rates)
{
	gimbal_manager_set_attitude_s attitude{};
	attitude.timestamp = hrt_absolute_time();
	attitude.flags = flags;
	q.copyTo(attitude.q);
	attitude.angular_velocity_x = rates(0);
	attitude.angular_velocity_y = rates(1);
	attitude.angular_velocity_z = rates(2);
	attitude.origin_sysid = static_cast<uint8_t>(_param_mav_sys_id.get());
	attitude.origin_compid = static_cast<uint8_t>(_param_mav_comp_id.get());
	attitude.target_system = 0;
	attitude.target_component = 0;
	attitude.gimbal_device_id = 0;
	_gimbal_manager_set_attitude_pub.publish(attitude);
}
