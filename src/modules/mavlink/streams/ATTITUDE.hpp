/*
 * ATTITUDE on a new vehicle_attitude: Euler angles (3-2-1) and the body rates of
 * vehicle_angular_velocity.
 */
#pragma once

#include "stream_common.h"

#include <matrix/math.hpp>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>

// Converts each new attitude quaternion to Euler angles and sends it with the most recent body
// rates. The attitude topic alone triggers a message; the rates are copied as they stand, so they
// may be older or newer than the attitude.
class MavlinkStreamAttitude : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamAttitude, "ATTITUDE", MAVLINK_MSG_ID_ATTITUDE)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_ATTITUDE_LEN); }

private:
	explicit MavlinkStreamAttitude(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _att_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _angular_velocity_sub{ORB_ID(vehicle_angular_velocity)};

	bool send() override
	{
		vehicle_attitude_s att;

		if (!_att_sub.update(&att)) {
			return false;
		}

		// Zeroed first, because the result of copy() is not checked: with no rate record yet the
		// message carries zero rates.
		vehicle_angular_velocity_s angular_velocity{};
		_angular_velocity_sub.copy(&angular_velocity);

		const matrix::Eulerf euler{matrix::Quatf(att.q)};
		mavlink_attitude_t msg{};
		// Microseconds to milliseconds: 12345678 becomes 12345. The 32-bit result wraps after
		// about 49.7 days.
		msg.time_boot_ms = static_cast<uint32_t>(att.timestamp / 1000);
		msg.roll = euler.phi();
		msg.pitch = euler.theta();
		msg.yaw = euler.psi();
		msg.rollspeed = angular_velocity.xyz[0];
		msg.pitchspeed = angular_velocity.xyz[1];
		msg.yawspeed = angular_velocity.xyz[2];
		mavlink_msg_attitude_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
