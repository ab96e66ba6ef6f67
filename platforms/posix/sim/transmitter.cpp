/*
 * The pilot's transmitter (transmitter.hpp).
 */
#include "transmitter.hpp"

namespace vyr
{
namespace sim
{

// Writers and state() take the same lock, so a reader on another thread gets a mode and channels
// that belong together, never a half-written set.
void Transmitter::set_channels(const uint16_t *us, int count)
{
	std::lock_guard<std::mutex> guard(_lock);
	// Starts from the defaults so that channels past count don't keep earlier values: with count
	// 4, channels 5 to 16 read 1500.
	_state = TransmitterState{};
	// A negative count becomes 0, and then us is not read.
	count = count < 0 ? 0 : (count > TransmitterState::kChannels ? TransmitterState::kChannels : count);

	for (int i = 0; i < count; i++) {
		_state.channels_us[i] = us[i];
	}

	_state.channels_given = count;
	_state.mode = TransmitterMode::on;
}

void Transmitter::set_off()
{
	std::lock_guard<std::mutex> guard(_lock);
	// The channels stay, so a later set_failsafe() still carries them.
	_state.mode = TransmitterMode::off;
}

void Transmitter::set_failsafe()
{
	std::lock_guard<std::mutex> guard(_lock);
	_state.mode = TransmitterMode::failsafe;
}

void Transmitter::reset()
{
	std::lock_guard<std::mutex> guard(_lock);
	_state = TransmitterState{};
}

TransmitterState Transmitter::state() const
{
	std::lock_guard<std::mutex> guard(_lock);
	return _state;
}

Transmitter &transmitter()
{
	// Never deleted, so threads still running at exit can go on using it.
	static Transmitter *instance = new Transmitter(); // lives as long as the process
	return *instance;
}

const char *transmitter_mode_name(TransmitterMode mode)
{
	switch (mode) {
	case TransmitterMode::on: return "on";

	case TransmitterMode::failsafe: return "failsafe";

	case TransmitterMode::off: break;
	}

	// Also answers for a value outside the enumerators.
	return "off";
}

} // namespace sim
} // namespace vyr
