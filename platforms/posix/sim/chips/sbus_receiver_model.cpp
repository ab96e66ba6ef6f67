/*
 * The SBUS receiver model (sbus_receiver_model.hpp).
 */
#include "sbus_receiver_model.hpp"

#include <vyr/tasks.h>
#include <vyr/clock.h>
#include <vyr/serial.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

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

SbusReceiverModel::SbusReceiverModel(const Transmitter &transmitter) : _transmitter(transmitter)
{
	vyr_sem_init(&_wake, 0);
}

SbusReceiverModel::~SbusReceiverModel()
{
	stop();
	vyr_sem_destroy(&_wake);
}

int SbusReceiverModel::start(const char *port)
{
	char peer[128];
	int ret = vyr_serial_port_peer(port, peer, sizeof(peer));

	if (ret == 0) {
		ret = vyr_serial_port_set_wiring(port, VYR_SERIAL_WIRING_INVERTED, kBaud);
	}

	if (ret != 0) {
		return ret;
	}

	const int fd = open(peer, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);

	if (fd < 0) {
		return -errno;
	}

	const int old = _fd.exchange(fd);

	if (old >= 0) {
		close(old);
	}

	if (!_thread.joinable()) {
		_stop = false;
		// The first period counts from now, not from when the thread gets going.
		const uint64_t first_us = vyr_clock_us() + kFramePeriodUs;
		_thread = std::thread([this, first_us] { run(first_us); });
	}

	return 0;
}

void SbusReceiverModel::stop()
{
	if (_thread.joinable()) {
		_stop = true;
		vyr_sem_post(&_wake);
		_thread.join();

		// A post the thread did not take must not end the next run's first wait.
		while (vyr_sem_trywait(&_wake) == 0) {}
	}

	const int fd = _fd.exchange(-1);

	if (fd >= 0) {
		close(fd);
	}
}

void SbusReceiverModel::run(uint64_t next_us)
{
	// The receiver's own pace holds whatever the host's other work.
	vyr_host_thread_realtime();

	while (!_stop.load()) {
		// The receiver's own pace on the platform clock; a stop wakes it early.
		if (vyr_sem_wait_until(&_wake, next_us) != -ETIMEDOUT) {
			continue;
		}

		const TransmitterState tx = _transmitter.state();

		if (tx.mode != TransmitterMode::off) {
			uint8_t bytes[kFrameSize];
			frame(tx.channels_us, tx.mode == TransmitterMode::failsafe, bytes);

			// A full line (nobody reading) loses the frame, as on the wire.
			if (write(_fd.load(), bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes))) {
				_frames_sent.fetch_add(1);
			}
		}

		_periods.fetch_add(1);

		// Behind by more than a period (a stalled host): go on from now rather than in a burst.
		next_us += kFramePeriodUs;
		const uint64_t now_us = vyr_clock_us();

		if (next_us <= now_us) {
			next_us = now_us + kFramePeriodUs;
		}
	}
}

SbusReceiverModel &rc_receiver()
{
	static SbusReceiverModel *instance = new SbusReceiverModel(transmitter()); // lives as long as the process
	return *instance;
}

} // namespace sim
} // namespace vyr
