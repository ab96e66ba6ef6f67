// Gimbal protocol messages from ground stations (manager commands) and gimbal devices
// (information, attitude), copied onto the gimbal topics for the gimbal manager. The target ids
// are copied for it, not checked here.
#define MODULE_NAME "mavlink"

#include "mavlink_main.h"
#include "mavlink_receiver.h"

#include <string.h>

// The origin ids come from the frame and tell the gimbal manager who is asking; the target ids
// come from the payload.
void MavlinkReceiver::handle_message_gimbal_manager_set_attitude(const mavlink_message_t *msg)
{
	mavlink_gimbal_manager_set_attitude_t in;
	mavlink_msg_gimbal_manager_set_attitude_decode(msg, &in);

	gimbal_manager_set_attitude_s out{};
	out.timestamp = hrt_absolute_time();
	out.origin_sysid = msg->sysid;
	out.origin_compid = msg->compid;
	out.target_system = in.target_system;
	out.target_component = in.target_component;
	out.flags = in.flags;
	out.gimbal_device_id = in.gimbal_device_id;

	for (int i = 0; i < 4; i++) {
		out.q[i] = in.q[i];
	}

	// Copied without a finite check: in this protocol NaN marks a rate to be ignored, so replacing
	// it by 0 would turn "no demand" into "hold still".
	out.angular_velocity_x = in.angular_velocity_x;
	out.angular_velocity_y = in.angular_velocity_y;
	out.angular_velocity_z = in.angular_velocity_z;
	_input_pubs.gimbal_manager_set_attitude.publish(out);
}

// Same pattern as the attitude command, but with pitch and yaw as stick-like inputs. Values are
// neither clamped nor tested here, so NaN and numbers out of range reach the subscriber as sent.
void MavlinkReceiver::handle_message_gimbal_manager_set_manual_control(const mavlink_message_t *msg)
{
	mavlink_gimbal_manager_set_manual_control_t in;
	mavlink_msg_gimbal_manager_set_manual_control_decode(msg, &in);

	gimbal_manager_set_manual_control_s out{};
	out.timestamp = hrt_absolute_time();
	out.origin_sysid = msg->sysid;
	out.origin_compid = msg->compid;
	out.target_system = in.target_system;
	out.target_component = in.target_component;
	out.flags = in.flags;
	out.gimbal_device_id = in.gimbal_device_id;
	out.pitch = in.pitch;
	out.yaw = in.yaw;
	out.pitch_rate = in.pitch_rate;
	out.yaw_rate = in.yaw_rate;
	_input_pubs.gimbal_manager_set_manual_control.publish(out);
}

void MavlinkReceiver::handle_message_gimbal_device_information(const mavlink_message_t *msg)
{
	mavlink_gimbal_device_information_t in;
	mavlink_msg_gimbal_device_information_decode(msg, &in);

	gimbal_device_information_s out{};
	out.timestamp = hrt_absolute_time();
	// The copies below take the size of the record's field, so a record field larger than the
	// message's would read past its end. Whole arrays are copied because a MAVLink text that fills
	// its field has no terminating zero; readers must limit the length themselves.
	static_assert(sizeof(out.vendor_name) == sizeof(in.vendor_name), "name sizes");
	memcpy(out.vendor_name, in.vendor_name, sizeof(out.vendor_name));
	memcpy(out.model_name, in.model_name, sizeof(out.model_name));
	memcpy(out.custom_name, in.custom_name, sizeof(out.custom_name));
	out.firmware_version = in.firmware_version;
	out.hardware_version = in.hardware_version;
	out.uid = in.uid;
	out.cap_flags = in.cap_flags;
	out.custom_cap_flags = in.custom_cap_flags;
	out.roll_min = in.roll_min;
	out.roll_max = in.roll_max;
	out.pitch_min = in.pitch_min;
	out.pitch_max = in.pitch_max;
	out.yaw_min = in.yaw_min;
	out.yaw_max = in.yaw_max;
	// The device is known by the component it speaks from.
	out.gimbal_device_id = msg->compid;
	_input_pubs.gimbal_device_information.publish(out);
}

// Passes on the attitude a gimbal device reports about itself, flags and failure flags included.
void MavlinkReceiver::handle_message_gimbal_device_attitude_status(const mavlink_message_t *msg)
{
	mavlink_gimbal_device_attitude_status_t in;
	mavlink_msg_gimbal_device_attitude_status_decode(msg, &in);

	gimbal_device_attitude_status_s out{};
	// Arrival time on this vehicle's clock. The message's own time counts from the device's boot
	// and could not be compared with other records.
	out.timestamp = hrt_absolute_time();
	out.target_system = in.target_system;
	out.target_component = in.target_component;
	out.device_flags = in.flags;

	for (int i = 0; i < 4; i++) {
		out.q[i] = in.q[i];
	}

	out.angular_velocity_x = in.angular_velocity_x;
	out.angular_velocity_y = in.angular_velocity_y;
	out.angular_velocity_z = in.angular_velocity_z;
	out.failure_flags = in.failure_flags;
	out.delta_yaw = 0.0f;
	out.delta_yaw_velocity = 0.0f;
	// Taken from the payload, whereas the information message above uses the sender's component
	// id.
	out.gimbal_device_id = in.gimbal_device_id;
	// Lets subscribers tell this record from one produced on the vehicle itself.
	out.received_from_mavlink = true;
	_input_pubs.gimbal_device_attitude_status.publish(out);
}
