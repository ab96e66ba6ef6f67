/*
 * ATTITUDE_QUATERNION on a new vehicle_attitude: the quaternion, the body rates, and for a
 * tailsitter in forward flight the offset of the displayed attitude (pitch 90 degrees).
 */
#pragma once

#include "stream_common.h"

#include <lib/conversion/rotation.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_status.h>

// Passes each new attitude on as a quaternion, without going through Euler angles. A new
// vehicle_attitude record is what triggers a message; body rates and vehicle status are then read
// as they stand at that moment. The status decides whether a display offset is added to the
// message, while the quaternion itself is sent unrotated in either case.
class MavlinkStreamAttitudeQuaternion : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamAttitudeQuaternion, "ATTITUDE_QUATERNION",
				MAVLINK_MSG_ID_ATTITUDE_QUATERNION)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_ATTITUDE_QUATERNION_LEN); }

private:
	explicit MavlinkStreamAttitudeQuaternion(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _att_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _angular_velocity_sub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Subscription _status_sub{ORB_ID(vehicle_status)};

	bool send() override
	{
		vehicle_attitude_s att;

		if (!_att_sub.update(&att)) {
			return false;
		}

		vehicle_angular_velocity_s angular_velocity{};
		_angular_velocity_sub.copy(&angular_velocity);
		// Zeroed so that, before the first status record, is_vtol reads false and no offset is
		// added.
		vehicle_status_s status{};
		_status_sub.copy(&status);

		mavlink_attitude_quaternion_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(att.timestamp / 1000);
		msg.q1 = att.q[0];
		msg.q2 = att.q[1];
		msg.q3 = att.q[2];
		msg.q4 = att.q[3];
		msg.rollspeed = angular_velocity.xyz[0];
		msg.pitchspeed = angular_velocity.xyz[1];
		msg.yawspeed = angular_velocity.xyz[2];

		// Both flags and the current vehicle type must match, so a tailsitter loses the offset
		// again when its type is no longer fixed wing. In that case repr_offset_q keeps the zeros
		// from the initialisation of msg.
		if (status.is_vtol && status.is_vtol_tailsitter
		    && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			const matrix::Quatf offset = get_rot_quaternion(ROTATION_PITCH_90);

			for (int i = 0; i < 4; i++) {
				msg.repr_offset_q[i] = offset(i);
			}
		}

		mavlink_msg_attitude_quaternion_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
