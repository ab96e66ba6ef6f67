/*
 * The SBUS receiver driver (SbusRc.hpp).
 */
#define MODULE_NAME "sbus_rc"

#include "SbusRc.hpp"

#include <drivers/rc/common/SingleProtocolRc_impl.hpp>
#include <lib/rc/sbus.h>
#include <vEDO/topics/parameter_update.h>
#include <vyr/serial.h>

// Gives the shared single-protocol receiver driver its SBUS-specific parts. The port is set to
// SBUS framing with inversion, decode turns the bytes read into the fields of an input_rc record,
// and update_inputs refreshes the RSSI parameters that decode reads. The port's life cycle and the
// lock belong to SingleProtocolRc.
extern "C" int sbus_rc_main(int argc, char *argv[]);

template class SingleProtocolRc<SbusRc>;

SbusRc::SbusRc(const char *device) :
	SingleProtocolRc(device, MODULE_NAME": cycle time", MODULE_NAME": publish interval"),
	ModuleParams(nullptr)
{
}

void SbusRc::update_inputs()
{
	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}
}

int SbusRc::configure_port(int fd)
{
	const int ret = sbus_config(fd, false);
	// SBUS idles at the opposite level to an ordinary UART, hence the inversion. The value
	// returned is that of sbus_config alone.
	vyr_ioctl(fd, TIOCSINVERT, SER_INVERT_ENABLED_RX | SER_INVERT_ENABLED_TX);
	return ret;
}

bool SbusRc::decode(hrt_abstime now, const uint8_t *bytes, unsigned n, input_rc_s &rc)
{
	uint16_t values[input_rc_s::RC_INPUT_MAX_CHANNELS];
	uint16_t count = 0;
	bool failsafe = false;
	bool frame_drop = false;
	unsigned frame_drops = 0;

	if (!sbus_parse(now, bytes, n, values, &count, &failsafe, &frame_drop, &frame_drops,
			input_rc_s::RC_INPUT_MAX_CHANNELS)) {
		return false;
	}

	// channel_count gets this number, which can be lower than the count of values copied below.
	const unsigned valid = rc_single::count_valid(values, count);
	memcpy(rc.values, values, count * sizeof(values[0]));
	rc.channel_count = static_cast<uint8_t>(valid);
	rc.rc_failsafe = failsafe;
	rc.rc_lost_frame_count = static_cast<uint16_t>(frame_drops);
	rc.link_quality = -1;
	rc.rssi_dbm = NAN;
	// Without a valid channel the strength is 0; otherwise -1 is the fallback handed to the
	// helper.
	rc.rssi = valid == 0 ? 0 : rc_single::rssi_from_channel(values, valid, _param_rc_rssi_pwm_chan.get(),
			_param_rc_rssi_pwm_min.get(), _param_rc_rssi_pwm_max.get(), -1);
	return true;
}

int sbus_rc_main(int argc, char *argv[])
{
	return SbusRc::main(argc, argv);
}
