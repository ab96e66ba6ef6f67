/*
 * POSITION_TARGET_LOCAL_NED on a new local position setpoint; every component that is not finite
 * sets its ignore bit in the type mask.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/vehicle_local_position_setpoint.h>

#include <math.h>

// Turns each new local setpoint into one message through a table that ties every value to its
// message field and ignore bit, so copying and masking cannot drift apart.
class MavlinkStreamPositionTargetLocalNed : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamPositionTargetLocalNed, "POSITION_TARGET_LOCAL_NED",
				MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED)

	unsigned get_size() override
	{
		return _pos_sp_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED_LEN) : 0;
	}

private:
	explicit MavlinkStreamPositionTargetLocalNed(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _pos_sp_sub{ORB_ID(vehicle_local_position_setpoint)};

	bool send() override
	{
		vehicle_local_position_setpoint_s sp;

		if (!_pos_sp_sub.update(&sp)) {
			return false;
		}

		mavlink_position_target_local_ned_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(sp.timestamp / 1000);
		msg.coordinate_frame = MAV_FRAME_LOCAL_NED;
		// The entries point into msg, which must therefore be declared first. Bit 0x200 is left
		// out because MAVLink uses it as the force flag, not as an ignore bit.
		const struct {
			float value;
			float *field;
			uint16_t ignore_bit;
		} components[] = {
			{sp.x, &msg.x, 0x1}, {sp.y, &msg.y, 0x2}, {sp.z, &msg.z, 0x4},
			{sp.vx, &msg.vx, 0x8}, {sp.vy, &msg.vy, 0x10}, {sp.vz, &msg.vz, 0x20},
			{sp.acceleration[0], &msg.afx, 0x40}, {sp.acceleration[1], &msg.afy, 0x80},
			{sp.acceleration[2], &msg.afz, 0x100},
			{sp.yaw, &msg.yaw, 0x400}, {sp.yawspeed, &msg.yaw_rate, 0x800},
		};

		// A value that is not finite is still copied; the mask tells the receiver to disregard it.
		// With only yaw and yawspeed NaN the mask is 0x400 | 0x800 = 0xC00.
		for (const auto &c : components) {
			*c.field = c.value;

			if (!isfinite(c.value)) {
				msg.type_mask |= c.ignore_bit;
			}
		}

		mavlink_msg_position_target_local_ned_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
