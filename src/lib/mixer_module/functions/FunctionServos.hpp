/*
 * Servos: actuator_servos (its publication wakes the owner when no motor does). In flight
 * termination a servo goes to its centre.
 */
#pragma once

#include "FunctionProviderBase.hpp"

#include <vEDO/topics/actuator_servos.h>

#include <new>

// Hands out the latest servo record unchanged; trim and range mapping are not applied here.
class FunctionServos : public FunctionProviderBase
{
public:
	static constexpr int NUM_SERVOS = actuator_servos_s::NUM_CONTROLS;
	static_assert(output_function_value(OutputFunction::ServoMax) - output_function_value(OutputFunction::Servo1) + 1 ==
		      NUM_SERVOS, "one function per servo control");

	explicit FunctionServos(const Context &context) : _topic(&context.work_item, ORB_ID(actuator_servos))
	{
		// The record starts zeroed, which would mean centre; NaN marks the servos as having no
		// value until one is published.
		for (float &control : _data.control) {
			control = NAN;
		}
	}

	static FunctionProviderBase *allocate(const Context &context) { return new (std::nothrow) FunctionServos(context); }

	void update() override { _topic.update(&_data); }

	float value(OutputFunction func) override
	{
		// Servo1 reads control[0], the next function control[1]; a function outside the servo
		// range gives NaN.
		const int i = output_function_value(func) - output_function_value(OutputFunction::Servo1);
		return (i >= 0 && i < NUM_SERVOS) ? _data.control[i] : NAN;
	}

	float defaultFailsafeValue(OutputFunction) const override { return 0.f; }

	// Points into this object, so the owner must stop using it before the provider is deleted.
	vEDO::SubscriptionCallbackWorkItem *subscriptionCallback() override { return &_topic; }

private:
	vEDO::SubscriptionCallbackWorkItem _topic;
	actuator_servos_s _data{};
};
