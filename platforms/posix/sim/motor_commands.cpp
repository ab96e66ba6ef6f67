/*
 * Motor commands from the output pins (see motor_commands.hpp).
 */
#include "motor_commands.hpp"

#include "hostsim_outputs.hpp"
#include "vehicle_dynamics.hpp"

#include <lib/parameters/param.h>

#include <stdio.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{
constexpr int kFunctionMotor1 = 101;
constexpr long kDshotFirstThrottle = 48;
constexpr long kDshotMax = 2047;

bool read_int(const char *name, int32_t *value)
{
	const param_t p = param_find(name);
	return p != PARAM_INVALID && param_get(p, value) == 0;
}

float read_float(const char *name, float fallback)
{
	const param_t p = param_find(name);
	float value = fallback;

	if (p == PARAM_INVALID || param_get(p, &value) != 0) {
		return fallback;
	}

	return value;
}

float indexed_float(const char *format, int index, float fallback)
{
	char name[32];
	snprintf(name, sizeof(name), format, index);
	return read_float(name, fallback);
}
} // namespace

void MotorCommands::refresh()
{
	const unsigned pins = output_pin_count();
	_channel_count = static_cast<int>(pins < kMaxChannels ? pins : kMaxChannels);

	for (int c = 0; c < _channel_count; c++) {
		char name[32];
		int32_t function = 0;
		int32_t min_us = 1000;
		int32_t max_us = 2000;
		snprintf(name, sizeof(name), "PWM_MAIN_FUNC%d", c + 1);
		read_int(name, &function);
		snprintf(name, sizeof(name), "PWM_MAIN_MIN%d", c + 1);
		read_int(name, &min_us);
		snprintf(name, sizeof(name), "PWM_MAIN_MAX%d", c + 1);
		read_int(name, &max_us);
		const int motor = function - kFunctionMotor1;
		_channels[c].motor = motor >= 0 && motor < kMaxChannels ? motor : -1;
		_channels[c].min_us = static_cast<float>(min_us);
		_channels[c].max_us = static_cast<float>(max_us);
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
		const Channel &ch = _channels[c];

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
			const float pulse = static_cast<float>(pin.value);

			if (pulse >= ch.min_us && ch.max_us > ch.min_us) {
				const float u = (pulse - ch.min_us) / (ch.max_us - ch.min_us);
				out[ch.motor] = u > 1.f ? 1.f : u;
			}
		}
	}
}

void read_airframe(Airframe *airframe)
{
	*airframe = Airframe{};
	int32_t count = 0;
	read_int("CA_ROTOR_COUNT", &count);
	airframe->rotor_count = count < 0 ? 0 : (count > Airframe::kMaxRotors ? Airframe::kMaxRotors : count);

	for (int i = 0; i < airframe->rotor_count; i++) {
		Rotor &r = airframe->rotors[i];
		r.position_m = matrix::Vector3f(indexed_float("CA_ROTOR%d_PX", i, 0.f), indexed_float("CA_ROTOR%d_PY", i, 0.f),
						indexed_float("CA_ROTOR%d_PZ", i, 0.f));
		r.axis = matrix::Vector3f(indexed_float("CA_ROTOR%d_AX", i, 0.f), indexed_float("CA_ROTOR%d_AY", i, 0.f),
					  indexed_float("CA_ROTOR%d_AZ", i, -1.f));
		r.km = indexed_float("CA_ROTOR%d_KM", i, 0.05f);
		r.ct = indexed_float("CA_ROTOR%d_CT", i, 6.5f);
	}

	airframe->hover_command = read_float("MPC_THR_HOVER", 0.5f);
}

} // namespace sim
} // namespace vyr
