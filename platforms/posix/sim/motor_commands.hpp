/*
 * What the ESCs and servos make of the board's output pins: one command per motor and per servo of
 * the vehicle, read from the output timer models (never from the firmware's own state).
 *
 * The vehicle's wiring (host_airframes.hpp) says which output pin feeds which motor's ESC and which
 * servo. An ESC knows only its own calibration, never the firmware's output limits: a PWM or
 * OneShot pulse at or below kEscOff_us (1000 us) holds the motor still, from there to kEscFull_us
 * (2000 us) the command runs from 0 to 1, and beyond it stays 1. So the firmware's disarmed pulse
 * (1000 us by default) stops a motor whatever the firmware's armed minimum, and an armed minimum
 * above 1000 us spins it at idle. A DShot value of 0 to 47 (stop and the ESC commands) stops it,
 * 48 to 2047 runs it from 0 to 1. A motor without a pin, or whose pin is not driven, is stopped.
 *
 * A servo knows only its own travel: its PWM pulse gives the command -1..1, from its minimum to
 * its centre and on to its maximum (linearly from the minimum to the maximum for a servo without
 * a centre), clipped there. A servo without a pulse (no pin, a pin not driven, or not PWM) stays
 * centred.
 *
 * The same rules serve a simulator outside the firmware (the hardware-in-the-loop program), whose
 * pulses come from the firmware's reported outputs instead of the pins.
 */
#pragma once

namespace vyr
{
namespace sim
{

/* What one output pin feeds: a motor's ESC, a servo, or nothing. */
struct OutputChannel {
	int motor;        // 0-based motor, or -1
	int servo;        // 0-based servo, or -1
	float min_us;     // the servo's travel (the ESC has its own calibration)
	float max_us;
	float center_us;  // 0: none
};

/* The ESCs' own calibration: off at or below kEscOff_us, full at kEscFull_us. */
constexpr float kEscOff_us = 1000.f;
constexpr float kEscFull_us = 2000.f;

/* The motor command an ESC makes of a PWM pulse: kMotorOff at or below kEscOff_us (or no
 * number), 0..1 up to kEscFull_us, 1 above it. */
float esc_command(float pulse_us);

/* The servo command of a PWM pulse on a channel: -1..1 (see above). */
float servo_command(const OutputChannel &channel, float pulse_us);

class MotorCommands
{
public:
	static constexpr int kMaxChannels = 12;

	/* The vehicle's wiring: what output pins 0..count-1 feed (the pins beyond the board's feed
	 * nothing). */
	void set_wiring(const OutputChannel *channels, int count);

	/* One command per motor (kMotorOff of vehicle_dynamics.hpp when stopped) for motors
	 * 0..count-1. */
	void commands(float *out, int count) const;

	/* One command per servo (-1..1, 0 without a pulse) for servos 0..count-1. */
	void servo_commands(float *out, int count) const;

	/* Output pin (0-based) of motor i, or -1. */
	int channel_of(int motor) const;

private:
	OutputChannel _channels[kMaxChannels] {};
	int _channel_count{0};
};

} // namespace sim
} // namespace vyr
