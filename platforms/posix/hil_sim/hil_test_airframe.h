/*
 * Tests: parameter values by name from a table, and the default airframe's values.
 */
#pragma once

#include <sim/motor_commands.hpp>

#include <map>
#include <string>

namespace hil_test
{

// Each lookup goes to a map the object owns, so a test can tell a parameter that is absent from
// one that is set to zero.
class TableValues : public vyr::sim::ParamValues
{
public:
	explicit TableValues(std::map<std::string, float> values) : _values(std::move(values)) {}

	// A missing name returns false and leaves *value untouched, so check the result before using
	// it.
	bool value(const char *name, float *value) const override
	{
		const auto it = _values.find(name);

		if (it == _values.end()) {
			return false;
		}

		*value = it->second;
		return true;
	}

	// Hands out the map itself: an entry changed or erased here shows in the next value() call.
	std::map<std::string, float> &values() { return _values; }

private:
	std::map<std::string, float> _values;
};

/* The quadcopter of the board's default airframe: motors 1-4 on outputs 1-4, 1100..1900 us. */
inline std::map<std::string, float> quad_x()
{
	std::map<std::string, float> v{{"CA_ROTOR_COUNT", 4.f}, {"MPC_THR_HOVER", 0.5f}};
	const float px[4] = {0.15f, -0.15f, 0.15f, -0.15f};
	const float py[4] = {0.15f, -0.15f, -0.15f, 0.15f};
	const float km[4] = {0.05f, 0.05f, -0.05f, -0.05f};

	// Rotors count from 0 but outputs from 1: i = 2 puts CA_ROTOR2 at (0.15, -0.15) and sets
	// PWM_MAIN_FUNC3 to 103.
	for (int i = 0; i < 4; i++) {
		const std::string r = "CA_ROTOR" + std::to_string(i) + "_";
		v[r + "PX"] = px[i];
		v[r + "PY"] = py[i];
		v[r + "PZ"] = 0.f;
		v[r + "AX"] = 0.f;
		v[r + "AY"] = 0.f;
		v[r + "AZ"] = -1.f;
		v[r + "KM"] = km[i];
		v[r + "CT"] = 6.5f;
		const std::string c = std::to_string(i + 1);
		v["PWM_MAIN_FUNC" + c] = 101.f + static_cast<float>(i);
		v["PWM_MAIN_MIN" + c] = 1100.f;
		v["PWM_MAIN_MAX" + c] = 1900.f;
	}

	return v;
}

} // namespace hil_test
