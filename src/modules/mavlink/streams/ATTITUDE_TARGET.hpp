/*
 * ATTITUDE_TARGET: the attitude setpoint with the body rate setpoint. While no attitude setpoint
 * came for 0.5 s (rate-controlled flight) it follows the rate setpoints instead.
 */
#pragma once

#include "stream_common.h"

#include <matrix/math.hpp>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>

class MavlinkStreamAttitudeTarget : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamAttitudeTarget, "ATTITUDE_TARGET", MAVLINK_MSG_ID_ATTITUDE_TARGET)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_ATTITUDE_TARGET_LEN); }

private:
	explicit MavlinkStreamAttitudeTarget(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr hrt_abstime kAttitudeSetpointTimeoutUs = 500000;

	vEDO::Subscription _att_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _att_rates_sp_sub{ORB_ID(vehicle_rates_setpoint)};
	hrt_abstime _last_att_sp_update{0};
	// The last attitude setpoint taken. Rate-controlled messages repeat it rather than copy the
	// topic again: a setpoint published between the two reads would go out with the rates and,
	// still unread, go out again as an update with whatever rates came meanwhile.
	vehicle_attitude_setpoint_s _att_sp{};

	bool send() override
	{
		vehicle_attitude_setpoint_s &att_sp = _att_sp;
		bool updated = false;

		if (_att_sp_sub.update(&att_sp)) {
			_last_att_sp_update = att_sp.timestamp;
			updated = true;

		} else if (hrt_elapsed_time(&_last_att_sp_update) > kAttitudeSetpointTimeoutUs) {
			updated = _att_rates_sp_sub.updated();
		}

		if (!updated) {
			return false;
		}

		vehicle_rates_setpoint_s rates_sp{};
		_att_rates_sp_sub.update(&rates_sp);
		_att_rates_sp_sub.copy(&rates_sp);

		mavlink_attitude_target_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(att_sp.timestamp / 1000);

		for (int i = 0; i < 4; i++) {
			msg.q[i] = att_sp.q_d[i];
		}

		msg.body_roll_rate = rates_sp.roll;
		msg.body_pitch_rate = rates_sp.pitch;
		msg.body_yaw_rate = rates_sp.yaw;
		msg.thrust = matrix::Vector3f(att_sp.thrust_body).norm();
		mavlink_msg_attitude_target_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
