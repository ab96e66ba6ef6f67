/*
 * MANUAL_CONTROL on a new manual_control_setpoint: the sticks scaled to -1000..1000 (throttle
 * 0..1000), switch positions as buttons, and the auxiliary inputs that are set.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/manual_control_switches.h>

#include <math.h>

// Mirrors the pilot's input back over the link. New stick data triggers the message; the switches
// are only sampled then, so a switch change waits for the next setpoint to be reported. Auxiliary
// channels are optional, and a bit mask tells the receiver which of them hold a value.
class MavlinkStreamManualControl : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamManualControl, "MANUAL_CONTROL", MAVLINK_MSG_ID_MANUAL_CONTROL)

	unsigned get_size() override
	{
		return _manual_control_setpoint_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_MANUAL_CONTROL_LEN) : 0;
	}

private:
	explicit MavlinkStreamManualControl(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _manual_control_setpoint_sub{ORB_ID(manual_control_setpoint)};
	vEDO::Subscription _manual_control_switches_sub{ORB_ID(manual_control_switches)};

	bool send() override
	{
		manual_control_setpoint_s sp;

		if (!_manual_control_setpoint_sub.update(&sp)) {
			return false;
		}

		mavlink_manual_control_t msg{};
		msg.target = mavlink_system.sysid;
		msg.x = static_cast<int16_t>(sp.pitch * 1000.0f);
		msg.y = static_cast<int16_t>(sp.roll * 1000.0f);
		// Throttle is shifted from -1..1 to the non-negative range: -1 gives 0, 0 gives 500 and 1
		// gives 1000.
		msg.z = static_cast<int16_t>((sp.throttle + 1.0f) * 500.0f);
		msg.r = static_cast<int16_t>(sp.yaw * 1000.0f);
		manual_control_switches_s switches;

		if (_manual_control_switches_sub.copy(&switches)) {
			// Each switch position takes two bits, so it must stay below 4 or it spills into the
			// neighbouring bits. With return_switch 1, kill_switch 3 and the others 0, the result
			// is 4 + 12288 = 12292.
			msg.buttons = static_cast<uint16_t>(switches.return_switch << 2 | switches.loiter_switch << 6
							    | switches.offboard_switch << 10 | switches.kill_switch << 12);
		}

		const float aux[6] = {sp.aux1, sp.aux2, sp.aux3, sp.aux4, sp.aux5, sp.aux6};
		int16_t *const fields[6] = {&msg.aux1, &msg.aux2, &msg.aux3, &msg.aux4, &msg.aux5, &msg.aux6};

		for (int i = 0; i < 6; i++) {
			// A value that is not finite marks an unset input: its field stays 0 and its bit stays
			// clear, which tells it apart from a real 0.
			if (isfinite(aux[i])) {
				*fields[i] = static_cast<int16_t>(aux[i] * 1000.0f);
				// aux1 uses bit 2 and aux6 bit 7 (0x4 << 5 = 0x80). Bits 0 and 1 belong to the
				// message's extra pitch and roll axes, which are not sent.
				msg.enabled_extensions |= static_cast<uint8_t>(0x4 << i);
			}
		}

		mavlink_msg_manual_control_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
