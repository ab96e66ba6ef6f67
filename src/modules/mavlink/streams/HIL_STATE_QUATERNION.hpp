/*
 * HIL_STATE_QUATERNION for a simulator: the ground-truth attitude, rates, position, velocity and
 * acceleration, on a new record of any of them.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>

// Merges four ground-truth topics into one simulator state message. A new record on one topic is
// enough to send, and the other topics then contribute their latest known values, so the parts of
// a message can differ in age. The values are converted from SI floats to the scaled integers of
// the message.
class MavlinkStreamHILStateQuaternion : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamHILStateQuaternion, "HIL_STATE_QUATERNION", MAVLINK_MSG_ID_HIL_STATE_QUATERNION)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_HIL_STATE_QUATERNION_LEN); }

private:
	explicit MavlinkStreamHILStateQuaternion(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _angular_velocity_sub{ORB_ID(vehicle_angular_velocity_groundtruth)};
	vEDO::Subscription _attitude_sub{ORB_ID(vehicle_attitude_groundtruth)};
	vEDO::Subscription _gpos_sub{ORB_ID(vehicle_global_position_groundtruth)};
	vEDO::Subscription _lpos_sub{ORB_ID(vehicle_local_position_groundtruth)};

	bool send() override
	{
		// updated() only checks for a new record and does not consume it, so the reads below still
		// find it.
		if (!_angular_velocity_sub.updated() && !_attitude_sub.updated() && !_gpos_sub.updated() && !_lpos_sub.updated()) {
			return false;
		}

		vehicle_angular_velocity_s rates{};
		vehicle_attitude_s att{};
		vehicle_global_position_s gpos{};
		vehicle_local_position_s lpos{};
		_angular_velocity_sub.update(&rates);
		_attitude_sub.update(&att);
		_gpos_sub.update(&gpos);
		_lpos_sub.update(&lpos);
		// copy() delivers the latest record even when it is not new. Without it, a topic with no
		// change since the last send would leave its zeroed record in the message.
		_angular_velocity_sub.copy(&rates);
		_attitude_sub.copy(&att);
		_gpos_sub.copy(&gpos);
		_lpos_sub.copy(&lpos);

		mavlink_hil_state_quaternion_t msg{};

		for (int i = 0; i < 4; i++) {
			msg.attitude_quaternion[i] = att.q[i];
		}

		msg.rollspeed = rates.xyz[0];
		msg.pitchspeed = rates.xyz[1];
		msg.yawspeed = rates.xyz[2];
		msg.lat = stream_units::deg_e7(gpos.lat);
		msg.lon = stream_units::deg_e7(gpos.lon);
		// Metres become millimetres, so 12.5 m is sent as 12500.
		msg.alt = static_cast<int32_t>(gpos.alt * 1000.0f);
		// Velocities go out in cm/s, and 16 bits hold up to 327.67 m/s in each direction.
		msg.vx = static_cast<int16_t>(lpos.vx * 100.0f);
		msg.vy = static_cast<int16_t>(lpos.vy * 100.0f);
		msg.vz = static_cast<int16_t>(lpos.vz * 100.0f);
		// Converts m/s² to thousandths of standard gravity, about 101.97 per m/s². The casts cut
		// toward zero: 2 m/s² gives 203.94 and is sent as 203.
		static constexpr float kMilliGPerMs2 = 1000.0f * 0.10197162f;
		msg.xacc = static_cast<int16_t>(lpos.ax * kMilliGPerMs2);
		msg.yacc = static_cast<int16_t>(lpos.ay * kMilliGPerMs2);
		msg.zacc = static_cast<int16_t>(lpos.az * kMilliGPerMs2);
		mavlink_msg_hil_state_quaternion_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
