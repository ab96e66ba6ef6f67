/*
 * SERVO_OUTPUT_RAW of output group N (actuator_outputs instance N) on a new record: the 16 output
 * values and the port number N.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/actuator_outputs.h>

// Publishes one group of outputs per instantiation. Both groups use the same message id and differ
// in stream name, topic instance and port, so each can be handled as a stream of its own. Each new
// record gives one message.
template<int N>
class MavlinkStreamServoOutputRaw : public MavlinkStream
{
public:
	static_assert(N == 0 || N == 1, "two output groups");

	MAVLINK_STREAM_IDENTITY(MavlinkStreamServoOutputRaw<N>, N == 0 ? "SERVO_OUTPUT_RAW_0" : "SERVO_OUTPUT_RAW_1",
				MAVLINK_MSG_ID_SERVO_OUTPUT_RAW)

	unsigned get_size() override
	{
		return _act_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_SERVO_OUTPUT_RAW_LEN) : 0;
	}

private:
	explicit MavlinkStreamServoOutputRaw(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _act_sub{ORB_ID(actuator_outputs), N};

	bool send() override
	{
		actuator_outputs_s act;

		if (!_act_sub.update(&act)) {
			return false;
		}

		uint16_t raw[16];

		for (int i = 0; i < 16; i++) {
			// The cast drops the fraction instead of rounding: 1499.75 becomes 1499.
			raw[i] = static_cast<uint16_t>(act.output[i]);
		}

		mavlink_servo_output_raw_t msg{};
		// This message has only 32 bits for microseconds, so the time wraps after about 71.6
		// minutes.
		msg.time_usec = static_cast<uint32_t>(act.timestamp);
		// Since the message id is shared, the port is what lets a receiver tell the two groups
		// apart.
		msg.port = N;
		msg.servo1_raw = raw[0];
		msg.servo2_raw = raw[1];
		msg.servo3_raw = raw[2];
		msg.servo4_raw = raw[3];
		msg.servo5_raw = raw[4];
		msg.servo6_raw = raw[5];
		msg.servo7_raw = raw[6];
		msg.servo8_raw = raw[7];
		msg.servo9_raw = raw[8];
		msg.servo10_raw = raw[9];
		msg.servo11_raw = raw[10];
		msg.servo12_raw = raw[11];
		msg.servo13_raw = raw[12];
		msg.servo14_raw = raw[13];
		msg.servo15_raw = raw[14];
		msg.servo16_raw = raw[15];
		mavlink_msg_servo_output_raw_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
