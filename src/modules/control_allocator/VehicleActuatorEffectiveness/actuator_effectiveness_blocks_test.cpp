// The building blocks of the airframe models: rotors from their geometry, tilt servos and
// control surfaces with flaps, spoilers and the PWM-centre trim reset.

#include "actuator_effectiveness_control_surfaces.hpp"
#include "actuator_effectiveness_rotors.hpp"
#include "actuator_effectiveness_tilts.hpp"
#include "effectiveness_test_support.hpp"

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/event.h>
#include <vyr_platform_common/events.h>

#include <support/platform_environment.h>
#include <support/stdout_capture.h>

#include <string.h>

using namespace effectiveness_test;
using matrix::Vector3f;
using Rotors = ActuatorEffectivenessRotors;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// Pi / 180, for expectations in radians against parameters given in degrees.
constexpr float kBlocksDegToRad = 0.017453292f;

class RotorsTest : public EffectivenessTest {};
class TiltsTest : public EffectivenessTest {};
class ControlSurfacesTest : public EffectivenessTest {};

// Checks one actuator's column of the matrix: rows 0 to 2 are its torque about x, y and z, rows 3
// to 5 its thrust along them.
void expect_column(const ActuatorEffectiveness::EffectivenessMatrix &e, int column, const Vector3f &torque,
		   const Vector3f &thrust)
{
	for (int r = 0; r < 3; r++) {
		EXPECT_NEAR(e(r, column), torque(r), 1e-5f) << "column " << column << " torque " << r;
		EXPECT_NEAR(e(3 + r, column), thrust(r), 1e-5f) << "column " << column << " thrust " << r;
	}
}

TEST_F(RotorsTest, QuadXColumnsFromTheParameters)
{
	set_quad_x();
	Rotors rotors(nullptr);
	ActuatorEffectiveness::Configuration none{};
	// Without an external update there is nothing to rebuild, and false tells the caller that the
	// configuration was not filled.
	EXPECT_FALSE(rotors.getEffectivenessMatrix(none, EffectivenessUpdateReason::NO_EXTERNAL_UPDATE));

	const ActuatorEffectiveness::Configuration config = configure(rotors);
	EXPECT_EQ(config.num_actuators[0], 4);
	EXPECT_EQ(config.num_actuators_matrix[0], 4);
	// CT (p x a) - CT KM a with a = (0, 0, -1), CT 6.5.
	expect_column(config.effectiveness_matrices[0], 0, Vector3f(-6.5f, 6.5f, 0.325f), Vector3f(0.f, 0.f, -6.5f));
	// For a vertical axis p x a is (-py, px, 0), so a rotor at (-1, -1) gives roll 6.5 and pitch
	// -6.5. The yaw part is 6.5 * 0.05 = 0.325, and its sign follows KM, which is negative for
	// rotors 2 and 3.
	expect_column(config.effectiveness_matrices[0], 1, Vector3f(6.5f, -6.5f, 0.325f), Vector3f(0.f, 0.f, -6.5f));
	expect_column(config.effectiveness_matrices[0], 2, Vector3f(6.5f, 6.5f, -0.325f), Vector3f(0.f, 0.f, -6.5f));
	expect_column(config.effectiveness_matrices[0], 3, Vector3f(-6.5f, -6.5f, -0.325f), Vector3f(0.f, 0.f, -6.5f));
	// The column behind the last rotor must stay zero, or the allocator would see a fifth motor.
	expect_column(config.effectiveness_matrices[0], 4, Vector3f(), Vector3f());

	// The masks hold one bit per rotor index, so four upward rotors give 0b1111.
	EXPECT_EQ(rotors.getMotors(), 0xfu);
	EXPECT_EQ(rotors.getUpwardsMotors(), 0xfu);
	EXPECT_EQ(rotors.getForwardsMotors(), 0u);
}

TEST_F(RotorsTest, GeometryEdgeCases)
{
	struct Case {
		const char *name;
		std::initializer_list<std::pair<const char *, float>> params;
		int expected_columns;
		Vector3f torque1;
		Vector3f thrust1;
	};

	// Column 1 is the one checked. An axis of length 2 still gives thrust 6.5 and not 13, because
	// it is normalised, and px = 1 adds pitch 6.5. A rotor that can produce nothing keeps its
	// column, so the rotors after it do not move to other outputs.
	const Case cases[] = {
		{"13 rotors count as 12", {{"CA_ROTOR_COUNT", 13}}, 12, Vector3f(0.f, 0.f, 0.325f), Vector3f(0.f, 0.f, -6.5f)},
		{"negative count is none", {{"CA_ROTOR_COUNT", -1}}, 0, Vector3f(), Vector3f()},
		{"only the direction of the axis matters", {{"CA_ROTOR_COUNT", 2}, {"CA_ROTOR1_AZ", -2.f}, {"CA_ROTOR1_PX", 1.f}},
			2, Vector3f(0.f, 6.5f, 0.325f), Vector3f(0.f, 0.f, -6.5f)},
		{"a zero axis keeps its index and a zero column", {{"CA_ROTOR_COUNT", 2}, {"CA_ROTOR1_AZ", 0.f}}, 2, Vector3f(), Vector3f()},
		{"a zero thrust coefficient alike", {{"CA_ROTOR_COUNT", 2}, {"CA_ROTOR1_CT", 0.f}}, 2, Vector3f(), Vector3f()},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The fixture resets parameters between tests, not between the cases of this loop, so a
		// case would otherwise inherit the geometry of the one before.
		param_reset_all();
		set_params(c.params);
		Rotors rotors(nullptr);
		const ActuatorEffectiveness::Configuration config = configure(rotors);
		EXPECT_EQ(config.num_actuators[0], c.expected_columns);
		expect_column(config.effectiveness_matrices[0], 1, c.torque1, c.thrust1);
	}
}

TEST_F(RotorsTest, ModelSwitchesOffPartsOfTheEffect)
{
	// Rotor 0 lifts at (1, 1), rotor 1 pushes at (-1, 0, 0.2).
	set_params({{"CA_ROTOR_COUNT", 2}, {"CA_ROTOR0_PX", 1.f}, {"CA_ROTOR0_PY", 1.f},
		{"CA_ROTOR1_PX", -1.f}, {"CA_ROTOR1_PZ", 0.2f}, {"CA_ROTOR1_AX", 1.f}, {"CA_ROTOR1_AZ", 0.f}});

	struct Case {
		const char *name;
		// A plain function pointer will do because the lambdas capture nothing. Each one sets its
		// switch before the matrix is built.
		void (*apply)(Rotors &);
		Vector3f torque0, thrust0, torque1, thrust1;
	};

	// For the pusher p x a is (-1, 0, 0.2) x (1, 0, 0) = (0, 0.2, 0), so its pitch is 6.5 * 0.2 =
	// 1.3, and its drag torque is -6.5 * 0.05 = -0.325 about x. Switching off yaw by differential
	// thrust clears only the yaw element, which is already zero for the pusher. With lift only,
	// the pusher's thrust of 6.5 is entered along -z while its torque stays as it was.
	const Case cases[] = {
		// The pusher's drag torque acts along its axis: about x.
		{"all on", [](Rotors &) {},
			Vector3f(-6.5f, 6.5f, 0.325f), Vector3f(0.f, 0.f, -6.5f), Vector3f(-0.325f, 1.3f, 0.f), Vector3f(6.5f, 0.f, 0.f)},
		{"no propeller torque", [](Rotors & r) { r.enablePropellerTorque(false); },
			Vector3f(-6.5f, 6.5f, 0.f), Vector3f(0.f, 0.f, -6.5f), Vector3f(0.f, 1.3f, 0.f), Vector3f(6.5f, 0.f, 0.f)},
		// The pusher loses its drag torque but keeps the moment of its position.
		{"no propeller torque off the vertical", [](Rotors & r) { r.enablePropellerTorqueNonUpwards(false); },
			Vector3f(-6.5f, 6.5f, 0.325f), Vector3f(0.f, 0.f, -6.5f), Vector3f(0.f, 1.3f, 0.f), Vector3f(6.5f, 0.f, 0.f)},
		{"no yaw by differential thrust", [](Rotors & r) { r.enableYawByDifferentialThrust(false); },
			Vector3f(-6.5f, 6.5f, 0.f), Vector3f(0.f, 0.f, -6.5f), Vector3f(-0.325f, 1.3f, 0.f), Vector3f(6.5f, 0.f, 0.f)},
		{"lift only", [](Rotors & r) { r.enableThreeDimensionalThrust(false); },
			Vector3f(-6.5f, 6.5f, 0.325f), Vector3f(0.f, 0.f, -6.5f), Vector3f(-0.325f, 1.3f, 0.f), Vector3f(0.f, 0.f, -6.5f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Rotors rotors(nullptr);
		c.apply(rotors);
		const ActuatorEffectiveness::Configuration config = configure(rotors);
		expect_column(config.effectiveness_matrices[0], 0, c.torque0, c.thrust0);
		expect_column(config.effectiveness_matrices[0], 1, c.torque1, c.thrust1);
		// The switches change the matrix only. A rotor counts as upwards or forwards by its axis,
		// so the masks are the same in each case.
		EXPECT_EQ(rotors.getUpwardsMotors(), 0b01u);
		EXPECT_EQ(rotors.getForwardsMotors(), 0b10u);
	}
}

TEST_F(RotorsTest, FixedAxesIgnoreTheAxisParameters)
{
	// The parameters ask for an axis along +z, which neither object may use: one must push along
	// +x and the other lift along -z. The drag torque moves with the axis, from roll to yaw.
	set_params({{"CA_ROTOR_COUNT", 1}, {"CA_ROTOR0_AX", 0.f}, {"CA_ROTOR0_AZ", 1.f}});
	Rotors forward(nullptr, Rotors::AxisConfiguration::FixedForward);
	Rotors upward(nullptr, Rotors::AxisConfiguration::FixedUpwards);
	// The masks are already valid after construction, before a matrix has been built.
	EXPECT_EQ(forward.getForwardsMotors(), 1u);
	EXPECT_EQ(upward.getUpwardsMotors(), 1u);
	expect_column(configure(forward).effectiveness_matrices[0], 0, Vector3f(-0.325f, 0.f, 0.f), Vector3f(6.5f, 0.f, 0.f));
	expect_column(configure(upward).effectiveness_matrices[0], 0, Vector3f(0.f, 0.f, 0.325f), Vector3f(0.f, 0.f, -6.5f));
}

TEST_F(RotorsTest, ColumnsStopAtTheSixteenthAndServosMustComeLast)
{
	set_param("CA_ROTOR_COUNT", 4);
	Rotors rotors(nullptr);
	ActuatorEffectiveness::EffectivenessMatrix e;
	// The matrix has 16 columns. Starting at 14 leaves room for columns 14 and 15, so two of the
	// four rotors are entered and the return value says so; starting at 16 leaves none.
	EXPECT_EQ(Rotors::computeEffectivenessMatrix(rotors.geometry(), e, 14), 2);
	EXPECT_NEAR(e(ActuatorEffectiveness::THRUST_Z, 15), -6.5f, 1e-6f);
	EXPECT_EQ(Rotors::computeEffectivenessMatrix(rotors.geometry(), e, 16), 0);

	ActuatorEffectiveness::Configuration config{};
	// Motors have to occupy the columns before the servos. With a servo already entered,
	// addActuators() must refuse, log the reason and leave the motor count at 0.
	config.addActuator(ActuatorType::SERVOS, Vector3f(), Vector3f());
	vyr_test::StdoutCapture out;
	EXPECT_FALSE(rotors.addActuators(config));
	EXPECT_NE(out.text().find("ERROR [VehicleActuatorEffectiveness] Wrong actuator ordering: servos need to be after motors"),
		  std::string::npos);
	EXPECT_EQ(config.num_actuators[0], 0);
}

TEST_F(RotorsTest, TiltsSetTheAxesOfTheirRotors)
{
	// The first argument tilts the axis away from straight up, the second turns the direction of
	// that tilt: a quarter turn of tilt points forward (+x), and a quarter turn of direction then
	// points it to the right (+y).
	EXPECT_NEAR((Rotors::tiltedAxis(0.f, 0.f) - Vector3f(0.f, 0.f, -1.f)).norm(), 0.f, 1e-6f);
	EXPECT_NEAR((Rotors::tiltedAxis(M_PI_2, 0.f) - Vector3f(1.f, 0.f, 0.f)).norm(), 0.f, 1e-6f);
	EXPECT_NEAR((Rotors::tiltedAxis(M_PI_2, M_PI_2) - Vector3f(0.f, 1.f, 0.f)).norm(), 0.f, 1e-6f);

	// Rotor 0 on tilt 0 (0 .. 90 deg forward), rotor 1 untilted, rotor 2 on a tilt beyond the count.
	set_params({{"CA_ROTOR_COUNT", 3}, {"CA_ROTOR0_TILT", 1}, {"CA_ROTOR2_TILT", 3}, {"CA_SV_TL_COUNT", 1}});
	// The last argument makes the rotors take their axes from tilts. CA_ROTORn_TILT counts from 1,
	// so 1 means tilt 0, and 3 means tilt 2, which does not exist with a count of 1.
	Rotors rotors(nullptr, Rotors::AxisConfiguration::Configurable, true);
	ActuatorEffectivenessTilts tilts(nullptr);

	struct Case {
		float control;
		float angle;
	};

	// The control range of -1 to 1 maps linearly onto the tilt's angles: (0 + 1) / 2 * 90 = 45
	// degrees. NaN, a control that is not set, gives the lower end.
	for (const Case &c : {Case{-1.f, 0.f}, Case{0.f, 45.f}, Case{1.f, 90.f}, Case{NAN, 0.f}}) {
		SCOPED_TRACE(c.control);
		// The returned mask names the rotors that no tilt moves: rotor 1, which has none, and
		// rotor 2, whose tilt is beyond the count.
		EXPECT_EQ(rotors.updateAxisFromTilts(tilts, c.control), 0b110u);
		const Vector3f expected = Rotors::tiltedAxis(c.angle * kBlocksDegToRad, 0.f);
		EXPECT_NEAR((rotors.geometry().rotors[0].axis - expected).norm(), 0.f, 1e-5f);
		EXPECT_NEAR((rotors.geometry().rotors[1].axis - Vector3f(0.f, 0.f, -1.f)).norm(), 0.f, 1e-6f);
	}
}

TEST_F(TiltsTest, TorqueSignsFromTheRotorsTheyTilt)
{
	// Tilt 0 yaws (front direction), tilt 1 pitches towards the back, tilt 2 both (towards the
	// front); rotors 0 and 1 on the right and left of the front direction.
	set_params({{"CA_ROTOR_COUNT", 4},
		{"CA_ROTOR0_PY", 1.f}, {"CA_ROTOR0_TILT", 1},
		{"CA_ROTOR1_PY", -1.f}, {"CA_ROTOR1_TILT", 2},
		{"CA_ROTOR2_PY", -1.f}, {"CA_ROTOR2_TILT", 3},
		{"CA_ROTOR3_PY", 0.005f}, {"CA_ROTOR3_TILT", 4},
		{"CA_SV_TL_COUNT", 4},
		{"CA_SV_TL0_CT", 1}, {"CA_SV_TL1_CT", 2}, {"CA_SV_TL1_TD", 180}, {"CA_SV_TL2_CT", 3}, {"CA_SV_TL3_CT", 1}});
	Rotors rotors(nullptr, Rotors::AxisConfiguration::Configurable, true);
	ActuatorEffectivenessTilts tilts(nullptr);
	// The signs depend on which side of the tilt direction a tilt's rotor sits, so they are worked
	// out from the rotor geometry before the tilts are added.
	tilts.updateTorqueSign(rotors.geometry());

	ActuatorEffectiveness::Configuration config{};
	ASSERT_TRUE(tilts.addActuators(config));
	ASSERT_EQ(config.num_actuators[1], 4);
	const ActuatorEffectiveness::EffectivenessMatrix &e = config.effectiveness_matrices[0];
	// CA_SV_TLn_CT selects the use: 1 yaw, 2 pitch, 3 both. A rotor on the right that tilts
	// forward pushes the nose to the left, which is negative yaw.
	EXPECT_EQ(e(ActuatorEffectiveness::YAW, 0), -1.f);   // right of the direction
	EXPECT_EQ(e(ActuatorEffectiveness::PITCH, 0), 0.f);
	EXPECT_EQ(e(ActuatorEffectiveness::YAW, 1), 0.f);
	EXPECT_EQ(e(ActuatorEffectiveness::PITCH, 1), 1.f);  // tilting backwards
	EXPECT_EQ(e(ActuatorEffectiveness::YAW, 2), 1.f);    // left
	EXPECT_EQ(e(ActuatorEffectiveness::PITCH, 2), -1.f); // tilting forwards
	// Rotor 3 sits 0.005 off the line. Such a small offset counts as centred, so it gives no yaw
	// although its tilt is set to control it.
	EXPECT_EQ(e(ActuatorEffectiveness::YAW, 3), 0.f);    // on the centre line
	EXPECT_TRUE(tilts.hasYawControl());
	EXPECT_EQ(tilts.getYawTorqueOfTilt(2), 1.f);

	// Pitch left out when disabled.
	ActuatorEffectivenessTilts no_pitch(nullptr);
	// With the second argument true the pitch entry of tilt 1 drops from 1 to 0, while the yaw of
	// tilt 2 stays at 1.
	no_pitch.updateTorqueSign(rotors.geometry(), true);
	ActuatorEffectiveness::Configuration config2{};
	no_pitch.addActuators(config2);
	EXPECT_EQ(config2.effectiveness_matrices[0](ActuatorEffectiveness::PITCH, 1), 0.f);
	EXPECT_EQ(config2.effectiveness_matrices[0](ActuatorEffectiveness::YAW, 2), 1.f);
}

TEST_F(TiltsTest, CountAboveFourIsFourAndAnglesAreInRadians)
{
	// Only four tilts are supported, so a count of 6 is cut and index 3 is the last valid one. The
	// maximum is not set here and comes from its default of 90 degrees.
	set_params({{"CA_SV_TL_COUNT", 6}, {"CA_SV_TL3_MINA", -30.f}, {"CA_SV_TL3_CT", 0}});
	ActuatorEffectivenessTilts tilts(nullptr);
	EXPECT_EQ(tilts.count(), 4);
	EXPECT_NEAR(tilts.config(3).min_angle, -30.f * kBlocksDegToRad, 1e-6f);
	EXPECT_NEAR(tilts.config(3).max_angle, 90.f * kBlocksDegToRad, 1e-6f);
}

TEST_F(ControlSurfacesTest, SurfacesWithTorqueAndTrimFlapsWithout)
{
	// Surface 1 has torque parameters on purpose: its type 9 is a flap, and they must be ignored.
	set_params({{"CA_SV_CS_COUNT", 2},
		{"CA_SV_CS0_TYPE", 1}, {"CA_SV_CS0_TRQ_R", -0.5f}, {"CA_SV_CS0_TRIM", 0.1f},
		{"CA_SV_CS1_TYPE", 9}, {"CA_SV_CS1_TRQ_R", 0.7f}, {"CA_SV_CS1_TRQ_P", 0.3f}});
	ActuatorEffectivenessControlSurfaces surfaces(nullptr);
	ActuatorEffectiveness::Configuration config{};
	// A motor in column 0 moves the surfaces to columns 1 and 2. The trim below must follow this
	// shift and be found at index 1, not 0.
	config.addActuator(ActuatorType::MOTORS, Vector3f(), Vector3f(1.f, 0.f, 0.f));
	ASSERT_TRUE(surfaces.addActuators(config));

	expect_column(config.effectiveness_matrices[0], 1, Vector3f(-0.5f, 0.f, 0.f), Vector3f());
	expect_column(config.effectiveness_matrices[0], 2, Vector3f(), Vector3f()); // a flap never controls attitude
	EXPECT_FLOAT_EQ(config.trim[0](1), 0.1f);
	// The flap has no torque but still counts as a servo, so it keeps its output.
	EXPECT_EQ(config.num_actuators[1], 2);

	set_param("CA_SV_CS_COUNT", 9);
	// The count is read again only here; 9 is then cut to the maximum of 8.
	surfaces.updateParams();
	EXPECT_EQ(surfaces.count(), 8);
}

TEST_F(ControlSurfacesTest, FlapsAndSpoilersSlewAtHalfPerSecond)
{
	set_params({{"CA_SV_CS_COUNT", 2}, {"CA_SV_CS0_FLAP", 0.5f}, {"CA_SV_CS1_SPOIL", -1.f}});
	ActuatorEffectivenessControlSurfaces surfaces(nullptr);

	// Flaps at 0 put a flap surface at the other end of its travel.
	ActuatorEffectiveness::ActuatorVector sp;
	// Surfaces start at index 3, so surface 0 is at 3 and surface 1 at 4. A flap control of 0 to 1
	// is spread over -1 to 1 and scaled: (2 * 0 - 1) * 0.5 = -0.5. Surface 1 has no flap scale and
	// stays at 0.
	surfaces.applyFlaps(0.f, 3, 0.1f, sp);
	EXPECT_FLOAT_EQ(sp(3), -0.5f);
	EXPECT_FLOAT_EQ(sp(4), 0.f);

	float elapsed = 0.f;
	float flap = -0.5f;

	// At 0.5 per second a step of 0.1 s moves the flap control by 0.05, so the way from 0 to 1
	// takes 20 steps or 2 s. The small margin absorbs the rounding of the repeated sums.
	while (flap < 0.5f - 1e-6f) {
		// Cleared each time so that the value read back comes from this call alone.
		sp.setZero();
		surfaces.applyFlaps(1.f, 3, 0.1f, sp);
		flap = sp(3);
		elapsed += 0.1f;
		// Ends the loop if the flap stops short of its target, which would otherwise keep the test
		// running forever.
		ASSERT_LT(elapsed, 3.f);
	}

	EXPECT_NEAR(elapsed, 2.f, 1e-3f);

	sp.setZero();
	// One second at 0.5 per second brings the spoiler control to 0.5, and the scale of -1 makes
	// that -0.5. Spoilers are not spread over both directions as flaps are.
	surfaces.applySpoilers(1.f, 0, 1.f, sp);
	EXPECT_FLOAT_EQ(sp(1), -0.5f);
}

TEST_F(ControlSurfacesTest, PwmCentresAreClampedAndResetTheSurfaceTrims)
{
	// The event topic must exist before the subscription, else the subscription starts at the
	// latest record rather than at the first one of this test.
	event_s ev{};
	events::send(ev);
	vEDO::Subscription events{ORB_ID(event)};

	// Drains what earlier code has sent, so that the next events read are those of the constructor
	// below.
	while (events.update(&ev)) {}

	// One PWM centre that is set is enough to reset the trims of all surfaces, also of those on
	// other outputs. Surface 1 has no trim, so it must not be reported.
	set_params({{"CA_SV_CS_COUNT", 3}, {"CA_SV_CS0_TRIM", 0.2f}, {"CA_SV_CS2_TRIM", -0.1f}, {"PWM_MAIN_CENT3", 2500}});

	// The capture has to start before the object is made, because the constructor itself clamps
	// the centre, resets the trims and sends the events.
	vyr_test::StdoutCapture out;
	ActuatorEffectivenessControlSurfaces surfaces(nullptr);
	EXPECT_NE(out.text().find("WARN  [VehicleActuatorEffectiveness] PWM_MAIN_CENT3 (2500) out of range, clamping to 2200"),
		  std::string::npos);

	// The clamped centre is written back to the parameter, not just used internally.
	int32_t center = 0;
	param_get(param_find("PWM_MAIN_CENT3"), &center);
	EXPECT_EQ(center, 2200);

	// Starts at a value other than 0, so a read that stores nothing is noticed.
	float trim = 1.f;
	param_get(param_find("CA_SV_CS0_TRIM"), &trim);
	EXPECT_EQ(trim, 0.f);
	param_get(param_find("CA_SV_CS2_TRIM"), &trim);
	EXPECT_EQ(trim, 0.f);
	// The object's own copy must be cleared along with the parameter, or it would go on adding the
	// old trim.
	EXPECT_EQ(surfaces.config(0).trim, 0.f);

	// One event per reset trim, with the surface index and the old trim.
	const struct {
		uint8_t index;
		float trim;
	} expected[] {{0, 0.2f}, {2, -0.1f}};

	for (const auto &e : expected) {
		ASSERT_TRUE(events.update(&ev));
		EXPECT_EQ(ev.id, events::ID("control_surfaces_reset_trim"));
		EXPECT_EQ(ev.log_levels, events::log_levels(events::LogLevel::Warning, events::LogLevel::Warning));
		EXPECT_EQ(ev.arguments[0], e.index);
		// The arguments are packed bytes: the index in byte 0 and the float from byte 1 on. That
		// address is not aligned for a float, so the value is copied out.
		float value;
		memcpy(&value, &ev.arguments[1], sizeof(value));
		EXPECT_FLOAT_EQ(value, e.trim);
	}

	// Two trims were reset, so a third event would mean that surface 1 was reported as well.
	EXPECT_FALSE(events.update(&ev));
}

TEST_F(ControlSurfacesTest, WithoutPwmCentresTheTrimsStay)
{
	// No PWM centre is set here, which leaves the surface trim as the only centring and so it must
	// survive construction.
	set_params({{"CA_SV_CS_COUNT", 1}, {"CA_SV_CS0_TRIM", 0.2f}});
	ActuatorEffectivenessControlSurfaces surfaces(nullptr);
	EXPECT_FLOAT_EQ(surfaces.config(0).trim, 0.2f);
}

} // namespace
