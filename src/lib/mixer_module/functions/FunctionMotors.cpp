/*
 * Converts motor commands to output values when a new record arrives, first through the inverse
 * thrust curve and then through the range mapping.
 */
#include "FunctionMotors.hpp"

#include <float.h>

FunctionMotors::FunctionMotors(const Context &context) :
	_topic(&context.work_item, ORB_ID(actuator_motors)),
	_thrust_factor(context.thrust_factor)
{
	for (float &control : _data.control) {
		control = NAN;
	}
}

void FunctionMotors::update()
{
	// The record is converted in place, so repeating this on old data would map it twice.
	if (_topic.update(&_data)) {
		updateValues(_data.reversible_flags, _thrust_factor, _data.control, NUM_MOTORS);
	}
}

void FunctionMotors::updateValues(uint32_t reversible, float thrust_factor, float *values, int num_values)
{
	if (thrust_factor > FLT_EPSILON && thrust_factor <= 1.f) {
		const float a = thrust_factor;
		const float b = 1.f - a;
		// Completing the square of a x^2 + b x gives the inverse. For a = 0.3 and a command of
		// 0.5: half_b_over_a is 1.16667, sqrt(1.66667 + 1.36111) is 1.74005, and the signal is
		// 0.57338.
		const float half_b_over_a = b / (2.f * a);
		const float half_b_over_a_squared = half_b_over_a * half_b_over_a;

		for (int i = 0; i < num_values; i++) {
			const float x = values[i];

			if (!isfinite(x)) {
				continue;
			}

			if (x > FLT_EPSILON) {
				values[i] = sqrtf(x / a + half_b_over_a_squared) - half_b_over_a;

			} else if (x < -FLT_EPSILON) {
				values[i] = half_b_over_a - sqrtf(half_b_over_a_squared - x / a);
			}
		}
	}

	for (int i = 0; i < num_values; i++) {
		if ((reversible >> i) & 1u) {
			continue;
		}

		if (values[i] < -FLT_EPSILON) {
			values[i] = NAN;

		} else {
			values[i] = 2.f * values[i] - 1.f; // NaN stays NaN
		}
	}
}
