/*
 * The SBUS receiver model (sbus_receiver_model.hpp).
 */
#include "sbus_receiver_model.hpp"

#include <vyr/clock.h>
#include <vyr/serial.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace sim
{

const char board_rc_port[] = "/dev/ttyS3";

uint16_t SbusReceiverModel::raw_of_us(uint16_t us)
{
	// The smallest raw with raw x 0.625 + 0.5 >= us - 874, i.e. raw >= 1.6 (us - 874) - 0.8, in
	// tenths so that it stays exact.
	const int d = (us < kMinUs ? kMinUs : (us > kMaxUs ? kMaxUs : us)) - kMinUs;
	const int tenths = 16 * d - 8;
	return static_cast<uint16_t>(tenths <= 0 ? 0 : (tenths + 9) / 10);
}

void SbusReceiverModel::frame(const uint16_t channels_us[TransmitterState::kChannels], bool failsafe,
			      uint8_t out[kFrameSize])
{
	memset(out, 0, kFrameSize);
	out[0] = 0x0F;
	unsigned bit = 0;

	for (int ch = 0; ch < TransmitterState::kChannels; ch++) {
		const uint16_t raw = raw_of_us(channels_us[ch]);

		for (int b = 0; b < 11; b++, bit++) {
			if (raw & (1u << b)) {
				out[1 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
			}
		}
	}

	out[23] = failsafe ? kFlagFailsafe : 0;
	out[24] = 0x00;
}

SbusReceiverModel::SbusReceiverModel(const Transmitter &transmitter) :
	_transmitter(transmitter), _pump(ModelPump::Client{next_event, fire, this, "sbus_receiver"})
{
}

SbusReceiverModel::~SbusReceiverModel()
{
	stop();
}

int SbusReceiverModel::start(const char *port)
{
	if (port == nullptr || strlen(port) >= sizeof(_port)) {
		return -EINVAL;
	}

	int ret = vyr_serial_port_set_wiring(port, VYR_SERIAL_WIRING_INVERTED, kBaud);

	if (ret != 0) {
		return ret;
	}

	if (_plugged && strcmp(port, _port) == 0) {
		return 0;
	}

	stop();
	const vyr_serial_device device{this, heard};
	ret = vyr_serial_port_connect_device(port, &device);

	if (ret != 0) {
		return ret;
	}

	snprintf(_port, sizeof(_port), "%s", port);
	_plugged = true;
	// The first period counts from now.
	_next_us = vyr_clock_us() + kFramePeriodUs;
	_pump.start();
	return 0;
}

void SbusReceiverModel::stop()
{
	if (!_plugged) {
		return;
	}

	vyr_serial_port_connect_device(_port, nullptr);
	_next_us = UINT64_MAX;
	_pump.stop();
	// A fire of the test clock's advance may still be on its way out: every fire holds the
	// clock's advance lock, which this takes and lets go of.
	vyr_clock_fire_on_real([](void *, uint64_t) {}, nullptr);
	_plugged = false;
}

uint64_t SbusReceiverModel::next_event(void *ctx)
{
	return static_cast<const SbusReceiverModel *>(ctx)->_next_us.load();
}

void SbusReceiverModel::fire(void *ctx, uint64_t now_us)
{
	SbusReceiverModel &m = *static_cast<SbusReceiverModel *>(ctx);
	uint64_t next_us = m._next_us.load();

	if (next_us > now_us) {
		return;
	}

	const TransmitterState tx = m._transmitter.state();

	if (tx.mode != TransmitterMode::off) {
		uint8_t bytes[kFrameSize];
		frame(tx.channels_us, tx.mode == TransmitterMode::failsafe, bytes);

		// What the port cannot take is lost, as on the wire.
		if (vyr_serial_port_device_send(m._port, bytes, sizeof(bytes)) == static_cast<int>(sizeof(bytes))) {
			m._frames_sent.fetch_add(1);
		}
	}

	m._periods.fetch_add(1);

	// Behind by more than a period (a stalled host): go on from now rather than in a burst.
	next_us += kFramePeriodUs;

	if (next_us <= now_us) {
		next_us = now_us + kFramePeriodUs;
	}

	m._next_us = next_us;
}

SbusReceiverModel &rc_receiver()
{
	static SbusReceiverModel *instance = new SbusReceiverModel(transmitter()); // lives as long as the process
	return *instance;
}

} // namespace sim
} // namespace vyr
