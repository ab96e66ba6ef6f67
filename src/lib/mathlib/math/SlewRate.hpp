/*
 * Slew-rate limiter: the output follows the requested value, but changes by at most
 * slew_rate * dt per update. No allocation; any calling context.
 */
#pragma once

#include "Functions.hpp"

template<typename Type>
class SlewRate
{
public:
	SlewRate() = default;

	/* Largest change of the output per second (a non-negative value). */
	void setSlewRate(const Type &slew_rate) { _slew_rate = slew_rate; }

	/* Jumps the output to value, bypassing the limit. */
	void setForcedValue(const Type &value) { _value = value; }

	const Type &getState() const { return _value; }

	/* Moves the output towards new_value by at most slew_rate * dt and returns it. */
	const Type &update(const Type &new_value, float deltatime)
	{
		const Type max_step = _slew_rate * deltatime;
		_value += math::constrain(Type(new_value - _value), Type(-max_step), max_step);
		return _value;
	}

private:
	Type _slew_rate{};
	Type _value{};
};
