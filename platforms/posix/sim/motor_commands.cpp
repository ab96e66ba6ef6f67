/*
 * Motor commands from the output pins (see motor_commands.hpp).
 */
#include "motor_commands.hpp"

#include "hostsim_outputs.hpp"
#include "vehicle_dynamics.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{
constexpr long kDshotFirstThrottle = 48;
constexpr long kDshotMax = 2047;
} // namespace

float esc_command(float pulse_us)
{
	// Written as a negated comparison so that NaN, which fails every comparison, also ends here
	// instead of reaching the division.
	if (!(pulse_us > kEscOff_us)) {
		return VehicleDynamics::kMotorOff;
	}

	const float u = (pulse_us - kEscOff_us) / (kEscFull_us - kEscOff_us);
	return u > 1.f ? 1.f : u;
}

float servo_command(const OutputChannel &channel, float pulse_us)
{
	const float min = channel.min_us;
	const float max = channel.max_us;

	// Rejects an empty, reversed or NaN travel before it becomes a divisor below; such a servo
	// stays centred.
	if (!(max > min) || isnan(pulse_us)) {
		return 0.f;
	}

	float u = 0.f;

	// A centre on or outside the ends counts as none, since one side would then have no width to
	// divide by. With a travel of 1000, 1400, 2000, a pulse of 1200 gives -200/400 = -0.5 and 1700
	// gives 300/600 = 0.5.
	if (channel.center_us > 0.f && channel.center_us > min && channel.center_us < max) {
		const float center = channel.center_us;
		u = pulse_us < center ? (pulse_us - center) / (center - min) : (pulse_us - center) / (max - center);

	} else {
		u = 2.f * (pulse_us - min) / (max - min) - 1.f;
	}

	return u > 1.f ? 1.f : (u < -1.f ? -1.f : u);
}

void MotorCommands::set_wiring(const OutputChannel *channels, int count)
{
	// The count is held within both the board's pins and _channels, so the loops here index the
	// array and ask for pins without further checks.
	const unsigned pins = output_pin_count();
	const int board = static_cast<int>(pins < kMaxChannels ? pins : kMaxChannels);
	_channel_count = count < 0 ? 0 : (count < board ? count : board);

	for (int c = 0; c < _channel_count; c++) {
		_channels[c] = channels[c];
	}
}

int MotorCommands::channel_of(int motor) const
{
	for (int c = 0; c < _channel_count; c++) {
		if (_channels[c].motor == motor) {
			return c;
		}
	}

	return -1;
}

void MotorCommands::commands(float *out, int count) const
{
	// Every motor starts as off, so each skipped channel below leaves its motor stopped.
	for (int i = 0; i < count; i++) {
		out[i] = VehicleDynamics::kMotorOff;
	}

	for (int c = 0; c < _channel_count; c++) {
		const OutputChannel &ch = _channels[c];

		if (ch.motor < 0 || ch.motor >= count) {
			continue;
		}

		const OutputPin pin = output_pin(static_cast<unsigned>(c));

		if (!pin.on) {
			continue;
		}

		if (strcmp(pin.mode, "dshot") == 0) {
			// Lower values write nothing. 48 gives 0 and 1048 gives 1000/1999, about 0.5; unlike
			// esc_command, nothing clips the result here.
			if (pin.value >= kDshotFirstThrottle) {
				out[ch.motor] = static_cast<float>(pin.value - kDshotFirstThrottle)
						/ static_cast<float>(kDshotMax - kDshotFirstThrottle);
			}

		} else if (strcmp(pin.mode, "pwm") == 0 || strcmp(pin.mode, "oneshot") == 0) {
			// OneShot counts eighths of a microsecond, so its compare value reads as the nominal
			// pulse of the 1000..2000 range.
			out[ch.motor] = esc_command(static_cast<float>(pin.value));
		}
	}
}

void MotorCommands::servo_commands(float *out, int count) const
{
	for (int i = 0; i < count; i++) {
		out[i] = 0.f;
	}

	for (int c = 0; c < _channel_count; c++) {
		const OutputChannel &ch = _channels[c];

		if (ch.servo < 0 || ch.servo >= count) {
			continue;
		}

		const OutputPin pin = output_pin(static_cast<unsigned>(c));

		// DShot and OneShot pins are passed over, which leaves the 0 written above.
		if (pin.on && strcmp(pin.mode, "pwm") == 0) {
			out[ch.servo] = servo_command(ch, static_cast<float>(pin.value));
		}
	}
}

} // namespace sim
} // namespace vyr
