/*
 * dsm_rc: a DSM receiver (10- or 11-bit format, told from the stream) on one serial port
 * (115200 baud, 8N1).
 *
 * Every 4 ms reads up to 24 bytes, decodes them and publishes each decoded frame set on input_rc
 * (input_source DSM) with the receiver's signal strength and the decoder's frame-drop count.
 * While armed (vehicle_status) silence never ends the lock. Receiver pairing (vehicle_command
 * 500) is not offered: it is refused on vehicle_command_ack to the command's source. Port life
 * cycle and lock: SingleProtocolRc.
 */
#pragma once

#include <drivers/rc/common/SingleProtocolRc.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vehicle_status.h>

class DsmRc : public SingleProtocolRc<DsmRc>
{
public:
	static constexpr const char *kName = "dsm_rc";
	static constexpr unsigned kReadSize = 24;
	static constexpr RcDecoderFamily kFamily = RC_DECODER_DSM;
	static constexpr uint8_t kInputSource = input_rc_s::RC_INPUT_SOURCE_VYRFMU_DSM;

	explicit DsmRc(const char *device);

	void update_inputs();
	int configure_port(int fd);
	bool decode(hrt_abstime now, const uint8_t *bytes, unsigned n, input_rc_s &rc);
	bool may_unlock() const { return !_armed; }

private:
	vEDO::Subscription _vehicle_cmd_sub{ORB_ID(vehicle_command)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_command_ack_s> _vehicle_command_ack_pub{ORB_ID(vehicle_command_ack)};
	bool _armed{false};
};
