/*
 * The GHST receiver driver (GhstRc.hpp).
 */
#define MODULE_NAME "ghst_rc"

#include "GhstRc.hpp"

#include <drivers/rc/common/SingleProtocolRc_impl.hpp>
#include <lib/rc/ghst.h>
#include <vEDO/topics/parameter_update.h>

extern "C" int ghst_rc_main(int argc, char *argv[]);

template class SingleProtocolRc<GhstRc>;

GhstRc::GhstRc(const char *device) :
	SingleProtocolRc(device, MODULE_NAME": cycle time", MODULE_NAME": publish interval"),
	ModuleParams(nullptr)
{
}

GhstRc::~GhstRc()
{
	delete _ghst_telemetry;
}

void GhstRc::update_inputs()
{
	if (_parameter_update_sub.updated()) {
		parameter_update_s update;
		_parameter_update_sub.copy(&update);
		updateParams();
	}
}

int GhstRc::configure_port(int fd)
{
	// A plain line: an SBUS driver before this one may have left the port inverted.
	vyr_ioctl(fd, TIOCSINVERT, 0);
	return ghst_config(fd);
}

void GhstRc::port_closed()
{
	// The telemetry writes to the descriptor it was given: it goes with the port, and the first
	// frame decoded on the reopened port starts it again.
	delete _ghst_telemetry;
	_ghst_telemetry = nullptr;
}

bool GhstRc::decode(hrt_abstime now, const uint8_t *bytes, unsigned n, input_rc_s &rc)
{
	uint16_t values[input_rc_s::RC_INPUT_MAX_CHANNELS];
	uint16_t count = 0;
	ghstLinkStatistics_t link{};

	if (!ghst_parse(now, bytes, n, values, &link, &count, input_rc_s::RC_INPUT_MAX_CHANNELS)) {
		return false;
	}

	const unsigned valid = rc_single::count_valid(values, count);
	memcpy(rc.values, values, count * sizeof(values[0]));
	rc.channel_count = static_cast<uint8_t>(valid);
	rc.rssi = valid == 0 ? 0 : link.rssi_pct;
	rc.rssi_dbm = link.rssi_dbm;
	rc.link_quality = link.link_quality;

	if (!locked() && _ghst_telemetry == nullptr && _param_rc_ghst_tel_en.get()) {
		_ghst_telemetry = new (std::nothrow) GHSTTelemetry(_rcs_fd);
	}

	if (_ghst_telemetry != nullptr) {
		_ghst_telemetry->update(now);
	}

	return true;
}

int ghst_rc_main(int argc, char *argv[])
{
	return GhstRc::main(argc, argv);
}
