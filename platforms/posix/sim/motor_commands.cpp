/*
 * Motor commands from the output pins (see motor_commands.hpp).
 */
#include "motor_commands.hpp"

#include "host_airframes.hpp"
#include "hostsim_outputs.hpp"
#include "vehicle_dynamics.hpp"

#include <lib/parameters/param.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{
constexpr int kFunctionMotor1 = 101;
constexpr int kFunctionServo1 = 201;
constexpr int kFixedWingAirframe = 1;
constexpr int kMaxServos = 8;
constexpr float kMinCenter_us = 800.f;
constexpr float kMaxCenter_us = 2200.f;
constexpr long kDshotFirstThrottle = 48;
constexpr long kDshotMax = 2047;

class StoreValues : public ParamValues
{
public:
	bool value(const char *name, float *value) const override
	{
		const param_t p = param_find(name);

		if (p == PARAM_INVALID) {
			return false;
		}

		if (param_type(p) == PARAM_TYPE_INT32) {
			int32_t v = 0;

			if (param_get(p, &v) != 0) {
				return false;
			}

			*value = static_cast<float>(v);
			return true;
		}

		return param_get(p, value) == 0;
	}
};

float read_float(const ParamValues &params, const char *name, float fallback)
{
	float value = fallback;
	return params.value(name, &value) ? value : fallback;
}

float indexed_float(const ParamValues &params, const char *format, int index, float fallback)
{
	char name[32];
	snprintf(name, sizeof(name), format, index);
	return read_float(params, name, fallback);
}
} // namespace

const ParamValues &param_store_values()
{
	static const StoreValues store;
	return store;
}

OutputChannel read_output_channel(const ParamValues &params, int c)
{
	OutputChannel channel{};
	const int function = static_cast<int>(lroundf(indexed_float(params, "PWM_MAIN_FUNC%d", c + 1, 0.f)));
	const int motor = function - kFunctionMotor1;
	const int servo = function - kFunctionServo1;
	channel.motor = motor >= 0 && motor < MotorCommands::kMaxChannels ? motor : -1;
	channel.servo = servo >= 0 && servo < kMaxServos ? servo : -1;
	channel.min_us = indexed_float(params, "PWM_MAIN_MIN%d", c + 1, 1000.f);
	channel.max_us = indexed_float(params, "PWM_MAIN_MAX%d", c + 1, 2000.f);
	const float center = indexed_float(params, "PWM_MAIN_CENT%d", c + 1, -1.f);
	channel.center_us = center >= kMinCenter_us && center <= kMaxCenter_us ? center : 0.f;
	const long reversed = lroundf(read_float(params, "PWM_MAIN_REV", 0.f));
	channel.reversed = ((reversed >> c) & 1) != 0;
	return channel;
}

float esc_command(float pulse_us)
{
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

	if (!(max > min) || isnan(pulse_us)) {
		return 0.f;
	}

	float u = 0.f;

	if (channel.center_us > 0.f && channel.center_us > min && channel.center_us < max) {
		const float center = channel.center_us;
		u = pulse_us < center ? (pulse_us - center) / (center - min) : (pulse_us - center) / (max - center);

	} else {
		u = 2.f * (pulse_us - min) / (max - min) - 1.f;
	}

	u = u > 1.f ? 1.f : (u < -1.f ? -1.f : u);
	return channel.reversed ? -u : u;
}

void MotorCommands::refresh()
{
	const unsigned pins = output_pin_count();
	_channel_count = static_cast<int>(pins < kMaxChannels ? pins : kMaxChannels);

	for (int c = 0; c < _channel_count; c++) {
		_channels[c] = read_output_channel(param_store_values(), c);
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

		if (pin.on && strcmp(pin.mode, "pwm") == 0) {
			out[ch.servo] = servo_command(ch, static_cast<float>(pin.value));
		}
	}
}

void read_airframe(Airframe *airframe, const ParamValues &params)
{
	*airframe = Airframe{};
	const int ca_airframe = static_cast<int>(lroundf(read_float(params, "CA_AIRFRAME", 0.f)));
	airframe->body = host_body(ca_airframe);
	// A plane's motors push along its nose whatever their axis parameters say, as the control
	// allocator's fixed-wing model takes them.
	const bool forward_axes = ca_airframe == kFixedWingAirframe;
	const long count = lroundf(read_float(params, "CA_ROTOR_COUNT", 0.f));
	airframe->rotor_count = count < 0 ? 0 : (count > Airframe::kMaxRotors ? Airframe::kMaxRotors : static_cast<int>(count));

	for (int i = 0; i < airframe->rotor_count; i++) {
		Rotor &r = airframe->rotors[i];
		r.position_m = matrix::Vector3f(indexed_float(params, "CA_ROTOR%d_PX", i, 0.f), indexed_float(params, "CA_ROTOR%d_PY", i, 0.f),
						indexed_float(params, "CA_ROTOR%d_PZ", i, 0.f));
		r.axis = forward_axes ? matrix::Vector3f(1.f, 0.f, 0.f)
			 : matrix::Vector3f(indexed_float(params, "CA_ROTOR%d_AX", i, 0.f), indexed_float(params, "CA_ROTOR%d_AY", i, 0.f),
					    indexed_float(params, "CA_ROTOR%d_AZ", i, -1.f));
		r.km = indexed_float(params, "CA_ROTOR%d_KM", i, 0.05f);
		r.ct = indexed_float(params, "CA_ROTOR%d_CT", i, 6.5f);
	}

	const long surfaces = lroundf(read_float(params, "CA_SV_CS_COUNT", 0.f));
	airframe->surface_count = surfaces < 0 ? 0 : (surfaces > Airframe::kMaxSurfaces ? Airframe::kMaxSurfaces : static_cast<int>
				  (surfaces));

	for (int i = 0; i < airframe->surface_count; i++) {
		airframe->surfaces[i].type = static_cast<int>(lroundf(indexed_float(params, "CA_SV_CS%d_TYPE", i, 0.f)));
	}

	airframe->hover_command = read_float(params, "MPC_THR_HOVER", 0.5f);
}

} // namespace sim
} // namespace vyr
