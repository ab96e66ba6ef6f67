// The function providers read on their own: the topics they follow, what they keep, what they
// start with, their failsafe values; and the motor thrust curve with the range mapping.

#include "functions/FunctionActuatorSet.hpp"
#include "functions/FunctionConstants.hpp"
#include "functions/FunctionInputs.hpp"
#include "functions/FunctionMotors.hpp"

#include <vEDO/Publication.hpp>

#include <gtest/gtest.h>

#include <float.h>
#include <math.h>

namespace
{

// One publication per topic for the whole program: a withdrawn publication's records are not
// read any more.
template<typename T>
void publish(const orb_metadata *id, T record)
{
	// There is one publication for each record type, bound to the id of the first call. A later
	// call with the same type but another id would still publish on the first topic.
	static vEDO::Publication<T> pub{id};
	record.timestamp = hrt_absolute_time();
	pub.publish(record);
}

// Lets the tests name functions by raw number, so they also notice when a number in the enum
// changes.
OutputFunction fn(int value) { return static_cast<OutputFunction>(value); }

// Each case passes a single value, so only bit 0 of the reversible mask matters.
TEST(MixerFunctions, ThrustCurveAndRangeMapping)
{
	struct Case {
		const char *name;
		float thrust_factor;
		float in;
		bool reversible;
		float expected; // NaN: stopped
	};
	// By hand: the linear 0.5 gives 2 * 0.5 - 1 = 0. A factor of 1 takes the square root first,
	// 0.25 to 0.5, and then maps to 0. A factor of 1.5 skips the curve, so 0.25 maps straight to
	// -0.5.
	const Case cases[] = {
		{"linear 0.5", 0.f, 0.5f, false, 0.f},
		{"linear 0", 0.f, 0.f, false, -1.f},
		{"linear 1", 0.f, 1.f, false, 1.f},
		{"negative stops", 0.f, -0.2f, false, NAN},
		{"tiny negative stays", 0.f, -FLT_EPSILON / 2.f, false, -1.f - FLT_EPSILON},
		{"NaN stays", 0.f, NAN, false, NAN},
		{"curve 0.3 at 0.5: 0.57338", 0.3f, 0.5f, false, 2.f * 0.57338f - 1.f},
		{"curve 0.3 at 1: still 1", 0.3f, 1.f, false, 1.f},
		{"curve 0.3 reversible at -0.5", 0.3f, -0.5f, true, -0.57338f},
		{"factor above 1 ignored", 1.5f, 0.25f, false, -0.5f},
		{"factor 1: square root", 1.f, 0.25f, false, 0.f},
		{"reversible keeps its range", 0.f, -0.7f, true, -0.7f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		float v = c.in;
		FunctionMotors::updateValues(c.reversible ? 1u : 0u, c.thrust_factor, &v, 1);

		// NaN is not near anything, itself included, so stopped motors need their own check.
		if (isnan(c.expected)) {
			EXPECT_TRUE(isnan(v)) << v;

		} else {
			// The expected 0.57338 is rounded to five decimals; the range mapping doubles that
			// error to at most 1e-5, which the tolerance covers.
			EXPECT_NEAR(v, c.expected, 2e-5f);
		}
	}
}

TEST(MixerFunctions, ConstantsAndParachute)
{
	FunctionConstantMin min;
	FunctionConstantMax max;
	FunctionParachute parachute;
	EXPECT_EQ(min.value(fn(1)), -1.f);
	EXPECT_EQ(min.defaultFailsafeValue(fn(1)), -1.f);
	EXPECT_EQ(max.value(fn(2)), 1.f);
	EXPECT_EQ(max.defaultFailsafeValue(fn(2)), 1.f);
	// The parachute is the one constant whose normal and failsafe values differ.
	EXPECT_EQ(parachute.value(fn(401)), -1.f);
	EXPECT_EQ(parachute.defaultFailsafeValue(fn(401)), 1.f);
	// Manual input does not override the failsafe value, so this checks the base class default of
	// NaN.
	EXPECT_TRUE(isnan(FunctionManualRC().defaultFailsafeValue(fn(402))));
}

TEST(MixerFunctions, SetActuatorCommandKeepsValuesPerSlot)
{
	// The command topic exists before the provider, as in the running system (a subscriber that
	// comes first starts with the latest record when the topic appears).
	publish(ORB_ID(vehicle_command), vehicle_command_s{});
	FunctionActuatorSet set;
	// Reads the empty command published above, which is not a set-actuator command and so must
	// leave every slot at NaN.
	set.update();
	EXPECT_TRUE(isnan(set.value(fn(301))));

	vehicle_command_s cmd{};
	cmd.command = vehicle_command_s::VEHICLE_CMD_DO_SET_ACTUATOR;
	cmd.param1 = 0.5f;
	cmd.param2 = NAN;
	cmd.param3 = -1.f;
	cmd.param4 = NAN;
	// 0.25 has an exact float form, so the exact comparison below holds after the provider's
	// conversion.
	cmd.param5 = 0.25;
	cmd.param6 = NAN;
	cmd.param7 = 0.4f; // rounds to set 0
	publish(ORB_ID(vehicle_command), cmd);

	// Differs from the first command in slot 1, so a provider that ignored param7 would show 0.9
	// there. 0.6 + 0.5 is cut to 1, while 0.4 + 0.5 is cut to 0.
	vehicle_command_s other_set = cmd;
	other_set.param1 = 0.9f;
	other_set.param7 = 0.6f; // set 1: not ours
	publish(ORB_ID(vehicle_command), other_set);

	vehicle_command_s other_command = cmd;
	other_command.command = vehicle_command_s::VEHICLE_CMD_CONFIGURE_ACTUATOR;
	other_command.param1 = 0.8f;
	publish(ORB_ID(vehicle_command), other_command);

	// One call has to drain all three queued commands: the first supplies the values, the other
	// two must be skipped.
	set.update();
	EXPECT_EQ(set.value(fn(301)), 0.5f);
	EXPECT_TRUE(isnan(set.value(fn(302))));
	EXPECT_EQ(set.value(fn(303)), -1.f);
	EXPECT_EQ(set.value(fn(305)), 0.25f);
	EXPECT_TRUE(isnan(set.value(fn(306))));

	// A later command changes only its finite parameters.
	cmd.param1 = NAN;
	cmd.param2 = 0.1f;
	cmd.param3 = NAN;
	cmd.param5 = NAN;
	cmd.param7 = 0.f;
	publish(ORB_ID(vehicle_command), cmd);
	set.update();
	EXPECT_EQ(set.value(fn(301)), 0.5f);
	EXPECT_EQ(set.value(fn(302)), 0.1f);
	EXPECT_EQ(set.value(fn(303)), -1.f);
	EXPECT_EQ(set.value(fn(305)), 0.25f);
}

// The starting values are checked before the first publication on these topics; after that each
// provider is updated once per record and read back.
TEST(MixerFunctions, InputsFollowTheirTopics)
{
	FunctionLandingGear gear;
	FunctionGripper gripper;
	FunctionLandingGearWheel wheel;
	FunctionGimbal gimbal;
	FunctionICEControl engine;
	FunctionManualRC rc;

	EXPECT_EQ(gear.value(fn(400)), -1.f) << "starts down";
	EXPECT_EQ(gripper.value(fn(430)), -1.f) << "starts released";
	EXPECT_EQ(wheel.value(fn(440)), 0.f);
	EXPECT_TRUE(isnan(gimbal.value(fn(421))));
	EXPECT_TRUE(isnan(engine.value(fn(451))));
	EXPECT_TRUE(isnan(rc.value(fn(404))));

	struct GearStep {
		int8_t command;
		float expected;
	};

	// The order matters: "keep" comes after "up", so the expected 1 can only be the value held
	// from the step before.
	for (const GearStep &s : {GearStep{landing_gear_s::GEAR_UP, 1.f}, GearStep{landing_gear_s::GEAR_KEEP, 1.f},
				   GearStep{landing_gear_s::GEAR_DOWN, -1.f}}) {
		landing_gear_s record{};
		record.landing_gear = s.command;
		publish(ORB_ID(landing_gear), record);
		gear.update();
		EXPECT_EQ(gear.value(fn(400)), s.expected) << "gear command " << int(s.command);
	}

	// The step with 5 is neither grab nor release and must leave the 1 from the grab in place.
	for (const GearStep &s : {GearStep{gripper_s::COMMAND_GRAB, 1.f}, GearStep{5, 1.f},
				   GearStep{gripper_s::COMMAND_RELEASE, -1.f}}) {
		gripper_s record{};
		record.command = s.command;
		publish(ORB_ID(gripper), record);
		gripper.update();
		EXPECT_EQ(gripper.value(fn(430)), s.expected) << "gripper command " << int(s.command);
	}

	landing_gear_wheel_s w{};
	w.normalized_wheel_setpoint = -0.3f;
	publish(ORB_ID(landing_gear_wheel), w);
	wheel.update();
	EXPECT_EQ(wheel.value(fn(440)), -0.3f);

	gimbal_controls_s g{};
	g.control[0] = 0.1f;
	g.control[1] = 0.2f;
	g.control[2] = 0.3f;
	publish(ORB_ID(gimbal_controls), g);
	gimbal.update();
	EXPECT_EQ(gimbal.value(fn(420)), 0.1f);
	EXPECT_EQ(gimbal.value(fn(422)), 0.3f);

	internal_combustion_engine_control_s e{};
	e.ignition_on = true;
	e.throttle_control = 0.25f;
	e.choke_control = 0.f;
	e.starter_engine_control = 1.f;
	publish(ORB_ID(internal_combustion_engine_control), e);
	engine.update();
	// Expected values follow 2x - 1: ignition on gives 1, throttle 0.25 gives -0.5, choke 0 gives
	// -1 and starter 1 gives 1.
	EXPECT_EQ(engine.value(fn(450)), 1.f);
	EXPECT_EQ(engine.value(fn(451)), -0.5f);
	EXPECT_EQ(engine.value(fn(452)), -1.f);
	EXPECT_EQ(engine.value(fn(453)), 1.f);

	manual_control_setpoint_s m{};
	m.valid = true;
	m.roll = 0.1f;
	m.pitch = 0.2f;
	m.throttle = 0.3f;
	m.yaw = 0.4f;
	m.flaps = 0.5f;
	m.aux1 = 0.6f;
	m.aux6 = -0.6f;
	publish(ORB_ID(manual_control_setpoint), m);
	rc.update();
	// Lists the inputs in function order from 402. The four zeros are aux2 to aux5, which the
	// record leaves at their initial 0.
	const float expected[11] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.f, 0.f, 0.f, 0.f, -0.6f};

	for (int i = 0; i < 11; i++) {
		EXPECT_EQ(rc.value(fn(402 + i)), expected[i]) << "function " << 402 + i;
	}

	// The stick values stay in the record, so the NaN results below can come only from the valid
	// flag. The first and the last function stand for the whole range.
	m.valid = false;
	publish(ORB_ID(manual_control_setpoint), m);
	rc.update();
	EXPECT_TRUE(isnan(rc.value(fn(402))));
	EXPECT_TRUE(isnan(rc.value(fn(412))));
}

} // namespace
