/*
 * The pilot's transmitter in the host world: sixteen channels as pulse widths (microseconds),
 * switched on, off, or out of the receiver's reach (failsafe). Any thread; the state is copied out
 * whole under a lock.
 */
#pragma once

#include <mutex>
#include <stdint.h>

namespace vyr
{
namespace sim
{

enum class TransmitterMode : uint8_t {
	off,       // the receiver sends nothing
	on,        // the receiver sends the channels
	failsafe,  // the receiver lost the transmitter: it goes on sending, flagged failsafe
};

struct TransmitterState {
	static constexpr int kChannels = 16;
	static constexpr uint16_t kCentreUs = 1500;

	TransmitterMode mode{TransmitterMode::off};
	uint16_t channels_us[kChannels] {kCentreUs, kCentreUs, kCentreUs, kCentreUs, kCentreUs, kCentreUs, kCentreUs,
					  kCentreUs, kCentreUs, kCentreUs, kCentreUs, kCentreUs, kCentreUs, kCentreUs,
					  kCentreUs, kCentreUs};
	int channels_given{0};
};

class Transmitter
{
public:
	/* On, with channels 1..count as given (count at most 16) and the others centred. */
	void set_channels(const uint16_t *us, int count);
	void set_off();
	/* The receiver loses it: the last channels stay, flagged failsafe. */
	void set_failsafe();
	/* Off, every channel centred. */
	void reset();

	TransmitterState state() const;

private:
	mutable std::mutex _lock;
	TransmitterState _state{};
};

/* The host world's transmitter. */
Transmitter &transmitter();

const char *transmitter_mode_name(TransmitterMode mode);

} // namespace sim
} // namespace vyr
