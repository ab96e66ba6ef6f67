// Helicopter mixing: throttle and pitch curves, spool-up, the engage switch, tail compensation,
// the swash plate with servo linearisation, and the saturation report.

#include "actuator_effectiveness_helicopter.hpp"
#include "effectiveness_test_support.hpp"

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vyr/clock.h>

#include <math.h>

using namespace effectiveness_test;
using ActuatorVector = ActuatorEffectiveness::ActuatorVector;
using ControlVector = ActuatorEffectiveness::ControlVector;

namespace
{

// Checks the helicopter mixers by feeding them a control vector and comparing the outputs per
// actuator. A test sets parameters, builds and configures a model, then calls mix(), which runs
// updateSetpoint with fixed limits, and unallocated() where saturation matters. That order counts,
// because getUnallocatedControl takes no setpoint and can only report what the last updateSetpoint
// left in the model. Arming and the engage switch reach the model through published topics rather
// than arguments, and the spool-up is timed by the test clock.
class HelicopterTest : public EffectivenessTest
{
protected:
	void TearDown() override
	{
		// Leaves a disarmed record as the latest vehicle_status, so that the armed one from the
		// spool-up test is not what a later reader finds.
		publish_armed(false, 0);
		EffectivenessTest::TearDown();
	}

	// Mixes the control (roll, pitch, yaw, thrust z) with limits [-1, 1] (motors [0, 1]).
	static ActuatorVector mix(ActuatorEffectiveness &model, float roll, float pitch, float yaw, float thrust_z,
				  int num_motors = 1)
	{
		ControlVector c;
		c(ActuatorEffectiveness::ROLL) = roll;
		c(ActuatorEffectiveness::PITCH) = pitch;
		c(ActuatorEffectiveness::YAW) = yaw;
		c(ActuatorEffectiveness::THRUST_Z) = thrust_z;
		ActuatorVector min;
		min.setAll(-1.f);

		for (int i = 0; i < num_motors; i++) {
			// Motors cannot run backwards, so their lower limit is 0. With num_motors at 1 the
			// tail at index 1 keeps -1 and may swing both ways, as a tail servo does.
			min(i) = 0.f;
		}

		ActuatorVector max;
		max.setAll(1.f);
		ActuatorVector sp;
		model.updateSetpoint(c, 0, sp, min, max);
		return sp;
	}

	static control_allocator_status_s unallocated(ActuatorEffectiveness &model)
	{
		control_allocator_status_s status{};
		status.unallocated_thrust[0] = 0.25f; // the model leaves x and y of the thrust alone
		model.getUnallocatedControl(0, status);
		// Has to stay an EXPECT: a fatal ASSERT returns without a value, which does not compile in
		// a function that returns the status.
		EXPECT_EQ(status.unallocated_thrust[0], 0.25f);
		return status;
	}

	void publish_armed(bool armed, hrt_abstime armed_time)
	{
		vehicle_status_s status{};
		status.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_DISARMED;
		status.armed_time = armed_time;
		_status_pub.publish(status);
	}

	vEDO::Publication<vehicle_status_s> _status_pub{ORB_ID(vehicle_status)};
};

TEST_F(HelicopterTest, ConfigurationHasZeroColumnsAndTheSwashPlateTrims)
{
	set_params({{"CA_SV_CS0_TRIM", 0.1f}, {"CA_SV_CS1_TRIM", -0.2f}, {"CA_SV_CS2_TRIM", 0.3f}});

	struct Case {
		const char *name;
		ActuatorType tail;
		int motors;
	};

	for (const Case &c : {Case{"tail motor", ActuatorType::MOTORS, 2}, Case{"tail servo", ActuatorType::SERVOS, 1}}) {
		SCOPED_TRACE(c.name);
		ActuatorEffectivenessHelicopter model(nullptr, c.tail);
		EXPECT_STREQ(model.name(), "Helicopter");
		const ActuatorEffectiveness::Configuration config = configure(model);
		EXPECT_EQ(config.num_actuators[0], c.motors);
		// Five actuators either way: main motor, tail and three swash plate servos. Only the tail
		// changes group, so the split is 2 + 3 with a tail motor and 1 + 4 with a tail servo,
		// while the indices stay the same.
		EXPECT_EQ(config.num_actuators[1], 5 - c.motors);

		for (int col = 0; col < 5; col++) {
			for (int row = 0; row < 6; row++) {
				EXPECT_EQ(config.effectiveness_matrices[0](row, col), 0.f);
			}
		}

		EXPECT_EQ(config.trim[0](1), 0.f); // the tail
		// The CA_SV_CS trims count from the first swash plate servo at index 2. A tail servo at
		// index 1 does not shift them and takes no trim from them.
		EXPECT_FLOAT_EQ(config.trim[0](2), 0.1f);
		EXPECT_FLOAT_EQ(config.trim[0](3), -0.2f);
		EXPECT_FLOAT_EQ(config.trim[0](4), 0.3f);
	}
}

TEST_F(HelicopterTest, CurvesOfTheCollectiveThrust)
{
	struct Case {
		const char *name;
		float thrust_z;
		float collective;
	};

	const Case cases[] = {
		{"half thrust", -0.5f, 0.2f},
		{"no thrust", 0.f, -0.05f},
		{"beyond full thrust holds the last point", -1.2f, 0.45f},
		{"between points", -0.125f, 0.01125f},
	};

	ActuatorEffectivenessHelicopter model(nullptr, ActuatorType::MOTORS);
	configure(model);

	// The pitch curve is read at the negated thrust_z, since up is negative. At 0.125 a straight
	// line from -0.05 (no thrust) to 0.2 (half thrust) would give 0.0125; the expected 0.01125
	// shows that a curve point in between is used.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const ActuatorVector sp = mix(model, 0.f, 0.f, 0.f, c.thrust_z, 2);
		EXPECT_FLOAT_EQ(sp(0), 1.f); // the default throttle curve is flat
		EXPECT_NEAR(sp(2), c.collective, 1e-6f);
		EXPECT_NEAR(sp(3), c.collective, 1e-6f);
		EXPECT_NEAR(sp(4), c.collective, 1e-6f);
	}
}

TEST_F(HelicopterTest, ThrottleRampsUpAfterArming)
{
	set_param("COM_SPOOLUP_TIME", 1.f);
	ActuatorEffectivenessHelicopter model(nullptr, ActuatorType::MOTORS);
	configure(model);

	EXPECT_FLOAT_EQ(mix(model, 0.f, 0.f, 0.f, -0.5f)(0), 1.f); // disarmed: no ramp

	// The clock is in microseconds: 500000 after arming is 0.5 of the 1 s ramp, so the flat
	// throttle of 1 gives 0.5. A further 600000 makes 1.1 s, past the end, where the factor holds
	// at 1.
	publish_armed(true, hrt_absolute_time());
	vyr_test_clock_advance(500000);
	EXPECT_NEAR(mix(model, 0.f, 0.f, 0.f, -0.5f)(0), 0.5f, 1e-6f);
	vyr_test_clock_advance(600000);
	EXPECT_FLOAT_EQ(mix(model, 0.f, 0.f, 0.f, -0.5f)(0), 1.f);
}

TEST_F(HelicopterTest, EngageSwitchStopsTheMainMotor)
{
	ActuatorEffectivenessHelicopter model(nullptr, ActuatorType::MOTORS);
	configure(model);
	vEDO::Publication<manual_control_switches_s> switches_pub{ORB_ID(manual_control_switches)};
	manual_control_switches_s switches{};

	struct Case {
		uint8_t position;
		bool engaged;
	};

	const Case cases[] {
		{manual_control_switches_s::SWITCH_POS_MIDDLE, false},
		{manual_control_switches_s::SWITCH_POS_ON, true},
		{manual_control_switches_s::SWITCH_POS_OFF, false},
		{manual_control_switches_s::SWITCH_POS_NONE, true},
	};

	// The order of the cases matters: the model starts engaged and every case flips the state of
	// the one before, so a switch record that was not picked up would show. A stopped motor is an
	// output of NaN, not 0, and a switch that is not assigned (NONE) counts as engaged.
	for (const Case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.position));
		switches.engage_main_motor_switch = c.position;
		switches_pub.publish(switches);
		EXPECT_EQ(isnan(mix(model, 0.f, 0.f, 0.f, -0.5f)(0)), !c.engaged);
		// Kept between switch records.
		EXPECT_EQ(isnan(mix(model, 0.f, 0.f, 0.f, -0.5f)(0)), !c.engaged);
	}
}

TEST_F(HelicopterTest, TailCompensatesTheMainRotorAndReportsSaturation)
{
	set_params({{"CA_HELI_YAW_CP_S", 0.5f}, {"CA_HELI_YAW_CP_O", 0.1f}, {"CA_HELI_YAW_TH_S", 0.2f}});

	struct Case {
		const char *name;
		int ccw;
		float yaw;
		float tail;
		float unallocated_yaw;
	};

	// |0.2 - 0.1| * 0.5 + 1 * 0.2 = 0.25 of compensation at half thrust.
	const Case cases[] = {
		{"clockwise rotor", 0, 0.1f, 0.35f, 0.f},
		{"counter-clockwise rotor", 1, 0.1f, 0.15f, 0.f},
		{"above the top", 0, 0.9f, 1.15f, 1.f},
		{"above the top, counter-clockwise", 1, -0.9f, 1.15f, -1.f},
		{"below the bottom", 0, -1.5f, -1.25f, -1.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("CA_HELI_YAW_CCW", static_cast<float>(c.ccw));
		// Built anew after the parameter is set, so the rotor direction of the case before cannot
		// carry over.
		ActuatorEffectivenessHelicopter model(nullptr, ActuatorType::SERVOS);
		configure(model);
		// The tail is yaw times the rotor's sign, plus 0.25: clockwise 0.1 + 0.25 = 0.35,
		// counter-clockwise -0.1 + 0.25 = 0.15. The mixer does not clip, so 1.15 and -1.25 come
		// back beyond the limits.
		EXPECT_NEAR(mix(model, 0.f, 0.f, c.yaw, -0.5f)(1), c.tail, 1e-6f);
		// The sign is that of the yaw torque, not of the tail output. With a counter-clockwise
		// rotor, yaw -0.9 drives the tail above its top, yet the report is -1.
		EXPECT_EQ(unallocated(model).unallocated_torque[2], c.unallocated_yaw);
	}
}

TEST_F(HelicopterTest, SwashPlateMixesRollAndPitchByServoAngle)
{
	// Default servos at 0, 140 and 220 degrees.
	ActuatorEffectivenessHelicopter model(nullptr, ActuatorType::MOTORS);
	configure(model);
	const ActuatorVector sp = mix(model, 0.1f, 0.2f, 0.f, -0.5f, 2);
	const float angles[3] {0.f, 140.f, 220.f};

	for (int i = 0; i < 3; i++) {
		const float a = angles[i] * 0.017453292f;
		// Collective 0.2 at half thrust, plus pitch by the cosine and minus roll by the sine of
		// the servo's angle. At 0 degrees this is 0.2 + 0.2 = 0.4; at 140 degrees 0.2 - 0.153 -
		// 0.064 = -0.017.
		EXPECT_NEAR(sp(2 + i), 0.2f + 0.2f * cosf(a) - 0.1f * sinf(a), 1e-6f) << i;
	}
}

TEST_F(HelicopterTest, ServoLinearisation)
{
	set_param("CA_MAX_SVO_THROW", 45.f);
	ActuatorEffectivenessHelicopter model(nullptr, ActuatorType::MOTORS);
	configure(model);
	// Servo 0 (angle 0): collective 0.2 + pitch 0.3 = 0.5.
	EXPECT_NEAR(mix(model, 0.f, 0.3f, 0.f, -0.5f, 2)(2), 0.4601f, 1e-4f);
}

TEST_F(HelicopterTest, ServoCountIsLimitedPerType)
{
	struct Case {
		int stored;
		int single;
		int coaxial;
	};

	for (const Case &c : {Case{1, 3, 2}, Case{2, 3, 2}, Case{4, 4, 4}, Case{5, 4, 4}}) {
		SCOPED_TRACE(c.stored);
		set_param("CA_SP0_COUNT", static_cast<float>(c.stored));
		// Read straight after construction, without configure(), so the constructor itself has to
		// load and limit the count. The lower bound is 3 with a tail and 2 for coaxial rotors; the
		// upper is 4 for both.
		EXPECT_EQ(ActuatorEffectivenessHelicopter(nullptr, ActuatorType::MOTORS).geometry().num_swash_plate_servos, c.single);
		EXPECT_EQ(ActuatorEffectivenessHelicopterCoaxial(nullptr).geometry().num_swash_plate_servos, c.coaxial);
	}
}

TEST_F(HelicopterTest, SwashPlateSaturationByServoShare)
{
	// Servo 0 at angle 0 has no roll share: at its lower limit only pitch is saturated.
	set_params({{"CA_SP0_COUNT", 3}, {"CA_SP0_ANG1", 90.f}, {"CA_SP0_ANG2", 270.f}});
	ActuatorEffectivenessHelicopter model(nullptr, ActuatorType::MOTORS);
	configure(model);

	struct Case {
		const char *name;
		float roll, pitch;
		float unallocated_roll, unallocated_pitch;
	};

	const Case cases[] = {
		{"within the range", 0.f, 0.f, 0.f, 0.f},
		{"servo 0 below: pitch negative only", 0.f, -1.5f, 0.f, -1.f},
		{"servo 0 above: pitch positive", 0.f, 1.f, 0.f, 1.f},
		// Servo 1 (90 deg, roll share +1) below its minimum on a positive roll. (Its pitch share,
		// cos 90 deg in floating point, is not exactly zero: pitch is not checked here.)
		{"servo 1 below: roll positive", 1.5f, 0.f, 1.f, NAN},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The outputs are not needed here, only the saturation they leave in the model. With
		// collective 0.2, pitch -1.5 puts servo 0 at -1.3 and pitch 1 puts it at 1.2, both outside
		// [-1, 1].
		mix(model, c.roll, c.pitch, 0.f, -0.5f, 2);
		const control_allocator_status_s status = unallocated(model);
		EXPECT_EQ(status.unallocated_torque[0], c.unallocated_roll);
		// NAN marks an axis that is not checked; it has to be skipped, because NaN compares
		// unequal even to itself.
		if (!isnan(c.unallocated_pitch)) {
			EXPECT_EQ(status.unallocated_torque[1], c.unallocated_pitch);
		}
		EXPECT_EQ(status.unallocated_thrust[2], 0.f);
	}
}

TEST_F(HelicopterTest, CoaxialRotorsYawByTheirSpeedDifference)
{
	set_param("CA_SP0_COUNT", 2);
	ActuatorEffectivenessHelicopterCoaxial model(nullptr);
	const ActuatorEffectiveness::Configuration config = configure(model);
	EXPECT_EQ(config.num_actuators[0], 2);
	EXPECT_EQ(config.num_actuators[1], 2);

	struct Case {
		const char *name;
		float yaw, thrust_z;
		float m0, m1;
		float unallocated_yaw;
	};

	const Case cases[] = {
		{"within range", 0.1f, -0.5f, 0.4f, 0.6f, 0.f},
		{"rotor 1 above its maximum", 0.3f, -0.9f, 0.6f, 1.2f, -1.f},
		{"rotor 0 above its maximum", -0.3f, -0.9f, 1.2f, 0.6f, 1.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const ActuatorVector sp = mix(model, 0.f, 0.2f, c.yaw, c.thrust_z, 2);
		// Rotor 0 gets thrust minus yaw and rotor 1 thrust plus yaw: 0.5 and 0.1 give 0.4 and 0.6.
		// Beyond the limit nothing is clipped, so 0.9 + 0.3 stays 1.2.
		EXPECT_NEAR(sp(0), c.m0, 1e-6f);
		EXPECT_NEAR(sp(1), c.m1, 1e-6f);
		EXPECT_NEAR(sp(2), 0.2f, 1e-6f); // no collective on a coaxial swash plate
		EXPECT_EQ(unallocated(model).unallocated_torque[2], c.unallocated_yaw);
	}
}

} // namespace
