/*
 * Turns queued test requests into override values for the channels of one output driver. In a
 * cycle, update() drains the requests, converts each value to the output range and checks whether
 * the test is over; overrideValues() then replaces the driver's outputs if test mode is still on.
 * Both share the per-channel values, the override flags and a single deadline, and reset() clears
 * all of these together.
 */
#include "actuator_test.hpp"

#include "functions/FunctionMotors.hpp"

#include <math.h>

namespace
{
constexpr hrt_abstime kMaxRequestAgeUs = 100000;
}

ActuatorTest::ActuatorTest(const OutputFunction *function_assignments) :
	_function_assignments(function_assignments)
{
	reset();
}

void ActuatorTest::reset()
{
	_in_test_mode = false;
	_next_timeout = 0;

	for (int i = 0; i < MAX_OUTPUTS; i++) {
		_current_outputs[i] = NAN;
		_output_overridden[i] = false;
	}
}

void ActuatorTest::enterTestMode()
{
	reset();
	_in_test_mode = true;
}

void ActuatorTest::update(int num_outputs, float thrust_curve, hrt_abstime now)
{
	// Keeps the loops below inside the fixed arrays and the owner's assignment table.
	num_outputs = num_outputs < MAX_OUTPUTS ? num_outputs : MAX_OUTPUTS;
	actuator_test_s request;

	while (_actuator_test_sub.update(&request)) {
		// A request stamped later than now (another clock reading raced this one) is fresh.
		if (request.timestamp == 0 || (now > request.timestamp && now - request.timestamp > kMaxRequestAgeUs)) {
			continue;
		}

		for (int i = 0; i < num_outputs; i++) {
			if (output_function_value(_function_assignments[i]) != request.function) {
				continue;
			}

			const bool do_control = request.action == actuator_test_s::ACTION_DO_CONTROL;

			if (!_in_test_mode && do_control) {
				enterTestMode();
			}

			if (!_in_test_mode) {
				continue; // a release outside test mode changes nothing
			}

			_output_overridden[i] = do_control;

			if (!do_control) {
				_current_outputs[i] = NAN;
				continue;
			}

			// The deadline is shared by all channels under test. A timeout_ms of 500 sets it to
			// now + 500000 us; 0 leaves the current deadline as it is.
			if (request.timeout_ms > 0) {
				_next_timeout = now + static_cast<hrt_abstime>(request.timeout_ms) * 1000;
			}

			float value = request.value;
			const OutputFunction function = _function_assignments[i];

			if (output_function_in(function, OutputFunction::Motor1, OutputFunction::MotorMax)) {
				actuator_motors_s motors;
				// updateValues gets a single value here and so looks at bit 0 only; the motor's
				// own flag is shifted down to that place. Without a motors record the motor counts
				// as not reversible.
				const uint32_t reversible = _actuator_motors_sub.copy(&motors) ? motors.reversible_flags : 0;
				const int motor = output_function_value(function) - output_function_value(OutputFunction::Motor1);
				FunctionMotors::updateValues((reversible >> motor) & 1u, thrust_curve, &value, 1);

			} else if (output_function_in(function, OutputFunction::Servo1, OutputFunction::ServoMax)) {
				actuator_servos_trim_s trim;

				if (_actuator_servos_trim_sub.copy(&trim)) {
					value += trim.trim[output_function_value(function) - output_function_value(OutputFunction::Servo1)];
				}
			}

			_current_outputs[i] = value;
		}
	}

	if (_in_test_mode) {
		bool any_overridden = false;

		for (int i = 0; i < num_outputs; i++) {
			any_overridden |= _output_overridden[i];
		}

		// A deadline of 0 means none was set, so such a test lasts until its last channel is
		// released.
		if (!any_overridden || (_next_timeout != 0 && now > _next_timeout)) {
			reset();
		}
	}
}

void ActuatorTest::overrideValues(float outputs[], int num_outputs) const
{
	if (!_in_test_mode) {
		return;
	}

	for (int i = 0; i < num_outputs && i < MAX_OUTPUTS; i++) {
		outputs[i] = _current_outputs[i];
	}
}
