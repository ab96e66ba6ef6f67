/*
 * GIMBAL_DEVICE_ATTITUDE_STATUS on a new gimbal attitude of a gimbal driven here; attitudes that
 * came in over MAVLink are not sent back.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/gimbal_device_attitude_status.h>

// Tells the link how a locally driven gimbal is oriented, and filters out records that were
// themselves received over MAVLink, which would otherwise be echoed. The filter sits in send(), so
// get_size() still reports the full message size while the topic carries nothing but received
// attitudes.
class MavlinkStreamGimbalDeviceAttitudeStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGimbalDeviceAttitudeStatus, "GIMBAL_DEVICE_ATTITUDE_STATUS",
				MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS)

	unsigned get_size() override
	{
		return _status_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_GIMBAL_DEVICE_ATTITUDE_STATUS_LEN) : 0;
	}

private:
	explicit MavlinkStreamGimbalDeviceAttitudeStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _status_sub{ORB_ID(gimbal_device_attitude_status)};

	bool send() override
	{
		gimbal_device_attitude_status_s status;

		// The flag may be read only after update() has filled the record, hence the order. A
		// filtered record counts as read and is not looked at again.
		if (!_status_sub.update(&status) || status.received_from_mavlink) {
			return false;
		}

		mavlink_gimbal_device_attitude_status_t msg{};
		// The time is that of the gimbal record, in ms, not the time of sending.
		msg.time_boot_ms = static_cast<uint32_t>(status.timestamp / 1000);

		for (int i = 0; i < 4; i++) {
			msg.q[i] = status.q[i];
		}

		msg.angular_velocity_x = status.angular_velocity_x;
		msg.angular_velocity_y = status.angular_velocity_y;
		msg.angular_velocity_z = status.angular_velocity_z;
		msg.failure_flags = status.failure_flags;
		msg.flags = status.device_flags;
		msg.target_system = status.target_system;
		msg.target_component = status.target_component;
		msg.delta_yaw = status.delta_yaw;
		msg.delta_yaw_velocity = status.delta_yaw_velocity;
		msg.gimbal_device_id = status.gimbal_device_id;
		mavlink_msg_gimbal_device_attitude_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
