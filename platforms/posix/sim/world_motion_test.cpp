// The world's motion: scripted rotation and pushes, the dynamics driven by the output pins, and
// hostsim's handles on them, on the test clock.
#include "host_airframes.hpp"
#include "motor_commands.hpp"
#include "vehicle_choice.hpp"
#include "world.hpp"
#include "world_motion.hpp"

#include <drivers/drv_pwm_output.h>
#include <support/command.h>
#include <support/platform_environment.h>
#include <support/test_params.h>
#include <support/timer_outputs.h>
#include <vyr/clock.h>
#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int hostsim_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using matrix::Eulerf;
using matrix::Vector3f;
using vyr::sim::world;
using vyr::sim::world_motion;
using vyr::sim::WorldState;

constexpr float kRadToDeg = 57.2957795f;

vyr_test::CommandResult hostsim(const std::string &words)
{
	return vyr_test::run_entry(hostsim_main, "hostsim", words);
}

// The number after `label` on its line of hostsim status, the n-th (0-based).
float status_value(const std::string &label, int n)
{
	const std::string out = hostsim("status").out;
	const size_t at = out.find("\n" + label);
	EXPECT_NE(at, std::string::npos) << label;

	if (at == std::string::npos) {
		return NAN;
	}

	const char *p = out.c_str() + at + 1 + label.size();

	for (int i = 0; i <= n; i++) {
		char *end = nullptr;
		const float v = strtof(p, &end);

		if (end == p) {
			return NAN;
		}

		if (i == n) {
			return v;
		}

		p = end;
	}

	return NAN;
}

float yaw_deg(const WorldState &s)
{
	return Eulerf(s.attitude).psi() * kRadToDeg;
}

class WorldMotionTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		world().reset();
		world_motion().reset();
		world_motion().start();
		vyr_test::reset_timer_outputs();
		// The quadcopter, whatever a test before chose.
		world_motion().set_vehicle(vyr::sim::default_host_vehicle());
	}

	void TearDown() override
	{
		world_motion().set_vehicle(vyr::sim::default_host_vehicle());
		world_motion().reset();
		world().reset();
		vyr_test::reset_timer_outputs();
	}

	// Outputs 1-4 as PWM at 400 Hz, switched on, with these pulses.
	void pulses(int p1, int p2, int p3, int p4) { outputs({p1, p2, p3, p4}); }

	// Outputs 1.. (at most 6, the first two timers) as PWM at 400 Hz, switched on, with these
	// pulses.
	void outputs(std::initializer_list<int> pulses_us)
	{
		if (!_outputs_on) {
			ASSERT_EQ(up_pwm_servo_init(0x3f), 0x3f);
			ASSERT_EQ(up_pwm_servo_set_rate_group_update(0, 400), 0);
			ASSERT_EQ(up_pwm_servo_set_rate_group_update(2, 400), 0);
			ASSERT_EQ(up_pwm_servo_arm(true, 0x3f), 0);
			_outputs_on = true;
		}

		unsigned i = 0;

		for (int p : pulses_us) {
			ASSERT_EQ(up_pwm_servo_set(i++, static_cast<uint16_t>(p)), 0);
		}
	}

	bool _outputs_on{false};
};

TEST_F(WorldMotionTest, RotatingTurnsTheAttitudeAndTheSensedQuantitiesAndStoppingHoldsIt)
{
	const WorldState before = world().state();
	ASSERT_EQ(hostsim("rotate 0 0 45").status, 0);
	vyr_test_clock_advance(1'000'000);
	const WorldState turning = world().state();
	EXPECT_NEAR(turning.rate_rad_s(2) * kRadToDeg, 45.f, 1e-3f) << "the gyroscopes see the rate";
	EXPECT_NEAR(yaw_deg(turning), 45.f, 0.5f);
	vyr_test_clock_advance(1'000'000);
	ASSERT_EQ(hostsim("rotate 0 0 0").status, 0);
	const WorldState reached = world().state();
	EXPECT_NEAR(yaw_deg(reached), 90.f, 2.f);
	EXPECT_NEAR(reached.attitude_deg(2), 90.f, 2.f);
	EXPECT_EQ(reached.rate_rad_s.norm(), 0.f);

	// The field turned with the body (heading east: the north component is now on the body's
	// left), gravity stays down.
	EXPECT_NEAR(reached.field_gauss(1), -before.field_gauss(0), 0.02f);
	EXPECT_NEAR(reached.field_gauss(2), before.field_gauss(2), 1e-3f);
	EXPECT_NEAR(reached.specific_force_m_s2(2), -9.80665f, 1e-3f);

	vyr_test_clock_advance(1'000'000);
	EXPECT_NEAR(yaw_deg(world().state()), yaw_deg(reached), 1e-4f) << "held";
	EXPECT_EQ(vyr_test_clock_next_event() == UINT64_MAX || vyr_test_clock_next_event() > vyr_clock_us(), true);

	// A roll rotation tilts gravity in the body.
	ASSERT_EQ(hostsim("rotate 30 0 0").status, 0);
	vyr_test_clock_advance(1'000'000);
	ASSERT_EQ(hostsim("rotate 0 0 0").status, 0);
	EXPECT_NEAR(world().state().attitude_deg(0), 30.f, 0.5f);
	EXPECT_NEAR(world().state().specific_force_m_s2(1), -9.80665f * sinf(30.f / kRadToDeg), 0.1f);
}

TEST_F(WorldMotionTest, APushTurnsTheBodyWithinATenthOfASecondAndThenLeavesIt)
{
	ASSERT_EQ(hostsim("push 10 0 -20").status, 0);
	vyr_test_clock_advance(50'000);
	EXPECT_NEAR(world().state().rate_rad_s(0) * kRadToDeg, 100.f, 0.1f) << "the gyroscopes see the push";
	vyr_test_clock_advance(100'000);
	const WorldState s = world().state();
	EXPECT_NEAR(s.attitude_deg(0), 10.f, 0.3f);
	EXPECT_NEAR(s.attitude_deg(2), -20.f, 0.3f);
	EXPECT_EQ(s.rate_rad_s.norm(), 0.f);
	EXPECT_NE(hostsim("status").out.find("\nmode: scripted\n"), std::string::npos);
}

TEST_F(WorldMotionTest, TheMotorsOnTheOutputPinsMoveADynamicWorld)
{
	pulses(1000, 1000, 1000, 1000); // disarmed
	ASSERT_EQ(hostsim("dynamics on").status, 0);
	EXPECT_NE(hostsim("status").out.find("\nmode: dynamic\n"), std::string::npos);
	vyr_test_clock_advance(500'000);
	EXPECT_EQ(world().state().position_ned_m.norm(), 0.f) << "at rest, motors off";
	EXPECT_EQ(world().state().motor_rad_s[0], 0.f);

	pulses(1100, 1100, 1100, 1100); // armed idle
	vyr_test_clock_advance(500'000);
	EXPECT_EQ(world().state().position_ned_m.norm(), 0.f) << "at rest, motors idle";
	EXPECT_GT(world().state().motor_rad_s[3], 100.f);

	pulses(1740, 1740, 1740, 1740); // 0.8: well above hover
	vyr_test_clock_advance(1'000'000);
	WorldState s = world().state();
	EXPECT_LT(s.position_ned_m(2), -0.5f);
	EXPECT_NEAR(s.altitude_m, 400.f - s.position_ned_m(2), 1e-3f) << "the altitude follows the body";
	EXPECT_LT(s.static_pressure_pa, vyr::sim::World::pressure_at_altitude(400.3f));
	EXPECT_LT(s.velocity_ned_m_s(2), -0.5f);
	EXPECT_NEAR(status_value("position NED: ", 2), s.position_ned_m(2), 0.1f);
	EXPECT_NEAR(status_value("motors: ", 0), s.motor_rad_s[0], 20.f);

	// Off again: it falls back and rests on the ground.
	pulses(1000, 1000, 1000, 1000);
	vyr_test_clock_advance(3'000'000);
	s = world().state();
	EXPECT_EQ(s.position_ned_m(2), 0.f);
	EXPECT_EQ(s.velocity_ned_m_s.norm(), 0.f);

	// Off: scripted, held where it is.
	ASSERT_EQ(hostsim("dynamics off").status, 0);
	EXPECT_NE(hostsim("status").out.find("\nmode: scripted\n"), std::string::npos);
}

// A body resting on the ground with its motors stopped costs no steps: it is looked at now and
// then, and moves again as soon as the motors or the wind change.
TEST_F(WorldMotionTest, ABodyAtRestIsOnlyLookedAtUntilItsMotorsOrTheWindChange)
{
	pulses(1000, 1000, 1000, 1000); // disarmed
	ASSERT_EQ(hostsim("dynamics on").status, 0);
	vyr_test_clock_advance(200'000);
	EXPECT_TRUE(world_motion().settled());
	const WorldState rest = world().state();
	vyr_test_clock_advance(2'000'000);
	const WorldState later = world().state();
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(later.position_ned_m(i), rest.position_ned_m(i)) << i;
		EXPECT_EQ(later.attitude_deg(i), rest.attitude_deg(i)) << i;
	}

	EXPECT_TRUE(world_motion().settled());

	// A wind that the ground's grip holds: stepped with it, and at rest again where it was.
	ASSERT_EQ(hostsim("set wind 1 0 0").status, 0);
	vyr_test_clock_advance(100'000);
	EXPECT_TRUE(world_motion().settled());
	EXPECT_EQ(world().state().position_ned_m.norm(), rest.position_ned_m.norm()) << "held by the ground";

	// The motors take off within a look and the spin-up.
	pulses(1740, 1740, 1740, 1740);
	vyr_test_clock_advance(vyr::sim::WorldMotion::kSettledLookUs);
	EXPECT_FALSE(world_motion().settled());
	EXPECT_GT(world().state().motor_rad_s[0], 0.f);
	vyr_test_clock_advance(1'000'000);
	EXPECT_LT(world().state().position_ned_m(2), -0.5f);
}

// Each motor turns with the pulse on the pin its ESC is wired to. The firmware's output functions
// rewire nothing: a firmware that drives motor 1 on output 2 spins whatever output 2 feeds.
TEST_F(WorldMotionTest, EachMotorReadsThePinItsEscIsWiredTo)
{
	// The quadcopter with motors 1 and 2 wired to outputs 2 and 1.
	static const vyr::sim::HostVehicle swapped = [] {
		vyr::sim::HostVehicle v = vyr::sim::default_host_vehicle();
		v.outputs[0].motor = 1;
		v.outputs[1].motor = 0;
		return v;
	}();

	struct Case {
		const char *name;
		const vyr::sim::HostVehicle &vehicle;
		bool firmware_swapped; // PWM_MAIN_FUNC1 and 2 give motor 2 and motor 1
		int pulses[4];
		int spinning; // 0-based motor that turns
	} cases[] = {
		{"output 1 feeds motor 1", vyr::sim::default_host_vehicle(), false, {1500, 1000, 1000, 1000}, 0},
		{"output 4 feeds motor 4", vyr::sim::default_host_vehicle(), false, {1000, 1000, 1000, 1500}, 3},
		{"the firmware's functions rewire nothing", vyr::sim::default_host_vehicle(), true, {1500, 1000, 1000, 1000}, 0},
		{"swapped wires: output 1 feeds motor 2", swapped, false, {1500, 1000, 1000, 1000}, 1},
		{"swapped wires: output 2 feeds motor 1", swapped, false, {1000, 1500, 1000, 1000}, 0},
		{"swapped wires: output 3 as before", swapped, false, {1000, 1000, 1500, 1000}, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"PWM_MAIN_FUNC1", c.firmware_swapped ? 102.f : 101.f},
			{"PWM_MAIN_FUNC2", c.firmware_swapped ? 101.f : 102.f}});
		world_motion().reset();
		world_motion().set_vehicle(c.vehicle);
		pulses(c.pulses[0], c.pulses[1], c.pulses[2], c.pulses[3]);
		ASSERT_EQ(hostsim("dynamics on").status, 0);
		vyr_test_clock_advance(300'000);
		const WorldState s = world().state();
		ASSERT_EQ(s.motor_count, 4);
		int driven = -1; // the output with a running pulse

		for (int pin = 0; pin < 4; pin++) {
			driven = c.pulses[pin] > 1000 ? pin : driven;
		}

		EXPECT_EQ(world_motion().channel_of_motor(c.spinning), driven);

		for (int m = 0; m < 4; m++) {
			if (m == c.spinning) {
				EXPECT_GT(s.motor_rad_s[m], 300.f);

			} else {
				EXPECT_LT(s.motor_rad_s[m], 1.f) << m;
			}
		}
	}

	vyr_test::set_params({{"PWM_MAIN_FUNC1", 101.f}, {"PWM_MAIN_FUNC2", 102.f}});
}

// The ESCs know only their own calibration, never the firmware's output limits: at or below
// 1000 us a motor stands still, from there to 2000 us it runs from idle to full. A disarmed pulse
// equal to the firmware's minimum (1000 us) stops it; the firmware's limits change nothing.
TEST_F(WorldMotionTest, EscsReadPulsesByTheirOwnCalibration)
{
	// The steady speed of a command: the square root of its thrust share (vehicle_dynamics.hpp).
	const auto speed = [](float command) {
		return vyr::sim::VehicleDynamics::kMaxMotorSpeed_rad_s
		       * sqrtf(vyr::sim::VehicleDynamics::kIdleThrust + (1.f - vyr::sim::VehicleDynamics::kIdleThrust) * command);
	};

	struct Case {
		const char *name;
		int min_us, max_us; // the firmware's PWM_MAIN_MIN1 and MAX1
		int pulse_us;
		float rad_s;
	};

	const Case cases[] = {
		{"the firmware's minimum at 1000 us, disarmed", 1000, 2000, 1000, 0.f},
		{"below the ESC's range", 1100, 1900, 900, 0.f},
		{"the firmware's armed minimum: idle", 1100, 1900, 1100, speed(0.1f)},
		{"the same pulse with other limits", 1000, 2000, 1100, speed(0.1f)},
		{"the firmware's maximum is not full", 1100, 1900, 1900, speed(0.9f)},
		{"full at 2000 us", 1100, 1900, 2000, speed(1.f)},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_params({{"PWM_MAIN_MIN1", static_cast<float>(c.min_us)}, {"PWM_MAIN_MAX1", static_cast<float>(c.max_us)}});
		world_motion().reset();
		world().reset();
		pulses(c.pulse_us, 1000, 1000, 1000);
		ASSERT_EQ(hostsim("dynamics on").status, 0);
		vyr_test_clock_advance(400'000); // spun up (30 ms lag); too short to leave the ground
		EXPECT_NEAR(world().state().motor_rad_s[0], c.rad_s, 1.f);
	}
}

// hostsim status gives one speed per motor of the airframe, whether the world is dynamic or
// scripted (where no motor turns).
TEST_F(WorldMotionTest, StatusListsEveryMotorOfTheAirframeInEitherMode)
{
	const auto motors = [] {
		const std::string out = hostsim("status").out;
		const size_t at = out.find("\nmotors:");
		return at == std::string::npos ? std::string("(none)") : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
	};

	EXPECT_EQ(motors(), "motors: 0.0 0.0 0.0 0.0") << "scripted";
	pulses(1500, 1100, 1000, 1000);
	ASSERT_EQ(hostsim("dynamics on").status, 0);
	vyr_test_clock_advance(100'000);
	const std::string dynamic = motors();
	EXPECT_EQ(std::count(dynamic.begin(), dynamic.end(), ' '), 4) << dynamic;
	EXPECT_GT(status_value("motors: ", 0), 500.f);
	EXPECT_GT(status_value("motors: ", 1), 300.f);
	EXPECT_EQ(status_value("motors: ", 2), 0.f);
	ASSERT_EQ(hostsim("dynamics off").status, 0);
	EXPECT_EQ(motors(), "motors: 0.0 0.0 0.0 0.0") << "scripted again";
}

TEST(ServoCommand, APulseGivesTheServosPlaceBetweenItsLimitsAroundItsCentre)
{
	using vyr::sim::OutputChannel;
	const OutputChannel linear{-1, 0, 1000.f, 2000.f, 0.f};
	const OutputChannel centred{-1, 0, 1000.f, 2000.f, 1600.f};
	const struct {
		const char *name;
		const OutputChannel &channel;
		float pulse_us, command;
	} cases[] = {
		{"minimum", linear, 1000.f, -1.f}, {"middle", linear, 1500.f, 0.f}, {"quarter", linear, 1750.f, 0.5f},
		{"beyond the maximum", linear, 2200.f, 1.f}, {"below the minimum", linear, 900.f, -1.f},
		{"at the centre", centred, 1600.f, 0.f}, {"half below the centre", centred, 1300.f, -0.5f},
		{"half above the centre", centred, 1800.f, 0.5f}, {"no number", centred, NAN, 0.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_FLOAT_EQ(vyr::sim::servo_command(c.channel, c.pulse_us), c.command);
	}
}

TEST_F(WorldMotionTest, EachServoMovesItsSurfaceAsItsChannelSaysAndTheLaunchThrowsTheBody)
{
	// The host plane: its motor on output 1, left aileron, right aileron, elevator and rudder on
	// outputs 2 to 5, each servo centred at 1500 us. The firmware's reversal and centre of the
	// elevator's output move no servo.
	ASSERT_EQ(hostsim("vehicle plane").status, 0);
	vyr_test::set_params({{"PWM_MAIN_CENT4", 1600}, {"PWM_MAIN_REV", 1 << 3}});

	const struct {
		const char *name;
		int aileron_left, aileron_right, elevator, rudder;
		int axis, sign; // the rate that builds up
	} cases[] = {
		{"roll right", 1000, 2000, 1500, 1500, 0, 1},
		{"roll left", 2000, 1000, 1500, 1500, 0, -1},
		{"pitch up", 1500, 1500, 1900, 1500, 1, 1},
		{"pitch down", 1500, 1500, 1000, 1500, 1, -1},
		{"yaw right", 1500, 1500, 1500, 2000, 2, 1},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(hostsim("set attitude 0 0 0").status, 0);
		ASSERT_EQ(hostsim("set position 46.5 6.6 600").status, 0);
		ASSERT_EQ(hostsim("set velocity 15 0 0").status, 0);
		outputs({1500, c.aileron_left, c.aileron_right, c.elevator, c.rudder});
		ASSERT_EQ(hostsim("dynamics on").status, 0);
		vyr_test_clock_advance(300'000);
		EXPECT_GT(world().state().rate_rad_s(c.axis) * static_cast<float>(c.sign), 0.2f);
		EXPECT_NE(hostsim("status").out.find("\nairframe: plane, 1.80 kg, 1 rotors, 4 surfaces\n"), std::string::npos);
	}

	// On the ground, thrown north at 15 m/s: level on the rail, and flying at that speed once
	// off it.
	ASSERT_EQ(hostsim("set attitude 0 0 0").status, 0);
	ASSERT_EQ(hostsim("set position 46.5 6.6 400").status, 0);
	ASSERT_EQ(hostsim("set velocity 0 0 0").status, 0);
	outputs({1800, 1500, 1500, 1500, 1500});
	ASSERT_EQ(hostsim("launch 15").status, 0);
	EXPECT_NE(hostsim("status").out.find("\nmode: dynamic\n"), std::string::npos);
	vyr_test_clock_advance(250'000);
	EXPECT_NEAR(world().state().specific_force_m_s2(0), 30.f, 1.f) << "the rail's push";
	vyr_test_clock_advance(350'000);
	const WorldState s = world().state();
	EXPECT_NEAR(s.airspeed_m_s, 15.f, 0.5f);
	EXPECT_NEAR(s.velocity_ned_m_s(0), 15.f, 0.5f);
	EXPECT_NEAR(s.attitude_deg(0), 0.f, 1.f);
	EXPECT_NEAR(status_value("airspeed: ", 0), s.airspeed_m_s, 0.2f);
	EXPECT_GT(s.diff_pressure_pa, 100.f) << "the pitot feels it";
	vyr_test::set_params({{"PWM_MAIN_CENT4", -1}, {"PWM_MAIN_REV", 0}});
}

TEST_F(WorldMotionTest, WindMovesOnlyADynamicBodyInTheAir)
{
	ASSERT_EQ(hostsim("set wind 0 4 0").status, 0);
	EXPECT_NEAR(status_value("wind: ", 1), 4.f, 1e-3f);
	ASSERT_EQ(hostsim("set position 46.5 6.6 420").status, 0);
	EXPECT_NEAR(world().state().position_ned_m(2), -20.f, 1e-3f);
	pulses(1500, 1500, 1500, 1500); // hover
	ASSERT_EQ(hostsim("dynamics on").status, 0);
	vyr_test_clock_advance(2'000'000);
	const WorldState s = world().state();
	EXPECT_GT(s.velocity_ned_m_s(1), 0.5f);
	EXPECT_GT(s.position_ned_m(1), 0.3f);
	EXPECT_GT(s.longitude_deg, 6.6);
}

// Kilometres out the body still moves by what its velocity says, however slowly: a wind carries
// the hovering body 5 km north, then, in calm air, its drift slows to centimetres a second and the
// position (in metres from the start and as latitude) keeps following it. (A single-precision
// position stood still there: its step is coarser than a slow body's motion in one step.)
TEST_F(WorldMotionTest, FiveKilometresOutTheBodyStillMovesByItsVelocity)
{
	ASSERT_EQ(hostsim("set position 46.5 6.6 450").status, 0);
	pulses(1500, 1500, 1500, 1500); // hover
	ASSERT_EQ(hostsim("set wind 40 0 0").status, 0);
	ASSERT_EQ(hostsim("dynamics on").status, 0);

	for (int i = 0; i < 300 && world().state().position_ned_m(0) < 5000.0; i++) {
		vyr_test_clock_advance(500'000);
	}

	ASSERT_GE(world().state().position_ned_m(0), 5000.0);
	EXPECT_NEAR(world().state().position_ned_m(2), -50.0, 1.0) << "hovering on";

	// Calm air: the drift dies away; a stretch where it is a few centimetres a second.
	ASSERT_EQ(hostsim("set wind 0 0 0").status, 0);

	while (world().state().velocity_ned_m_s(0) > 0.08f) {
		vyr_test_clock_advance(100'000);
	}

	const WorldState before = world().state();
	double moved_by_velocity_m = 0.0;

	for (int i = 0; i < 100; i++) {
		const float v = world().state().velocity_ned_m_s(0);
		vyr_test_clock_advance(100'000);
		moved_by_velocity_m += 0.5 * static_cast<double>(v + world().state().velocity_ned_m_s(0)) * 0.1;
	}

	const WorldState after = world().state();
	const double moved_m = after.position_ned_m(0) - before.position_ned_m(0);
	ASSERT_GT(moved_by_velocity_m, 0.2);
	EXPECT_NEAR(moved_m, moved_by_velocity_m, 0.02 * moved_by_velocity_m);
	EXPECT_NEAR((after.latitude_deg - before.latitude_deg) * 111194.9, moved_m, 0.001) << "the latitude follows";
	EXPECT_NEAR(status_value("position NED: ", 0), after.position_ned_m(0), 0.002);
}

TEST_F(WorldMotionTest, SettingAStateOrRotatingMakesADynamicWorldScriptedWithANote)
{
	struct Case {
		const char *command;
		bool switches;
	} cases[] = {
		{"set attitude 0 0 30", true}, {"set rate 0 0 1", true}, {"set accel 0 0 -9.8", true},
		{"set position 46.5 6.6 400", true}, {"set velocity 0 0 0", true}, {"rotate 0 0 10", true},
		{"set wind 1 0 0", false}, {"set temperature 20", false}, {"set battery 15 1", false},
		{"push 5 0 0", false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.command);
		world_motion().reset();
		ASSERT_EQ(hostsim("dynamics on").status, 0);
		const vyr_test::CommandResult r = hostsim(c.command);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(world_motion().dynamic(), !c.switches);
		EXPECT_EQ(r.out.find("the world is scripted now") != std::string::npos, c.switches) << r.out;
		EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.switches ? 1 : 0);
	}

	// Dynamics on again continues from the state set.
	world_motion().reset();
	ASSERT_EQ(hostsim("set position 46.5 6.6 401").status, 0);
	ASSERT_EQ(hostsim("dynamics on").status, 0);
	vyr_test_clock_advance(2'000'000);
	EXPECT_EQ(world().state().position_ned_m(2), 0.f) << "fell the metre onto the ground";
}

// hostsim vehicle: the world becomes the vehicle at once and the root folder keeps the choice,
// which the next start (load_kept_vehicle) flies; a name no vehicle has changes nothing.
TEST_F(WorldMotionTest, TheVehicleChosenIsFlownAndKeptForTheNextStart)
{
	char folder[] = "/tmp/vyr_vehicle_choice_XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	ASSERT_EQ(vyr_fs_set_root(folder), 0);
	const std::string file = std::string(folder) + vyr::sim::kVehicleFile;
	const auto kept = [&file] {
		std::ifstream in(file);
		std::string line;
		std::getline(in, line);
		return line;
	};

	EXPECT_EQ(hostsim("vehicle").out, "vehicle: quad_x\n");
	EXPECT_NE(hostsim("status").out.find("\nairframe: multicopter, 1.00 kg, 4 rotors, 0 surfaces\n"), std::string::npos);

	ASSERT_EQ(hostsim("vehicle standard_vtol").status, 0);
	EXPECT_EQ(hostsim("vehicle").out, "vehicle: standard_vtol\n");
	EXPECT_NE(hostsim("status").out.find("\nairframe: standard VTOL, 2.50 kg, 5 rotors, 4 surfaces\n"), std::string::npos);
	EXPECT_EQ(kept(), "standard_vtol");

	const vyr_test::CommandResult wrong = hostsim("vehicle glider");
	EXPECT_EQ(wrong.status, 1);
	EXPECT_NE(wrong.out.find("hostsim: no vehicle glider"), std::string::npos) << wrong.out;
	EXPECT_EQ(hostsim("vehicle plane quad_x").status, 1);
	EXPECT_STREQ(world_motion().vehicle().name, "standard_vtol") << "unchanged";
	EXPECT_EQ(kept(), "standard_vtol");

	// The next start flies what the folder keeps; a file naming no vehicle, or none, the default.
	const struct {
		const char *name;
		const char *content; // null: no file
		const char *flown;
	} starts[] = {
		{"kept", "standard_vtol\n", "standard_vtol"},
		{"kept without a line end", "plane", "plane"},
		{"no such vehicle", "glider\n", "quad_x"},
		{"empty", "", "quad_x"},
		{"no file", nullptr, "quad_x"},
	};

	for (const auto &c : starts) {
		SCOPED_TRACE(c.name);
		std::filesystem::remove(file);

		if (c.content != nullptr) {
			std::ofstream(file) << c.content;
		}

		// Another vehicle before, as the last run's.
		world_motion().set_vehicle(*vyr::sim::host_vehicle(strcmp(c.flown, "plane") == 0 ? "standard_vtol" : "plane"));
		vyr::sim::load_kept_vehicle();
		EXPECT_STREQ(world_motion().vehicle().name, c.flown);
	}

	// Without a root folder the world changes all the same.
	ASSERT_EQ(vyr_fs_set_root(nullptr), 0);
	std::filesystem::remove_all(folder);
	EXPECT_EQ(hostsim("vehicle plane").status, 0);
	EXPECT_STREQ(world_motion().vehicle().name, "plane");
}

TEST_F(WorldMotionTest, WrongArgumentsAreRefused)
{
	for (const char *words : {"dynamics", "dynamics maybe", "push 1 2", "rotate 1 2 3 4", "rotate a 0 0",
				  "push 0 nan 0", "set wind 1 2"}) {
		SCOPED_TRACE(words);
		EXPECT_EQ(hostsim(words).status, 1);
	}

	EXPECT_FALSE(world_motion().dynamic());
	EXPECT_EQ(world().state().rate_rad_s.norm(), 0.f);
}

} // namespace
