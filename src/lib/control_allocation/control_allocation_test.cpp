// The common allocation part and the pseudo-inverse: clipping, trims, slew rates, the normalised
// mix of a quadcopter X and its scales.

#include "control_allocation_pseudo_inverse.hpp"
#include "control_allocation_test_support.hpp"

#include <gtest/gtest.h>

#include <math.h>

using namespace control_allocation_test;
using ActuatorVector = ControlAllocation::ActuatorVector;

namespace
{

// Fills from actuator 0 on; entries beyond the list stay 0.
ActuatorVector vector_of(std::initializer_list<float> values)
{
	ActuatorVector v;
	int i = 0;

	for (float x : values) {
		v(i++) = x;
	}

	return v;
}

TEST(ControlAllocation, ClipsConfiguredActuatorsAndPinsInvertedLimitsToTheTrim)
{
	ControlAllocationPseudoInverse alloc;
	// Actuator 2 has its maximum (0.2) below its minimum (0.5); the fourth pair lies outside the
	// count of 3 given below.
	alloc.setActuatorMin(vector_of({0.f, -1.f, 0.5f, 0.f}));
	alloc.setActuatorMax(vector_of({1.f, 1.f, 0.2f, 1.f}));
	// First installation: no actuators configured yet, so the trim is taken unclipped.
	alloc.setEffectivenessMatrix(ControlAllocation::EffectivenessMatrix(), vector_of({0.f, 0.f, 0.3f, 0.f}),
				     ActuatorVector(), 3, true);
	EXPECT_FLOAT_EQ(alloc.getActuatorTrim()(2), 0.3f);

	ActuatorVector v = vector_of({1.5f, -2.f, 0.9f, 7.f});
	alloc.clipActuatorSetpoint(v);
	EXPECT_FLOAT_EQ(v(0), 1.f);
	EXPECT_FLOAT_EQ(v(1), -1.f);
	EXPECT_FLOAT_EQ(v(2), 0.3f); // max below min: the trim
	EXPECT_FLOAT_EQ(v(3), 7.f);  // not configured: untouched

	alloc.setActuatorSetpoint(vector_of({-0.5f, 0.5f}));
	EXPECT_FLOAT_EQ(alloc.getActuatorSetpoint()(0), 0.f);
	EXPECT_FLOAT_EQ(alloc.getActuatorSetpoint()(1), 0.5f);
}

TEST(ControlAllocation, TrimAndLinearisationPointAreClippedWithTheLimitsInForce)
{
	ControlAllocationPseudoInverse alloc;
	ControlAllocation::EffectivenessMatrix e;
	e(ControlAllocation::ROLL, 0) = 2.f;
	// Installs the count of 2 first: a trim is clipped with the count in force before the call, so
	// without this the second call would keep 0.4 + 0.8 = 1.2.
	alloc.setEffectivenessMatrix(e, ActuatorVector(), ActuatorVector(), 2, true);

	// Limits [0, 1]: trim 0.4 + linearisation point 0.8 -> 1 after the clip; the point itself
	// is taken clipped (1.5 -> 1) for the control trim.
	alloc.setEffectivenessMatrix(e, vector_of({0.4f, 0.f}), vector_of({0.8f, 1.5f}), 2, true);
	EXPECT_FLOAT_EQ(alloc.getActuatorTrim()(0), 1.f);
	EXPECT_FLOAT_EQ(alloc.getActuatorTrim()(1), 1.f);
	// Effectiveness 2 times the clipped linearisation point 0.8. The trim of 1 does not enter (it
	// would give 2), nor does actuator 1, whose column is zero.
	EXPECT_FLOAT_EQ(alloc.getControlTrim()(ControlAllocation::ROLL), 1.6f);
}

TEST(ControlAllocation, SlewRateLimitsTheChangePerCycle)
{
	// slew_s is the time for the full travel from min to the maximum of 1, so max_step = (1 - min)
	// * dt / slew_s, for example 2 * 0.004 / 2 = 0.004 over [-1, 1]. A slew_s of 0 switches the
	// limit off; max_step is then the widest step commanded, 0 to 1.
	struct Case {
		const char *name;
		float min;
		float slew_s;
		float dt;
		float max_step;
	};

	const Case cases[] = {
		{"2 s over [0, 1] at 4 ms", 0.f, 2.f, 0.004f, 0.002f},
		{"2 s over [-1, 1] at 4 ms", -1.f, 2.f, 0.004f, 0.004f},
		{"no limit", 0.f, 0.f, 0.004f, 1.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ControlAllocationPseudoInverse alloc;
		alloc.setActuatorMin(vector_of({c.min}));
		alloc.setSlewRateLimit(vector_of({c.slew_s}));
		ControlAllocation::EffectivenessMatrix e;
		e(ControlAllocation::THRUST_Z, 0) = -1.f;
		alloc.setEffectivenessMatrix(e, ActuatorVector(), ActuatorVector(), 1, true);

		float previous = 0.f;

		// The targets are 1, 0.5, 0 and 0.5. With a step of 0.002 the output goes 0.002, 0.004,
		// 0.002, 0.004: it never reaches a target, so each cycle must move, up or down, as the
		// check against 0 demands.
		for (float thrust : {-1.f, -0.5f, 0.f, -0.5f}) {
			alloc.setControlSetpoint(control(0.f, 0.f, 0.f, thrust));
			alloc.allocate();
			alloc.applySlewRateLimit(c.dt);
			alloc.clipActuatorSetpoint();
			const float now = alloc.getActuatorSetpoint()(0);
			EXPECT_LE(fabsf(now - previous), c.max_step + 1e-6f);
			EXPECT_GT(fabsf(now - previous), 0.f);
			previous = now;
		}
	}
}

TEST(ControlAllocationPseudoInverse, QuadXMixIsNormalisedPerAxis)
{
	ControlAllocationPseudoInverse alloc;
	alloc.setNormalizeRPY(true);
	alloc.setEffectivenessMatrix(quad_x(1.f), ActuatorVector(), ActuatorVector(), 4, true);

	// A zero control gives the trim (0 for motors); this also computes the mix.
	alloc.allocate();

	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(alloc.getActuatorSetpoint()(i), 0.f) << i;
	}

	// s is 1 / sqrt(2). Each row is a motor, with columns roll, pitch, yaw and z thrust. Motor 0
	// at (1, 1) has -1 for thrust because z points down: a command of -0.5 gives it +0.5.
	const float s = 0.70710678f;
	const float rows[4][4] {
		{-s, s, 1.f, -1.f},
		{s, -s, 1.f, -1.f},
		{s, s, -1.f, -1.f},
		{-s, -s, -1.f, -1.f},
	};
	const int axes[4] {ControlAllocation::ROLL, ControlAllocation::PITCH, ControlAllocation::YAW, ControlAllocation::THRUST_Z};

	for (int m = 0; m < 4; m++) {
		for (int a = 0; a < 4; a++) {
			EXPECT_NEAR(alloc.getMix()(m, axes[a]), rows[m][a], 1e-4f) << "motor " << m << " axis " << axes[a];
		}

		EXPECT_EQ(alloc.getMix()(m, ControlAllocation::THRUST_X), 0.f);
		EXPECT_EQ(alloc.getMix()(m, ControlAllocation::THRUST_Y), 0.f);
	}

	for (int m = 4; m < 16; m++) {
		for (int a = 0; a < 6; a++) {
			EXPECT_EQ(alloc.getMix()(m, a), 0.f);
		}
	}

	const ControlAllocation::ControlVector &scale = alloc.getControlAllocationScale();
	// In magnitude, a scale is the raw mix entry over the normalised one. Roll and pitch: 1 / (4 *
	// 6.5) = 0.0384615, over 0.7071 gives 0.0543928. Yaw: 1 / (4 * 6.5 * 0.05) = 0.769231, over 1.
	EXPECT_NEAR(scale(ControlAllocation::ROLL), 0.0543928f, 1e-6f);
	EXPECT_NEAR(scale(ControlAllocation::PITCH), 0.0543928f, 1e-6f);
	EXPECT_NEAR(scale(ControlAllocation::YAW), 0.769231f, 1e-5f);
	EXPECT_NEAR(scale(ControlAllocation::THRUST_Z), 0.0384615f, 1e-6f);
	// No authority along x and y: the z scale.
	EXPECT_NEAR(scale(ControlAllocation::THRUST_X), 0.0384615f, 1e-6f);
	EXPECT_NEAR(scale(ControlAllocation::THRUST_Y), 0.0384615f, 1e-6f);
}

TEST(ControlAllocationPseudoInverse, ArmLengthOnlyChangesTheRollPitchScale)
{
	ControlAllocationPseudoInverse alloc;
	alloc.setNormalizeRPY(true);
	alloc.setEffectivenessMatrix(quad_x(0.15f), ActuatorVector(), ActuatorVector(), 4, true);
	alloc.allocate();
	// With a lever of 0.15 the raw entry grows to 0.0384615 / 0.15 = 0.25641 and the scale to
	// 0.25641 / 0.7071 = 0.36262, which leaves the normalised entries as they were.
	EXPECT_NEAR(alloc.getControlAllocationScale()(ControlAllocation::ROLL), 0.3626189f, 1e-5f);
	EXPECT_NEAR(alloc.getMix()(0, ControlAllocation::ROLL), -0.70710678f, 1e-4f);
	EXPECT_NEAR(alloc.getMix()(0, ControlAllocation::YAW), 1.f, 1e-4f);
}

TEST(ControlAllocationPseudoInverse, WithoutNormalisationRollPitchYawKeepScaleOne)
{
	ControlAllocationPseudoInverse alloc;
	alloc.setEffectivenessMatrix(quad_x(1.f), ActuatorVector(), ActuatorVector(), 4, true);
	alloc.allocate();
	EXPECT_EQ(alloc.getControlAllocationScale()(ControlAllocation::ROLL), 1.f);
	EXPECT_EQ(alloc.getControlAllocationScale()(ControlAllocation::YAW), 1.f);
	// The raw entry, -1 / (4 * 6.5); the thrust column is normalised to -1 all the same.
	EXPECT_NEAR(alloc.getMix()(0, ControlAllocation::ROLL), -0.0384615f, 1e-6f);
	EXPECT_NEAR(alloc.getMix()(0, ControlAllocation::THRUST_Z), -1.f, 1e-5f);
}

TEST(ControlAllocationPseudoInverse, AllocatesUnclippedThroughTheMixAndReportsTheAchievedControl)
{
	ControlAllocationPseudoInverse alloc;
	alloc.setNormalizeRPY(true);
	alloc.setEffectivenessMatrix(quad_x(1.f), ActuatorVector(), ActuatorVector(), 4, true);
	alloc.setControlSetpoint(control(0.5f, 0.f, 0.f, -0.8f));
	alloc.allocate();
	EXPECT_NEAR(alloc.getActuatorSetpoint()(1), 0.8f + 0.5f * 0.70710678f, 1e-5f); // above 1: not clipped here
	EXPECT_NEAR(alloc.getActuatorSetpoint()(0), 0.8f - 0.5f * 0.70710678f, 1e-5f);

	// Computed from the unclipped setpoint, so the whole command comes back. Clipping motors 1 and
	// 2 from 1.1536 to 1 first would lower the reported roll and thrust.
	const ControlAllocation::ControlVector achieved = alloc.getAllocatedControl();
	EXPECT_NEAR(achieved(ControlAllocation::ROLL), 0.5f, 1e-5f);
	EXPECT_NEAR(achieved(ControlAllocation::THRUST_Z), -0.8f, 1e-5f);
	EXPECT_NEAR(achieved(ControlAllocation::YAW), 0.f, 1e-5f);
}

TEST(ControlAllocationPseudoInverse, SingularMatrixLeavesEveryActuatorAtItsTrim)
{
	ControlAllocationPseudoInverse alloc;
	// This call sets the count to 4, so the trims of the next one, inside [0, 1], pass the clip
	// unchanged. With a zero matrix even a full command adds nothing to them.
	alloc.setEffectivenessMatrix(ControlAllocation::EffectivenessMatrix(), ActuatorVector(), ActuatorVector(), 4,
				     true);
	alloc.setEffectivenessMatrix(ControlAllocation::EffectivenessMatrix(), vector_of({0.1f, 0.2f}), ActuatorVector(),
				     4, true);
	alloc.setControlSetpoint(control(1.f, 1.f, 1.f, -1.f));
	alloc.allocate();
	EXPECT_FLOAT_EQ(alloc.getActuatorSetpoint()(0), 0.1f);
	EXPECT_FLOAT_EQ(alloc.getActuatorSetpoint()(1), 0.2f);
	EXPECT_FLOAT_EQ(alloc.getActuatorSetpoint()(2), 0.f);
}

TEST(ControlAllocationPseudoInverse, MatrixChangeWithoutNormalisationUpdateKeepsTheScales)
{
	// The scales are recomputed only when update_scale is set and no failure is flagged; the pair
	// false/true is not among the cases.
	struct Case {
		const char *name;
		bool update_scale;
		bool failure_flag;
		bool scale_kept;
	};

	const Case cases[] = {
		{"configuration change rescales", true, false, false},
		{"motor activation change keeps", false, false, true},
		{"configuration change during a failure keeps", true, true, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ControlAllocationPseudoInverse alloc;
		alloc.setNormalizeRPY(true);
		alloc.setEffectivenessMatrix(quad_x(1.f), ActuatorVector(), ActuatorVector(), 4, true);
		// The mix and its scales are computed inside allocate(), so it has to run before a scale
		// is read, here for the reference and again after the change.
		alloc.allocate();
		const float roll_scale = alloc.getControlAllocationScale()(ControlAllocation::ROLL);

		// Motor 0 removed: its column zeroed.
		ControlAllocation::EffectivenessMatrix e = quad_x(1.f);

		for (int r = 0; r < 6; r++) {
			e(r, 0) = 0.f;
		}

		alloc.setHadActuatorFailure(c.failure_flag);
		alloc.setEffectivenessMatrix(e, ActuatorVector(), ActuatorVector(), 4, c.update_scale);
		alloc.allocate();
		const float now = alloc.getControlAllocationScale()(ControlAllocation::ROLL);

		if (c.scale_kept) {
			EXPECT_EQ(now, roll_scale);

		} else {
			EXPECT_GT(fabsf(now - roll_scale), 1e-4f);
		}

		// Holds in all three cases: the mix follows the new matrix even when the scales are kept,
		// so the removed motor gets no roll.
		EXPECT_EQ(alloc.getMix()(0, ControlAllocation::ROLL), 0.f);
	}
}

} // namespace
