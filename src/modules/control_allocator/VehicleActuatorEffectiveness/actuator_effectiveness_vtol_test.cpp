// The two-matrix VTOL models: rotors and surfaces on their matrices, motors stopped per flight
// phase, and the tiltrotor's collective tilt, spool-up hold and forward-flight thrust.

#include "actuator_effectiveness_standard_vtol.hpp"
#include "actuator_effectiveness_tiltrotor_vtol.hpp"
#include "effectiveness_test_support.hpp"

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vyr/clock.h>

#include <math.h>

using namespace effectiveness_test;
using ActuatorVector = ActuatorEffectiveness::ActuatorVector;
using ControlVector = ActuatorEffectiveness::ControlVector;
using FlightPhase = ActuatorEffectiveness::FlightPhase;

namespace
{

// Calls a model's updateSetpoint() on its own, without an allocator around it. The actuator vector
// passed in stands for the allocation result, and the tests see exactly what the model changes in
// it.
class VtolTest : public EffectivenessTest
{
protected:
	static void post_process(ActuatorEffectiveness &model, int matrix, ActuatorVector &sp)
	{
		ActuatorVector lower;
		lower.setAll(-1.f);
		ActuatorVector upper;
		upper.setAll(1.f);
		// The limits of -1 and 1 are handed to the model, but nothing here clips the result, so a
		// test can see values beyond them.
		model.updateSetpoint(ControlVector(), matrix, sp, lower, upper);
	}
};

// The rotor matrix needs desaturation and normalised roll, pitch and yaw, while the surface matrix
// uses the plain inverse without normalisation. The allocator relies on these answers when the
// method parameter is set to automatic.
TEST_F(VtolTest, TwoMatricesSequentialDesaturationForTheRotorsOnly)
{
	ActuatorEffectivenessStandardVTOL standard(nullptr);
	ActuatorEffectivenessTailsitterVTOL tailsitter(nullptr);
	ActuatorEffectivenessTiltrotorVTOL tiltrotor(nullptr);

	// The casts give the list one element type; three different model pointers could not be
	// deduced as one.
	for (ActuatorEffectiveness *model : {static_cast<ActuatorEffectiveness *>(&standard),
					     static_cast<ActuatorEffectiveness *>(&tailsitter),
					     static_cast<ActuatorEffectiveness *>(&tiltrotor)
					    }) {
		SCOPED_TRACE(model->name());
		EXPECT_EQ(model->numMatrices(), 2);
		AllocationMethod methods[2];
		bool normalize[2];
		model->getDesiredAllocationMethod(methods);
		model->getNormalizeRPY(normalize);
		EXPECT_EQ(methods[0], AllocationMethod::SEQUENTIAL_DESATURATION);
		EXPECT_EQ(methods[1], AllocationMethod::PSEUDO_INVERSE);
		EXPECT_TRUE(normalize[0]);
		EXPECT_FALSE(normalize[1]);
	}

	EXPECT_STREQ(standard.name(), "Standard VTOL");
	EXPECT_STREQ(tailsitter.name(), "VTOL Tailsitter");
	EXPECT_STREQ(tiltrotor.name(), "VTOL Tiltrotor");
}

TEST_F(VtolTest, StandardVtolStopsTheLiftRotorsInForwardFlight)
{
	// Four lift rotors and a pusher (rotor 4), two surfaces.
	set_quad_x();
	// Rotor 4 sits behind the centre with its axis along x, which makes it the pusher. Each
	// surface gets one torque axis, so its column is easy to recognise.
	set_params({{"CA_ROTOR_COUNT", 5}, {"CA_ROTOR4_PX", -1.f}, {"CA_ROTOR4_AX", 1.f}, {"CA_ROTOR4_AZ", 0.f},
		{"CA_SV_CS_COUNT", 2}, {"CA_SV_CS0_TRQ_R", 1.f}, {"CA_SV_CS1_TRQ_P", 1.f}});
	ActuatorEffectivenessStandardVTOL model(nullptr);
	const ActuatorEffectiveness::Configuration config = configure(model);
	EXPECT_EQ(config.num_actuators_matrix[0], 5);
	EXPECT_EQ(config.num_actuators_matrix[1], 2);
	// Motors come first, then servos: five rotors on matrix 0, then two surfaces on matrix 1.
	const uint8_t expected_matrix[7] {0, 0, 0, 0, 0, 1, 1};

	for (int i = 0; i < 7; i++) {
		EXPECT_EQ(config.matrix_selection_indexes[i], expected_matrix[i]) << i;
	}

	// The pusher's drag torque does not count; the lift rotors' does.
	EXPECT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::ROLL, 4), 0.f);
	EXPECT_NE(config.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 0), 0.f);
	// Column 0 of the second matrix is the first surface, not rotor 0: columns are counted per
	// matrix.
	EXPECT_EQ(config.effectiveness_matrices[1](ActuatorEffectiveness::ROLL, 0), 1.f);

	model.setFlightPhase(FlightPhase::FORWARD_FLIGHT);
	// 0xf is bits 0 to 3, the lift rotors; bit 4, the pusher, keeps running. Either way of leaving
	// forward flight must clear the mask again.
	EXPECT_EQ(model.getStoppedMotors(), 0xfu);
	model.setFlightPhase(FlightPhase::TRANSITION_FF_TO_HF);
	EXPECT_EQ(model.getStoppedMotors(), 0u);
	model.setFlightPhase(FlightPhase::FORWARD_FLIGHT);
	model.setFlightPhase(FlightPhase::HOVER_FLIGHT);
	EXPECT_EQ(model.getStoppedMotors(), 0u);

	// A pusher near zero throttle is stopped (matrix 0 only).
	ActuatorVector sp;
	sp(4) = 0.01f;
	post_process(model, 1, sp);
	EXPECT_EQ(model.getStoppedMotors(), 0u);
	post_process(model, 0, sp);
	// 0x10 is bit 4 alone, so the near-zero check adds the pusher without stopping the lift
	// rotors.
	EXPECT_EQ(model.getStoppedMotors(), 0x10u);
}

TEST_F(VtolTest, TailsitterYawsByDifferentialThrustOnlyWithFourRotors)
{
	struct Case {
		int rotors;
		bool yaw;
	};

	for (const Case &c : {Case{2, false}, Case{4, true}}) {
		SCOPED_TRACE(c.rotors);
		// The cases share one test body, so the parameters go back to their defaults before each
		// is set up.
		param_reset_all();
		set_quad_x();
		set_param("CA_ROTOR_COUNT", static_cast<float>(c.rotors));
		ActuatorEffectivenessTailsitterVTOL model(nullptr);
		const ActuatorEffectiveness::Configuration config = configure(model);
		// Rotor 0 exists in both cases, so its yaw entry alone tells whether drag torque was
		// counted.
		EXPECT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 0) != 0.f, c.yaw);
	}
}

// The same setpoint is processed in hover and in forward flight, so only the phase can explain the
// different masks. Rotor 1 at 0.01 is the idle one, hence the expected 0b10.
TEST_F(VtolTest, TailsitterStopsIdleRotorsOnlyInForwardFlight)
{
	set_quad_x();
	ActuatorEffectivenessTailsitterVTOL model(nullptr);
	configure(model);
	ActuatorVector sp;
	sp.setAll(0.5f);
	sp(1) = 0.01f;

	post_process(model, 0, sp);
	EXPECT_EQ(model.getStoppedMotors(), 0u);

	model.setFlightPhase(FlightPhase::FORWARD_FLIGHT);
	post_process(model, 0, sp);
	EXPECT_EQ(model.getStoppedMotors(), 0b10u);

	model.setFlightPhase(FlightPhase::TRANSITION_FF_TO_HF);
	// The phase change itself releases the motor; no new setpoint has to be processed first.
	EXPECT_EQ(model.getStoppedMotors(), 0u);
}

// Drives the model through its two topics: the collective tilt and thrust, and the arming state
// used for the spool-up hold. Time comes from the test clock, which the tests advance by hand.
class TiltrotorTest : public VtolTest
{
protected:
	void SetUp() override
	{
		VtolTest::SetUp();
		// Four rotors: 0 and 1 tilt forward on tilts 0 and 1 (0 .. 90 deg), 2 and 3 do not
		// tilt. One surface.
		set_quad_x();
		// The rotor's tilt parameter counts from one, with 1 meaning tilt 0. Control type 0 keeps
		// both tilts out of yaw and pitch, which leaves the collective tilt as their one use.
		set_params({{"CA_ROTOR0_TILT", 1}, {"CA_ROTOR1_TILT", 2},
			{"CA_SV_TL_COUNT", 2}, {"CA_SV_TL0_CT", 0}, {"CA_SV_TL1_CT", 0},
			{"CA_SV_CS_COUNT", 1}, {"CA_SV_CS0_TRQ_R", 1.f}, {"COM_SPOOLUP_TIME", 1.f}});
	}

	// The tilt is given as 0 (up) to 1 (forward). The model maps it to c = 2 * tilt - 1, so 0.9
	// becomes 0.8 and 0 becomes -1.
	void publish_extra(float tilt, float thrust)
	{
		tiltrotor_extra_controls_s extra{};
		extra.collective_tilt_normalized_setpoint = tilt;
		extra.collective_thrust_normalized_setpoint = thrust;
		_extra_pub.publish(extra);
	}

	void publish_armed(bool armed, hrt_abstime armed_time)
	{
		vehicle_status_s status{};
		status.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		status.armed_time = armed_time;
		_status_pub.publish(status);
	}

	vEDO::Publication<tiltrotor_extra_controls_s> _extra_pub{ORB_ID(tiltrotor_extra_controls)};
	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
};

TEST_F(TiltrotorTest, ConfigurationPutsTiltsOnTheRotorMatrixAfterTheSurfaces)
{
	ActuatorEffectivenessTiltrotorVTOL model(nullptr);
	const ActuatorEffectiveness::Configuration config = configure(model);
	EXPECT_EQ(config.num_actuators[0], 4);
	EXPECT_EQ(config.num_actuators[1], 3);
	EXPECT_EQ(config.num_actuators_matrix[0], 6);
	EXPECT_EQ(config.num_actuators_matrix[1], 1);
	// Seven actuators in the order four motors, one surface, two tilts. The tilts share matrix 0
	// with the motors, so they are its columns 4 and 5 although they are servos 1 and 2.
	const uint8_t expected_matrix[7] {0, 0, 0, 0, 1, 0, 0};

	for (int i = 0; i < 7; i++) {
		EXPECT_EQ(config.matrix_selection_indexes[i], expected_matrix[i]) << i;
	}

	// The thrust columns point up whatever the tilt.
	EXPECT_FLOAT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::THRUST_Z, 0), -6.5f);
	EXPECT_EQ(config.effectiveness_matrices[0](ActuatorEffectiveness::THRUST_X, 0), 0.f);
}

// Follows one model through a series of tilts, so the steps depend on each other: each expectation
// compares with the tilt stored by the step before.
TEST_F(TiltrotorTest, TiltChangesAskForANewMatrixWithTheActualTilt)
{
	ActuatorEffectivenessTiltrotorVTOL model(nullptr);
	configure(model);

	// After a parameter change: one more periodic update (with the actual tilt, still unknown).
	ActuatorEffectiveness::Configuration periodic{};
	EXPECT_TRUE(model.getEffectivenessMatrix(periodic, EffectivenessUpdateReason::NO_EXTERNAL_UPDATE));
	ActuatorEffectiveness::Configuration none{};
	EXPECT_FALSE(model.getEffectivenessMatrix(none, EffectivenessUpdateReason::NO_EXTERNAL_UPDATE));

	// The first tilt is only stored (the matrix was built upright, as the vehicle starts).
	ActuatorVector sp;
	publish_extra(0.f, 0.f);
	post_process(model, 0, sp);
	EXPECT_FLOAT_EQ(model.lastCollectiveTiltControl(), -1.f);
	EXPECT_FALSE(model.getEffectivenessMatrix(none, EffectivenessUpdateReason::NO_EXTERNAL_UPDATE));

	publish_extra(1.f, 0.f); // fully forward
	post_process(model, 0, sp);
	EXPECT_FLOAT_EQ(model.lastCollectiveTiltControl(), 1.f);

	ActuatorEffectiveness::Configuration tilted{};
	ASSERT_TRUE(model.getEffectivenessMatrix(tilted, EffectivenessUpdateReason::NO_EXTERNAL_UPDATE));
	// Rotor 0 at (1, 1) now points forward: its drag torque acts about x, its position moment too.
	EXPECT_NEAR(tilted.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 0), -6.5f, 1e-4f);
	EXPECT_FLOAT_EQ(tilted.effectiveness_matrices[0](ActuatorEffectiveness::THRUST_Z, 0), -6.5f);

	// Within 0.01 of the last one: no new matrix.
	publish_extra(0.996f, 0.f);
	// 0.996 maps to c = 0.992, which is 0.008 away from the stored 1.
	post_process(model, 0, sp);
	EXPECT_FALSE(model.getEffectivenessMatrix(none, EffectivenessUpdateReason::NO_EXTERNAL_UPDATE));

	// A parameter change computes the matrix upright again.
	const ActuatorEffectiveness::Configuration upright = configure(model);
	// Upright, the yaw entry of rotor 0 is its drag torque alone: 6.5 * 0.05 = 0.325.
	EXPECT_NEAR(upright.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 0), 0.325f, 1e-4f);
}

TEST_F(TiltrotorTest, TransitionLimitsTheStoredTiltButNotTheServos)
{
	ActuatorEffectivenessTiltrotorVTOL model(nullptr);
	configure(model);
	model.setFlightPhase(FlightPhase::TRANSITION_HF_TO_FF);
	publish_extra(0.9f, 0.f); // c = 0.8

	ActuatorVector sp;
	post_process(model, 0, sp);
	// The stored tilt, which shapes the matrix, stops at 0 in the transition forward, while the
	// servos still get the full 0.8.
	EXPECT_FLOAT_EQ(model.lastCollectiveTiltControl(), 0.f);
	EXPECT_FLOAT_EQ(sp(4), 0.8f);
	EXPECT_FLOAT_EQ(sp(5), 0.8f);

	model.setFlightPhase(FlightPhase::TRANSITION_FF_TO_HF);
	post_process(model, 0, sp);
	// In the back transition the stored tilt is held at upright, although the published tilt is
	// still 0.9.
	EXPECT_FLOAT_EQ(model.lastCollectiveTiltControl(), -1.f);
}

TEST_F(TiltrotorTest, ForwardTiltsAreHeldInHoverUntilSpooledUp)
{
	ActuatorEffectivenessTiltrotorVTOL model(nullptr);
	configure(model);
	publish_extra(0.f, 0.f); // c = -1: rotors up

	ActuatorVector sp;
	publish_armed(false, 0);
	post_process(model, 0, sp);
	// Disarmed counts as not spooled up, so the servos are held.
	EXPECT_TRUE(isnan(sp(4)));
	EXPECT_TRUE(isnan(sp(5)));

	const hrt_abstime armed_at = hrt_absolute_time();
	publish_armed(true, armed_at);
	// The earlier call left NaN in the vector, and a collective tilt added to NaN would stay NaN;
	// the vector is cleared before each check.
	sp.setZero();
	// 0.9 s after arming is still inside the 1 s spool-up; the further 0.2 s below makes it 1.1 s
	// and releases the tilts.
	vyr_test_clock_advance(900000);
	post_process(model, 0, sp);
	EXPECT_TRUE(isnan(sp(4)));

	vyr_test_clock_advance(200000);
	sp.setZero();
	post_process(model, 0, sp);
	EXPECT_FLOAT_EQ(sp(4), -1.f);

	// Outside hover the tilts always follow.
	publish_armed(false, 0);
	model.setFlightPhase(FlightPhase::FORWARD_FLIGHT);
	sp.setZero();
	post_process(model, 0, sp);
	EXPECT_FLOAT_EQ(sp(5), -1.f);
}

TEST_F(TiltrotorTest, ForwardFlightUsesTheCollectiveThrustAndStopsUntiltableMotors)
{
	ActuatorEffectivenessTiltrotorVTOL model(nullptr);
	configure(model);
	model.setFlightPhase(FlightPhase::FORWARD_FLIGHT);
	EXPECT_EQ(model.getStoppedMotors(), 0b1100u);

	publish_extra(1.f, 0.6f);
	ActuatorVector sp;
	sp.setAll(0.3f);
	post_process(model, 0, sp);

	for (int i = 0; i < 4; i++) {
		// The 0.3 from the allocation is replaced, not added to, on all four motors, including the
		// two that are stopped through the mask.
		EXPECT_FLOAT_EQ(sp(i), 0.6f) << i;
	}

	// 0.3 + 1 goes past the limit of 1 here; in the allocator the clipping follows this step.
	EXPECT_FLOAT_EQ(sp(4), 1.3f); // tilt allocation plus c
	EXPECT_EQ(model.getStoppedMotors(), 0b1100u);

	// A tilting motor at (nearly) zero thrust is stopped too.
	publish_extra(1.f, 0.01f);
	post_process(model, 0, sp);
	// Bits 0 and 1 for the idle tilting motors join bits 2 and 3, which forward flight stops at
	// any thrust.
	EXPECT_EQ(model.getStoppedMotors(), 0b1111u);

	model.setFlightPhase(FlightPhase::HOVER_FLIGHT);
	EXPECT_EQ(model.getStoppedMotors(), 0u);
}

} // namespace
