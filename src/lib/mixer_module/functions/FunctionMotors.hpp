/*
 * Motors: actuator_motors (its publication wakes the owner), with the thrust curve and the range
 * mapping applied once per new record, so that value() is a plain read. Motors stay at their
 * disarmed value while the vehicle is only prearmed.
 */
#pragma once

#include "FunctionProviderBase.hpp"

#include <vEDO/topics/actuator_motors.h>

#include <new>

class FunctionMotors : public FunctionProviderBase
{
public:
	static constexpr int NUM_MOTORS = actuator_motors_s::NUM_CONTROLS;
	static_assert(output_function_value(OutputFunction::MotorMax) - output_function_value(OutputFunction::Motor1) + 1 ==
		      NUM_MOTORS, "one function per motor control");

	explicit FunctionMotors(const Context &context);

	static FunctionProviderBase *allocate(const Context &context) { return new (std::nothrow) FunctionMotors(context); }

	void update() override;

	float value(OutputFunction func) override { return _data.control[index(func)]; }

	bool allowPrearmControl() const override { return false; }

	vEDO::SubscriptionCallbackWorkItem *subscriptionCallback() override { return &_topic; }

	bool getLatestSampleTimestamp(hrt_abstime &t) const override
	{
		t = _data.timestamp_sample;
		return t != 0;
	}

	bool reversible(OutputFunction func) const override { return (_data.reversible_flags >> index(func)) & 1u; }

	/*
	 * Maps motor commands in place. With 0 < thrust_factor <= 1 the thrust curve
	 * thrust = f x^2 + (1 - f) x is inverted (x the signal, both signs symmetric; values within
	 * FLT_EPSILON of 0 stay). Then a motor whose bit in reversible is clear goes from [0, 1] to
	 * [-1, 1], and a negative command stops it (NaN); reversible motors keep their [-1, 1] value.
	 * NaN stays NaN.
	 */
	static void updateValues(uint32_t reversible, float thrust_factor, float *values, int num_values);

private:
	static int index(OutputFunction func)
	{
		const int i = output_function_value(func) - output_function_value(OutputFunction::Motor1);
		return (i >= 0 && i < NUM_MOTORS) ? i : 0;
	}

	vEDO::SubscriptionCallbackWorkItem _topic;
	actuator_motors_s _data{};
	const float &_thrust_factor;
};
