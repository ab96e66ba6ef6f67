/*
 * The DSM receiver driver (DsmRc.hpp).
 */
#define MODULE_NAME "dsm_rc"

#include "DsmRc.hpp"

#include <drivers/rc/common/SingleProtocolRc_impl.hpp>
#include <lib/rc/dsm.h>
#include <vEDO/topics/vehicle_status.h>

// Supplies the DSM parts of the shared single-protocol driver: port setup, decoding, and the
// inputs that decide whether the lock may end. DsmRc passes itself as the template argument of its
// base class, which holds the rest of the driver.
extern "C" int dsm_rc_main(int argc, char *argv[]);

template class SingleProtocolRc<DsmRc>;

DsmRc::DsmRc(const char *device) :
	SingleProtocolRc(device, MODULE_NAME": cycle time", MODULE_NAME": publish interval")
{
}

void DsmRc::update_inputs()
{
	vehicle_status_s status;

	// _armed keeps its last value while no new status arrives; may_unlock() reads it.
	if (_vehicle_status_sub.update(&status)) {
		_armed = status.arming_state == vehicle_status_s::ARMING_STATE_ARMED;
	}

	vehicle_command_s command;

	// Takes every waiting command, so a pairing request queued behind others is still answered.
	while (_vehicle_cmd_sub.update(&command)) {
		if (command.command == vehicle_command_s::VEHICLE_CMD_START_RX_PAIR) {
			rc_single::refuse_pairing(_vehicle_command_ack_pub, command);
		}
	}
}

int DsmRc::configure_port(int fd)
{
	// A plain line: an SBUS driver before this one may have left the port inverted.
	vyr_ioctl(fd, TIOCSINVERT, 0);
	return dsm_config(fd);
}

bool DsmRc::decode(hrt_abstime now, const uint8_t *bytes, unsigned n, input_rc_s &rc)
{
	uint16_t values[input_rc_s::RC_INPUT_MAX_CHANNELS];
	uint16_t count = 0;
	bool dsm_11_bit = false;
	unsigned frame_drops = 0;
	int8_t rssi = 0;

	if (!dsm_parse(now, bytes, n, values, &count, &dsm_11_bit, &frame_drops, &rssi, input_rc_s::RC_INPUT_MAX_CHANNELS)) {
		return false;
	}

	const unsigned valid = rc_single::count_valid(values, count);
	memcpy(rc.values, values, count * sizeof(values[0]));
	rc.channel_count = static_cast<uint8_t>(valid);
	// Without a valid channel the decoder's signal strength is replaced by 0.
	rc.rssi = valid == 0 ? 0 : rssi;
	rc.rc_lost_frame_count = static_cast<uint16_t>(frame_drops);
	// The decoder delivers neither value, so both are marked as unknown.
	rc.link_quality = -1;
	rc.rssi_dbm = NAN;
	return true;
}

int dsm_rc_main(int argc, char *argv[])
{
	return DsmRc::main(argc, argv);
}
