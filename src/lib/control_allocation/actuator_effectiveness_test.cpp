// The effectiveness configuration the models fill, and the stopping of motors at zero thrust.

#include "actuator_effectiveness.hpp"

#include <support/stdout_capture.h>

#include <gtest/gtest.h>

using matrix::Vector3f;
using Configuration = ActuatorEffectiveness::Configuration;

namespace
{

// Checks how actuators are booked into a configuration, which additions are refused, and when
// masked motors count as stopped. The configuration tests fill a Configuration directly, without a
// model. The stopping test needs an object, so this class supplies the one pure virtual method,
// name(), and inherits the rest.
class TestModel : public ActuatorEffectiveness
{
public:
	const char *name() const override { return "Test"; }
};

TEST(ActuatorEffectivenessConfiguration, AddsColumnsAndRecordsTheMatrixOfEachActuator)
{
	Configuration config{};
	EXPECT_EQ(config.addActuator(ActuatorType::MOTORS, Vector3f(1.f, 2.f, 3.f), Vector3f(0.f, 0.f, -4.f)), 0);
	// Column indices are counted per matrix, so the first motor of matrix 1 gets 0 again although
	// it is the second actuator overall.
	config.selected_matrix = 1;
	EXPECT_EQ(config.addActuator(ActuatorType::MOTORS, Vector3f(), Vector3f(5.f, 0.f, 0.f)), 0);
	config.actuatorsAdded(ActuatorType::SERVOS, 2);
	config.selected_matrix = 0;
	// Matrix 0 held one motor, so this servo takes column 1, while its global index is 4.
	EXPECT_EQ(config.addActuator(ActuatorType::SERVOS, Vector3f(0.f, 0.f, 1.f), Vector3f()), 1);

	EXPECT_FLOAT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 0), 3.f);
	EXPECT_FLOAT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::THRUST_Z, 0), -4.f);
	EXPECT_FLOAT_EQ(config.effectiveness_matrices[1](ActuatorEffectiveness::THRUST_X, 0), 5.f);
	EXPECT_FLOAT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 1), 1.f);

	// By type there are two motors and three servos; by matrix, two actuators in matrix 0 and
	// three in matrix 1.
	EXPECT_EQ(config.num_actuators[0], 2);
	EXPECT_EQ(config.num_actuators[1], 3);
	EXPECT_EQ(config.num_actuators_matrix[0], 2);
	EXPECT_EQ(config.num_actuators_matrix[1], 3);
	// Global order of addition: motor in 0, motor in 1, two booked servos in 1, servo in 0.
	const uint8_t expected[5] {0, 1, 1, 1, 0};

	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(config.matrix_selection_indexes[i], expected[i]) << i;
	}
}

TEST(ActuatorEffectivenessConfiguration, RefusesASeventeenthActuatorAndMotorsAfterServos)
{
	Configuration config{};

	for (int i = 0; i < 16; i++) {
		ASSERT_EQ(config.addActuator(ActuatorType::MOTORS, Vector3f(), Vector3f(0.f, 0.f, -1.f)), i);
	}

	{
		vyr_test::StdoutCapture out;
		EXPECT_EQ(config.addActuator(ActuatorType::MOTORS, Vector3f(), Vector3f()), -1);
		EXPECT_NE(out.text().find("ERROR [ActuatorEffectiveness] Too many actuators"), std::string::npos);
	}

	// Still 16: the refused call must not advance the counter.
	EXPECT_EQ(config.num_actuators[0], 16);

	Configuration ordered{};
	// A servo may come first; only a motor following it is refused.
	ASSERT_EQ(ordered.addActuator(ActuatorType::SERVOS, Vector3f(), Vector3f()), 0);

	{
		vyr_test::StdoutCapture out;
		EXPECT_EQ(ordered.addActuator(ActuatorType::MOTORS, Vector3f(), Vector3f()), -1);
		EXPECT_NE(out.text().find("Trying to add actuators in the wrong order (add motors first, then servos)"),
			  std::string::npos);
	}

	EXPECT_EQ(ordered.num_actuators[0], 0);
	EXPECT_EQ(ordered.num_actuators_matrix[0], 1);
}

TEST(ActuatorEffectiveness, MaskedMotorsStopBelowTwoPercent)
{
	struct Case {
		const char *name;
		float setpoint;
		bool stopped;
	};

	const Case cases[] = {
		{"0.019 stops", 0.019f, true},
		{"0.02 runs", 0.02f, false},
		{"exactly 0 stops", 0.f, true},
		{"-0.019 (reversible) stops", -0.019f, true},
		{"-0.5 runs", -0.5f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new model for each case starts with an empty mask, so no stopped bit carries over from
		// the case before.
		TestModel model;
		ActuatorEffectiveness::ActuatorVector sp;
		sp(1) = 0.01f;  // not in the mask: never stopped
		sp(2) = c.setpoint;
		// Only bit 2 is set, so sp(2) alone decides the result.
		model.stopMaskedMotorsWithZeroThrust(0b100, sp);
		EXPECT_EQ(model.getStoppedMotors(), c.stopped ? 0b100u : 0u);
	}

	// A stopped motor that gets thrust again is released.
	TestModel model;
	ActuatorEffectiveness::ActuatorVector sp;
	// sp(0) has not been assigned yet: the check relies on a default-constructed vector holding
	// zeros.
	model.stopMaskedMotorsWithZeroThrust(0b1, sp);
	EXPECT_EQ(model.getStoppedMotors(), 1u);
	sp(0) = 0.3f;
	model.stopMaskedMotorsWithZeroThrust(0b1, sp);
	EXPECT_EQ(model.getStoppedMotors(), 0u);
}

} // namespace
