/*
 * An SBUS receiver bound to the pilot's transmitter, at the far end of a serial port of the host.
 *
 * While the transmitter is on (or in failsafe) it sends one 25-byte frame every 10 ms of the
 * platform clock: start byte 0x0F, the sixteen channels as 11-bit values packed least significant
 * bit first, the flag byte (bit 3 failsafe) and an end byte 0x00. It is wired as SBUS receivers
 * are (100000 baud, inverted line), so only a port set up for SBUS reads it right. While the
 * transmitter is off it writes nothing, and a test may drive the port itself.
 *
 * The frames enter the port as a device on the wire sends them, at the frame times of the
 * platform clock: the model is connected to the port inside the process (vyr/serial.h) and a
 * model pump (vyr/model_pump.h) sends each frame, fired by the lockstep clock's advances, or on
 * the host's clock by the pump's thread.
 */
#pragma once

#include "../transmitter.hpp"

#include <vyr/model_pump.h>

#include <atomic>
#include <stdint.h>

namespace vyr
{
namespace sim
{

class SbusReceiverModel
{
public:
	static constexpr int kFrameSize = 25;
	static constexpr uint32_t kBaud = 100000;
	static constexpr uint64_t kFramePeriodUs = 10000;
	/* The pulse widths an SBUS frame can carry. */
	static constexpr uint16_t kMinUs = 874;
	static constexpr uint16_t kMaxUs = 2153;
	static constexpr uint8_t kFlagFailsafe = 0x08;

	/* The 11-bit value that decoders turn back into exactly us (kMinUs..kMaxUs):
	 * trunc(raw x 0.625 + 0.5) + 874 = us. */
	static uint16_t raw_of_us(uint16_t us);

	/* The frame of sixteen channels (microseconds) with the failsafe flag as asked. */
	static void frame(const uint16_t channels_us[TransmitterState::kChannels], bool failsafe, uint8_t out[kFrameSize]);

	explicit SbusReceiverModel(const Transmitter &transmitter);
	~SbusReceiverModel();

	SbusReceiverModel(const SbusReceiverModel &) = delete;
	SbusReceiverModel &operator=(const SbusReceiverModel &) = delete;

	/*
	 * Plugs the receiver into the port (e.g. "/dev/ttyS3"): wires it (100000 baud, inverted) and
	 * sends from now on while the transmitter is on. Plugging it in again (the same or another
	 * port) re-wires and reopens it. 0, or the port's error (-ENOENT: no such port).
	 */
	int start(const char *port);

	/* Unplugs it: no more frames. */
	void stop();

	/* Frames written to the port, and periods the model has looked at the transmitter. */
	uint32_t frames_sent() const { return _frames_sent.load(); }
	uint32_t periods() const { return _periods.load(); }

private:
	static uint64_t next_event(void *ctx);
	static void fire(void *ctx, uint64_t now_us);
	static void heard(void *ctx, const uint8_t *data, size_t len) {}

	const Transmitter &_transmitter;
	ModelPump _pump;
	char _port[32] {};
	bool _plugged{false};
	std::atomic<uint64_t> _next_us{UINT64_MAX};
	std::atomic<uint32_t> _frames_sent{0};
	std::atomic<uint32_t> _periods{0};
};

/* The host board's receiver on its RC port, bound to the world's transmitter; plugged in by the
 * first start(). */
SbusReceiverModel &rc_receiver();

/* The host board's RC port. */
extern const char board_rc_port[];

} // namespace sim
} // namespace vyr
