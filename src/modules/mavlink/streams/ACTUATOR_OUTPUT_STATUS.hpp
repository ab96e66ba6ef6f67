/*
 * ACTUATOR_OUTPUT_STATUS on a new actuator_outputs record of group 0: the count and the values.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/actuator_outputs.h>

class MavlinkStreamActuatorOutputStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamActuatorOutputStatus, "ACTUATOR_OUTPUT_STATUS",
				MAVLINK_MSG_ID_ACTUATOR_OUTPUT_STATUS)

	unsigned get_size() override
	{
		// The size is 0 until the topic is advertised.
		return _act_output_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_ACTUATOR_OUTPUT_STATUS_LEN) : 0;
	}

private:
	explicit MavlinkStreamActuatorOutputStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _act_output_sub{ORB_ID(actuator_outputs)};

	bool send() override
	{
		actuator_outputs_s act;

		// Without a new record nothing is sent, so the same outputs do not go out twice.
		if (!_act_output_sub.update(&act)) {
			return false;
		}

		// Zeroed first, so the actuators beyond the record's count go out as 0.
		mavlink_actuator_output_status_t msg{};
		msg.time_usec = act.timestamp;
		msg.active = act.noutputs;
		// The message has room for 16 values: a count of 8 copies 8, a larger count than 16 stops
		// at 16.
		const uint32_t n = act.noutputs < 16 ? act.noutputs : 16;

		for (uint32_t i = 0; i < n; i++) {
			msg.actuator[i] = act.output[i];
		}

		mavlink_msg_actuator_output_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
