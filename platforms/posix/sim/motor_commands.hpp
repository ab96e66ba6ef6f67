/*
 * What the ESCs and servos make of the board's output pins: one command per motor and per servo of
 * the airframe, read from the output timer models (never from the firmware's own state).
 *
 * Motor i (0-based) is the output channel whose function parameter (PWM_MAIN_FUNCn) is Motor i+1.
 * Its ESC knows only its own calibration, never the firmware's output limits: a PWM or OneShot
 * pulse at or below kEscOff_us (1000 us) holds the motor still, from there to kEscFull_us
 * (2000 us) the command runs from 0 to 1, and beyond it stays 1. So the firmware's disarmed
 * pulse (PWM_MAIN_DISn, 1000 us by default) stops a motor whatever its PWM_MAIN_MINn, and an armed
 * minimum above 1000 us spins it at idle. A DShot value of 0 to 47 (stop and the ESC commands)
 * stops it, 48 to 2047 runs it from 0 to 1. A motor without a channel, or whose channel does not
 * drive its pin, is stopped.
 *
 * Servo i (0-based) is the channel whose function is Servo i+1; it moves surface i of the airframe
 * (CA_SV_CSi). Its PWM pulse gives the command -1..1: from the minimum to the centre and on to the
 * maximum when the channel has a centre (PWM_MAIN_CENTn from 800 to 2200 us), else linearly from
 * the minimum to the maximum, clipped there, the other way round when the channel's bit in
 * PWM_MAIN_REV is set (the servo is mounted as the output's reversal says). A servo without a
 * pulse (no channel, a channel not driving its pin, or not PWM) stays centred.
 *
 * The channel table (functions, and the servos' limits) is parameters: refresh() reads it (at
 * most a few times a second: parameter reads take the parameter lock), commands() reads only the
 * timer models.
 *
 * The same rules serve a simulator outside the firmware (the hardware-in-the-loop program): it
 * learns the parameters over its link and hands them in as a ParamValues, and its pulses come from
 * the firmware's reported outputs instead of the pins.
 */
#pragma once

namespace vyr
{
namespace sim
{

struct Airframe;

/* Parameter values by name, from wherever they are kept. */
class ParamValues
{
public:
	virtual ~ParamValues() = default;
	/* True with *value set when the parameter is known (an integer parameter as its number). */
	virtual bool value(const char *name, float *value) const = 0;
};

/* The firmware's own parameter store. */
const ParamValues &param_store_values();

/* One output channel as the ESC or the servo behind it sees it. */
struct OutputChannel {
	int motor;        // 0-based motor, or -1
	int servo;        // 0-based servo, or -1
	float min_us;     // the servo's travel (the ESC has its own calibration)
	float max_us;
	float center_us;  // 0: none
	bool reversed;
};

/* The ESCs' own calibration: off at or below kEscOff_us, full at kEscFull_us. */
constexpr float kEscOff_us = 1000.f;
constexpr float kEscFull_us = 2000.f;

/* Channel c (0-based) from its function, limits, centre and reversal (PWM_MAIN_FUNCn,
 * PWM_MAIN_MINn, PWM_MAIN_MAXn, PWM_MAIN_CENTn, PWM_MAIN_REV). */
OutputChannel read_output_channel(const ParamValues &params, int c);

/* The motor command an ESC makes of a PWM pulse: kMotorOff at or below kEscOff_us (or no
 * number), 0..1 up to kEscFull_us, 1 above it. */
float esc_command(float pulse_us);

/* The servo command of a PWM pulse on a channel: -1..1 (see above). */
float servo_command(const OutputChannel &channel, float pulse_us);

class MotorCommands
{
public:
	static constexpr int kMaxChannels = 12;

	/* Reads the channel functions and limits. */
	void refresh();

	/* One command per motor (kMotorOff of vehicle_dynamics.hpp when stopped) for motors
	 * 0..count-1. */
	void commands(float *out, int count) const;

	/* One command per servo (-1..1, 0 without a pulse) for servos 0..count-1. */
	void servo_commands(float *out, int count) const;

	/* Output channel (0-based) of motor i, or -1. */
	int channel_of(int motor) const;

private:
	OutputChannel _channels[kMaxChannels] {};
	int _channel_count{0};
};

/* The airframe's body (from CA_AIRFRAME, host_airframes.hpp), rotors, surfaces and hover command
 * (CA_ROTOR*, CA_SV_CS_COUNT and CA_SV_CSn_TYPE, MPC_THR_HOVER); the running one by default. */
void read_airframe(Airframe *airframe, const ParamValues &params = param_store_values());

} // namespace sim
} // namespace vyr
