/*
 * HIL_ACTUATOR_CONTROLS on a new actuator_outputs_sim record: the 16 outputs for a
 * hardware-in-the-loop simulator and the mode flags.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/actuator_outputs.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_status.h>

// Turns one record of simulated actuator outputs into one message on the link. Only a new output
// record triggers a send; vehicle status and control mode are sampled at that moment to build the
// mode byte, so a mode change alone sends nothing. The reported size is fixed, whether or not the
// output topic has been advertised.
class MavlinkStreamHILActuatorControls : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamHILActuatorControls, "HIL_ACTUATOR_CONTROLS",
				MAVLINK_MSG_ID_HIL_ACTUATOR_CONTROLS)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_HIL_ACTUATOR_CONTROLS_LEN); }

private:
	explicit MavlinkStreamHILActuatorControls(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _act_sub{ORB_ID(actuator_outputs_sim)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _vehicle_control_mode_sub{ORB_ID(vehicle_control_mode)};

	bool send() override
	{
		actuator_outputs_s act;

		if (!_act_sub.update(&act)) {
			return false;
		}

		// Both records start zeroed because the results of the copies are not checked: if a copy
		// writes nothing, the mode tests below read zeros instead of indeterminate stack values.
		vehicle_status_s status{};
		_vehicle_status_sub.copy(&status);
		vehicle_control_mode_s control_mode{};
		_vehicle_control_mode_sub.copy(&control_mode);

		mavlink_hil_actuator_controls_t msg{};
		msg.time_usec = act.timestamp;

		for (int i = 0; i < 16; i++) {
			msg.controls[i] = act.output[i];
		}

		// The custom mode bit is always set and each test below ORs in its own bit, so the tests
		// are independent of their order. An armed vehicle with only attitude control enabled, and
		// no other test true, gives 1 | 16 | 128 = 145.
		uint8_t mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
		mode |= control_mode.flag_control_auto_enabled ? static_cast<uint8_t>(MAV_MODE_FLAG_AUTO_ENABLED) : 0;
		mode |= control_mode.flag_control_manual_enabled ? static_cast<uint8_t>(MAV_MODE_FLAG_MANUAL_INPUT_ENABLED) : 0;
		mode |= control_mode.flag_control_attitude_enabled ? static_cast<uint8_t>(MAV_MODE_FLAG_STABILIZE_ENABLED) : 0;
		mode |= status.arming_state == vehicle_status_s::ARMING_STATE_ARMED ? static_cast<uint8_t>(MAV_MODE_FLAG_SAFETY_ARMED) : 0;
		mode |= status.hil_state == vehicle_status_s::HIL_STATE_ON ? static_cast<uint8_t>(MAV_MODE_FLAG_HIL_ENABLED) : 0;
		mode |= status.nav_state == vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION ? static_cast<uint8_t>(MAV_MODE_FLAG_GUIDED_ENABLED) : 0;
		msg.mode = mode;
		msg.flags = 0;
		mavlink_msg_hil_actuator_controls_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
