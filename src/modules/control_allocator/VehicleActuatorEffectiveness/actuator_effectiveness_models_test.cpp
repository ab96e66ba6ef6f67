// The single-matrix airframe models: what each configures, which allocation it asks for, and
// its post-processing (stopped motors, flaps, tilt offsets and tilt yaw saturation).

#include "actuator_effectiveness_custom.hpp"
#include "actuator_effectiveness_fixed_wing.hpp"
#include "actuator_effectiveness_mc_tilt.hpp"
#include "actuator_effectiveness_multirotor.hpp"
#include "actuator_effectiveness_rover_ackermann.hpp"
#include "actuator_effectiveness_spacecraft.hpp"
#include "actuator_effectiveness_uuv.hpp"
#include "effectiveness_test_support.hpp"

#include <vEDO/Publication.hpp>

#include <math.h>

using namespace effectiveness_test;
using ActuatorVector = ActuatorEffectiveness::ActuatorVector;
using ControlVector = ActuatorEffectiveness::ControlVector;

namespace
{

// Runs the single-matrix airframe models through their shared interface and checks the matrix each
// builds from its parameters and what it does to a setpoint after allocation. Tests set parameters
// first, then build and configure the model, and only then post-process a setpoint, since stopped
// motors and tilt offsets depend on the configured layout. Setpoints are indexed in that layout,
// motors first and servos after them. Results are read back from the setpoint or from the state
// the model keeps, such as its stopped motors or its yaw saturation.
class ModelsTest : public EffectivenessTest
{
protected:
	// Runs the model's post-processing of matrix 0 on sp with limits [min, 1].
	static void post_process(ActuatorEffectiveness &model, ActuatorVector &sp, float min = 0.f)
	{
		ActuatorVector lower;
		lower.setAll(min);
		ActuatorVector upper;
		upper.setAll(1.f);
		model.updateSetpoint(ControlVector(), 0, sp, lower, upper);
	}
};

TEST_F(ModelsTest, NamesMethodsAndNormalisation)
{
	ActuatorEffectivenessMultirotor multirotor(nullptr);
	ActuatorEffectivenessUUV uuv(nullptr);
	ActuatorEffectivenessSpacecraft spacecraft(nullptr);
	ActuatorEffectivenessCustom custom(nullptr);
	ActuatorEffectivenessFixedWing fixed_wing(nullptr);
	ActuatorEffectivenessRoverAckermann rover;
	ActuatorEffectivenessMCTilt mc_tilt(nullptr);

	struct Case {
		ActuatorEffectiveness *model;
		const char *name;
		AllocationMethod method;
		bool normalize;
	};

	const Case cases[] = {
		{&multirotor, "Multirotor", AllocationMethod::SEQUENTIAL_DESATURATION, true},
		{&uuv, "UUV", AllocationMethod::SEQUENTIAL_DESATURATION, true},
		{&spacecraft, "Spacecraft", AllocationMethod::SEQUENTIAL_DESATURATION, true},
		{&custom, "Custom", AllocationMethod::PSEUDO_INVERSE, false},
		{&fixed_wing, "Fixed Wing", AllocationMethod::PSEUDO_INVERSE, false},
		{&rover, "Rover (Ackermann)", AllocationMethod::PSEUDO_INVERSE, false},
		{&mc_tilt, "MC Tilt", AllocationMethod::SEQUENTIAL_DESATURATION, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_STREQ(c.model->name(), c.name);
		EXPECT_EQ(c.model->numMatrices(), 1);
		// Only entry 0 is compared: these models have one matrix, and the tilt model, for one,
		// fills no more than that, so the second entry may be uninitialised.
		AllocationMethod methods[2];
		bool normalize[2];
		c.model->getDesiredAllocationMethod(methods);
		c.model->getNormalizeRPY(normalize);
		EXPECT_EQ(methods[0], c.method);
		EXPECT_EQ(normalize[0], c.normalize);

		// Their matrices change only with parameters or motor activation.
		ActuatorEffectiveness::Configuration config{};
		// False tells the caller to keep its present matrix. The configuration must then be
		// untouched, which the actuator count of 0 below confirms.
		EXPECT_FALSE(c.model->getEffectivenessMatrix(config, EffectivenessUpdateReason::NO_EXTERNAL_UPDATE));
		EXPECT_EQ(config.totalNumActuators(), 0);
	}
}

TEST_F(ModelsTest, MultirotorIsItsRotors)
{
	set_quad_x(0.15f);
	ActuatorEffectivenessMultirotor model(nullptr);
	// Passes the motor activation reason on purpose: the rotors have to be rebuilt for it as well,
	// not just after a parameter change.
	const ActuatorEffectiveness::Configuration config = configure(model, EffectivenessUpdateReason::MOTOR_ACTIVATION_UPDATE);
	EXPECT_EQ(config.num_actuators[0], 4);
	EXPECT_EQ(config.num_actuators[1], 0);
	// Thrust coefficient 6.5 times the arm of 0.15 is 0.975, negative because rotor 0 sits on the
	// right and its lift rolls the vehicle to the left.
	EXPECT_NEAR(config.effectiveness_matrices[0](ActuatorEffectiveness::ROLL, 0), -0.975f, 1e-5f);
}

TEST_F(ModelsTest, MotorsNearZeroAreStoppedPerModel)
{
	struct Case {
		const char *name;
		ActuatorEffectiveness *model;
		float setpoint;
		bool stopped;
	};

	// Set before the models are built, and shared by them: one rotor at index 0 and, for the
	// models with surfaces, one surface at index 1.
	set_params({{"CA_ROTOR_COUNT", 1}, {"CA_SV_CS_COUNT", 1}, {"CA_SV_CS0_TYPE", 4}, {"CA_SV_CS0_TRQ_Y", 1.f}});
	ActuatorEffectivenessFixedWing fixed_wing(nullptr);
	ActuatorEffectivenessUUV uuv(nullptr);
	ActuatorEffectivenessCustom custom(nullptr);
	ActuatorEffectivenessRoverAckermann rover;
	ActuatorEffectivenessSpacecraft spacecraft(nullptr);
	ActuatorEffectivenessMultirotor multirotor(nullptr);

	const Case cases[] = {
		{"fixed wing at 0.01", &fixed_wing, 0.01f, true},
		{"fixed wing at 0.02", &fixed_wing, 0.02f, false},
		{"underwater at exactly 0", &uuv, 0.f, true},
		{"underwater reversing", &uuv, -0.3f, false},
		{"custom at 0.01", &custom, 0.01f, true},
		{"rover at 0.01", &rover, 0.01f, true},
		{"spacecraft thrusters are never stopped", &spacecraft, 0.f, false},
		{"multirotor motors are never stopped", &multirotor, 0.f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		configure(*c.model);
		ActuatorVector sp;
		sp(0) = c.setpoint;
		sp(1) = 0.f; // the fixed wing's rudder, the rover's steering: never stopped
		// The lower limit of -1 leaves room for the reversing thruster at -0.3.
		post_process(*c.model, sp, -1.f);
		// The result is a bit mask with bit 0 for motor 0. Comparing the whole mask also proves
		// that index 1, held at 0, is not stopped: its bit would add 2. The fixed wing's threshold
		// lies between 0.01 and 0.02, whereas the underwater vehicle stops at exactly 0.
		EXPECT_EQ(c.model->getStoppedMotors(), c.stopped ? 1u : 0u);
	}
}

TEST_F(ModelsTest, FixedWingMotorsPullWithoutTorqueThenSurfaces)
{
	set_params({{"CA_ROTOR_COUNT", 1}, {"CA_ROTOR0_KM", 0.05f}, {"CA_ROTOR0_PZ", 0.1f},
		{"CA_SV_CS_COUNT", 2}, {"CA_SV_CS0_TYPE", 1}, {"CA_SV_CS0_TRQ_R", -0.5f},
		{"CA_SV_CS1_TYPE", 9}, {"CA_SV_CS1_FLAP", 0.5f}});
	// CA_ROTOR0_KM is 0.05 here, so the zero roll entry checked below comes from the model leaving
	// drag torque out, not from a zero parameter.
	ActuatorEffectivenessFixedWing model(nullptr);
	const ActuatorEffectiveness::Configuration config = configure(model);
	const ActuatorEffectiveness::EffectivenessMatrix &e = config.effectiveness_matrices[0];
	EXPECT_FLOAT_EQ(e(ActuatorEffectiveness::THRUST_X, 0), 6.5f);
	EXPECT_FLOAT_EQ(e(ActuatorEffectiveness::ROLL, 0), 0.f); // no drag torque
	EXPECT_FLOAT_EQ(e(ActuatorEffectiveness::PITCH, 0), 0.65f); // above the centre of gravity
	EXPECT_FLOAT_EQ(e(ActuatorEffectiveness::ROLL, 1), -0.5f);
	EXPECT_EQ(config.num_actuators[0], 1);
	EXPECT_EQ(config.num_actuators[1], 2);

	// No flaps command yet: nothing added to the flap.
	ActuatorVector sp;
	// Index 2 is the flap: the motor is 0 and the aileron 1.
	model.allocateAuxilaryControls(0.004f, 0, sp);
	EXPECT_EQ(sp(2), 0.f);

	vEDO::Publication<normalized_unsigned_setpoint_s> flaps{ORB_ID(flaps_setpoint)};
	normalized_unsigned_setpoint_s flaps_sp{};
	flaps_sp.normalized_setpoint = 0.f;
	flaps.publish(flaps_sp);
	model.allocateAuxilaryControls(0.004f, 0, sp);
	// A flaps command of 0 is not the same as no command: it moves the flap by its full share of
	// 0.5 in the negative direction, whereas without a command nothing was added.
	EXPECT_FLOAT_EQ(sp(2), -0.5f);
	EXPECT_EQ(sp(1), 0.f); // the aileron has no flap share
}

TEST_F(ModelsTest, RoverHasAThrottleMotorAndASteeringServo)
{
	ActuatorEffectivenessRoverAckermann rover;
	const ActuatorEffectiveness::Configuration config = configure(rover);
	EXPECT_EQ(config.num_actuators[0], 1);
	EXPECT_EQ(config.num_actuators[1], 1);
	// Unit entries: the rover's throttle and steering take the thrust and yaw setpoints unscaled.
	EXPECT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::THRUST_X, 0), 1.f);
	EXPECT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 1), 1.f);
}

TEST_F(ModelsTest, CustomRotorsHaveNoDragTorque)
{
	set_params({{"CA_ROTOR_COUNT", 1}, {"CA_ROTOR0_PX", 1.f}, {"CA_SV_CS_COUNT", 1}, {"CA_SV_CS0_TRQ_P", 0.3f},
		{"CA_SV_CS0_TRIM", 0.05f}});
	ActuatorEffectivenessCustom model(nullptr);
	const ActuatorEffectiveness::Configuration config = configure(model);
	EXPECT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 0), 0.f);
	// The rotor sits 1 ahead of the centre, so its lift of 6.5 pitches with 6.5 * 1.
	EXPECT_FLOAT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::PITCH, 0), 6.5f);
	EXPECT_FLOAT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::PITCH, 1), 0.3f);
	// The surface follows the only rotor, so its trim belongs at index 1.
	EXPECT_FLOAT_EQ(config.trim[0](1), 0.05f);
}

TEST_F(ModelsTest, McTiltOffsetsPointTheRotorsUp)
{
	struct Case {
		const char *name;
		float min_deg, max_deg;
		float offset;
	};

	const Case cases[] = {
		{"symmetric range", -90.f, 90.f, 0.f},
		{"forward only", 0.f, 90.f, -1.f},
		{"no range", 10.f, 10.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Parameters outlive a case, so they are reset before the quad and the tilt are set up
		// again.
		param_reset_all();
		set_quad_x();
		set_params({{"CA_SV_TL_COUNT", 1}, {"CA_SV_TL0_MINA", c.min_deg}, {"CA_SV_TL0_MAXA", c.max_deg}});
		ActuatorEffectivenessMCTilt model(nullptr);
		const ActuatorEffectiveness::Configuration config = configure(model);
		EXPECT_EQ(config.num_actuators[1], 1);
		// Index 4 is the first tilt, after rotors 0 to 3. The offset is -1 - 2 * min / range: -90
		// to 90 gives -1 + 180 / 180 = 0, and 0 to 90 gives -1. With equal angles there is no
		// range to divide by and the offset stays 0.
		EXPECT_FLOAT_EQ(model.tiltOffsets()(4), c.offset);
		EXPECT_EQ(config.trim[0](4), 0.f); // added after allocation, not a trim

		ActuatorVector sp;
		sp(4) = 0.25f;
		post_process(model, sp, -1.f);
		// The offset is added to what allocation produced, not put in its place: 0.25 becomes
		// -0.75 for the forward-only range.
		EXPECT_FLOAT_EQ(sp(4), 0.25f + c.offset);
	}
}

TEST_F(ModelsTest, McTiltYawsByTiltsOrByDifferentialThrust)
{
	struct Case {
		const char *name;
		int tilt_control;
		bool rotor_yaw;
	};

	const Case cases[] = {
		{"tilts for yaw take it over", 1, false},
		{"tilts for pitch only keep differential thrust", 2, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		set_quad_x();
		set_params({{"CA_SV_TL_COUNT", 1}, {"CA_SV_TL0_CT", static_cast<float>(c.tilt_control)}, {"CA_ROTOR0_TILT", 1}});
		ActuatorEffectivenessMCTilt model(nullptr);
		const ActuatorEffectiveness::Configuration config = configure(model);
		// Rotor 0 keeps a yaw entry only while no tilt is set to yaw. Otherwise its drag torque is
		// taken out, so that the allocator yaws with the tilts alone.
		EXPECT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 0) != 0.f, c.rotor_yaw);
	}
}

TEST_F(ModelsTest, McTiltYawSaturationNeedsEveryYawTiltAtItsLimit)
{
	// Tilts 0 and 1 tilt rotors on the right and left: yaw torque -1 and +1.
	set_quad_x();
	set_params({{"CA_SV_TL_COUNT", 2}, {"CA_SV_TL0_MINA", -90.f}, {"CA_SV_TL1_MINA", -90.f},
		{"CA_ROTOR0_TILT", 1}, {"CA_ROTOR2_TILT", 2}});
	// The angle ranges are symmetric about upright, which makes the offsets 0, so the setpoints of
	// the cases meet the limits unshifted.
	ActuatorEffectivenessMCTilt model(nullptr);
	configure(model);

	struct Case {
		const char *name;
		float tilt0, tilt1;
		float unallocated_yaw;
	};

	const Case cases[] = {
		{"both at the limits that yaw positively", -1.f, 1.f, 1.f},
		{"both at the limits that yaw negatively", 1.f, -1.f, -1.f},
		{"one inside its range", 0.5f, 1.f, 0.f},
		{"both at the same end: no direction saturated", 1.f, 1.f, 0.f},
	};

	// The tilts have opposite yaw torque, so opposite ends yaw the same way: -1 and 1 exhaust
	// positive yaw. At the same end one tilt can still yaw positively and the other negatively, so
	// nothing is saturated.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ActuatorVector sp;
		sp(4) = c.tilt0;
		sp(5) = c.tilt1;
		post_process(model, sp, -1.f);
		control_allocator_status_s status{};
		// A value that no case expects, so the result of 0 proves that the model wrote it.
		status.unallocated_torque[2] = 0.5f;
		model.getUnallocatedControl(0, status);
		EXPECT_EQ(status.unallocated_torque[2], c.unallocated_yaw);
	}
}

TEST_F(ModelsTest, McTiltWithoutYawTiltsLeavesTheYawSaturationToTheMatrix)
{
	set_quad_x();
	set_params({{"CA_SV_TL_COUNT", 1}, {"CA_SV_TL0_CT", 2}, {"CA_ROTOR0_TILT", 1}});
	ActuatorEffectivenessMCTilt model(nullptr);
	configure(model);
	ActuatorVector sp;
	// The setpoint does not matter here: the pitch tilt has no yaw torque to count, so the check
	// finds no yaw tilt whatever its position.
	post_process(model, sp, -1.f);
	control_allocator_status_s status{};
	status.unallocated_torque[2] = 0.05f;
	model.getUnallocatedControl(0, status);
	// Must come back unchanged: yaw is made by differential thrust here, so the allocator's own
	// remainder is the right report and a 0 or 1 from the tilts would hide it.
	EXPECT_FLOAT_EQ(status.unallocated_torque[2], 0.05f);
}

} // namespace
