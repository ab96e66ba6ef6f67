/*
 * Helpers of the effectiveness-model tests: parameters set without announcement and reset after
 * each test, and the configuration a model fills.
 */
#pragma once

#include <lib/control_allocation/actuator_effectiveness.hpp>
#include <lib/parameters/param.h>

#include <support/test_params.h>

#include <gtest/gtest.h>


namespace effectiveness_test
{

using vyr_test::set_param;
using vyr_test::set_params;

// Rotor geometry of a square quadcopter X with 1 m arms in the order of the default airframe.
inline void set_quad_x(float arm = 1.f)
{
	set_params({
		{"CA_ROTOR_COUNT", 4},
		{"CA_ROTOR0_PX", arm}, {"CA_ROTOR0_PY", arm}, {"CA_ROTOR0_KM", 0.05f},
		{"CA_ROTOR1_PX", -arm}, {"CA_ROTOR1_PY", -arm}, {"CA_ROTOR1_KM", 0.05f},
		{"CA_ROTOR2_PX", arm}, {"CA_ROTOR2_PY", -arm}, {"CA_ROTOR2_KM", -0.05f},
		{"CA_ROTOR3_PX", -arm}, {"CA_ROTOR3_PY", arm}, {"CA_ROTOR3_KM", -0.05f},
	});
}

class EffectivenessTest : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }
	void TearDown() override { param_reset_all(); }

	// A model's configuration for a parameter change.
	static ActuatorEffectiveness::Configuration configure(ActuatorEffectiveness &model,
			EffectivenessUpdateReason reason = EffectivenessUpdateReason::CONFIGURATION_UPDATE)
	{
		ActuatorEffectiveness::Configuration config{};
		EXPECT_TRUE(model.getEffectivenessMatrix(config, reason));
		return config;
	}
};

} // namespace effectiveness_test
