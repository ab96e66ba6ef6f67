/*
 * hostsim outputs: what the board's 12 timer outputs put on their pins, read from the output
 * timer models (not from the firmware's own state), one line per output channel 1..12:
 *
 *   ch<n>: <mode> <rate> <on|off> <value>
 *
 * mode pwm, oneshot, dshot or none; rate: the PWM rate in Hz (0 for oneshot), the DShot bit rate
 * in bit/s; on/off: the timer output is enabled; value: the compare value (pulse microseconds for
 * pwm; oneshot counts at 8 MHz, so its pulse is an eighth of it) or the 11-bit value of the
 * channel's last DShot frame.
 */
#pragma once

namespace vyr
{
namespace sim
{

/* Prints the lines with vyr_printf; 0. */
int print_outputs();

/* What output channel `index` (0..output_pin_count()-1) puts on its pin, as on one line. */
struct OutputPin {
	const char *mode;   // "pwm", "oneshot", "dshot" or "none"
	long rate;
	bool on;
	long value;
};
OutputPin output_pin(unsigned index);
unsigned output_pin_count();

} // namespace sim
} // namespace vyr
