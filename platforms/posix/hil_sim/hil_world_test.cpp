#include "hil_world.hpp"

#include <sim/world.hpp>

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using vyr::sim::HilWorld;
using vyr::sim::HostVehicle;
using vyr::sim::VehicleDynamics;
using vyr::sim::World;

constexpr uint64_t kStart_us = 1000000;

const HostVehicle &quad()
{
	return vyr::sim::default_host_vehicle();
}

// Pulses of the four motor outputs, all the same.
void set_all(HilWorld &w, uint16_t pulse_us, uint64_t now_us)
{
	const uint16_t pulses[16] = {pulse_us, pulse_us, pulse_us, pulse_us, 900, 900, 900, 900};
	w.set_outputs(pulses, 16, now_us);
}

TEST(HilWorld, AtRestTheReadingsAreTheWorldsWithTheChipsNoise)
{
	HilWorld w(kStart_us, quad());
	w.run_until(kStart_us + 100000);
	const float pressure_hpa = World::pressure_at_altitude(400.f) * 0.01f;

	// Averages over many readings: the noise is there (no two alike) and centred on the truth.
	constexpr int kReadings = 400;
	double sum[7] {};
	float previous_x = NAN;
	int repeats = 0;

	for (int i = 0; i < kReadings; i++) {
		const mavlink_hil_sensor_t s = w.sensor(kStart_us + 100000 + static_cast<uint64_t>(i) * 4000);
		EXPECT_EQ(s.fields_updated, 0x1BFFu) << "accelerometer, gyroscope, magnetometer, barometer; no airspeed";
		const float values[7] = {s.xacc, s.yacc, s.zacc, s.xgyro, s.zgyro, s.abs_pressure, s.temperature};

		for (int k = 0; k < 7; k++) {
			sum[k] += values[k];
		}

		repeats += s.xacc == previous_x ? 1 : 0;
		previous_x = s.xacc;
	}

	EXPECT_LT(repeats, 3) << "noise-free readings would be judged stale";
	const struct {
		const char *name;
		double expected;
		double tolerance;
	} cases[] = {
		{"x acceleration", 0.0, 0.01},
		{"y acceleration", 0.0, 0.01},
		{"z acceleration", -World::kGravity_m_s2, 0.01},
		{"x rate", 0.0, 0.001},
		{"z rate", 0.0, 0.001},
		{"pressure (hPa)", pressure_hpa, 0.001},
		{"temperature", 25.0, 0.01},
	};

	for (int k = 0; k < 7; k++) {
		SCOPED_TRACE(cases[k].name);
		EXPECT_NEAR(sum[k] / kReadings, cases[k].expected, cases[k].tolerance);
	}

	// The compass sees the site's field of the world, heading north.
	const vyr::sim::WorldState state = vyr::sim::world().state();
	const mavlink_hil_sensor_t s = w.sensor(kStart_us + 200000);
	EXPECT_NEAR(s.xmag, state.field_gauss(0), 0.01f);
	EXPECT_NEAR(s.ymag, state.field_gauss(1), 0.01f);
	EXPECT_NEAR(s.zmag, state.field_gauss(2), 0.01f);
	EXPECT_GT(s.xmag, 0.15f);
	EXPECT_GT(s.zmag, 0.3f) << "pointing down at the northern site";
}

TEST(HilWorld, TheGnssFixIsTheStartPointsAsTheReceiverModelsTellIt)
{
	HilWorld w(kStart_us, quad());
	const mavlink_hil_gps_t g = w.gps(kStart_us);
	EXPECT_NEAR(g.lat, 465000000, 30) << "46.5 N within a few noise sigmas (1e-7 degrees)";
	EXPECT_NEAR(g.lon, 66000000, 40);
	EXPECT_NEAR(g.alt, 400000, 1000) << "mm above mean sea level";
	EXPECT_EQ(g.fix_type, 3);
	EXPECT_EQ(g.satellites_visible, 16);
	EXPECT_EQ(g.eph, 80) << "0.8 m in cm";
	EXPECT_EQ(g.epv, 120);
	EXPECT_LT(abs(g.vn) + abs(g.ve) + abs(g.vd), 30) << "at rest: cm/s of noise only";
	// UTC: the host's time of day at the world's reset, so some time after 2020.
	EXPECT_GT(g.time_usec, 1577836800ull * 1000000ull);
}

TEST(HilWorld, MotorsStayStoppedUntilFreshOutputsAreThere)
{
	HilWorld w(kStart_us, quad());
	EXPECT_EQ(w.rotor_count(), 4);
	EXPECT_FLOAT_EQ(w.hover_command(), 0.5f);
	w.run_until(kStart_us + 500000);
	EXPECT_EQ(w.commands()[0], VehicleDynamics::kMotorOff) << "no report yet";
	EXPECT_EQ(w.body().motor_rad_s[0], 0.f);

	const uint64_t reported = w.time_us();
	set_all(w, 1900, reported);
	w.run_until(reported + HilWorld::kStepUs);
	EXPECT_FLOAT_EQ(w.commands()[0], 0.9f) << "a fresh report";

	// The last report is older than an ESC's signal timeout: stopped again.
	for (uint64_t now = reported; now <= reported + HilWorld::kOutputTimeoutUs + HilWorld::kStepUs; now += 10000) {
		w.run_until(now);
	}

	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(w.commands()[i], VehicleDynamics::kMotorOff) << i;
	}
}

TEST(HilWorld, PulsesMapToTheirChannelsMotorThroughTheEscsOwnCalibration)
{
	// A vehicle wired otherwise: motor 1 on output 3, motor 3 on output 1; outputs 2 and 4 as
	// the quadcopter's. The firmware's output limits (1100..1900 us) are not the ESCs' business.
	HostVehicle rewired = quad();
	rewired.outputs[0].motor = 2;
	rewired.outputs[2].motor = 0;
	HilWorld w(kStart_us, rewired);

	const struct {
		uint16_t output3_us;
		float motor1;
	} cases[] = {
		{900, VehicleDynamics::kMotorOff},  // the disarmed pulse stops it
		{1000, VehicleDynamics::kMotorOff}, // at the ESC's low end: still off
		{1250, 0.25f},
		{2000, 1.f},
		{2100, 1.f},
	};

	uint64_t now = kStart_us;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.output3_us);
		const uint16_t pulses[4] = {1500, 1100, c.output3_us, 900};
		w.set_outputs(pulses, 4, now);
		now += HilWorld::kStepUs;
		w.run_until(now);
		EXPECT_FLOAT_EQ(w.commands()[0], c.motor1);
		EXPECT_FLOAT_EQ(w.commands()[2], 0.5f) << "motor 3 on output 1";
		EXPECT_FLOAT_EQ(w.commands()[1], 0.1f) << "motor 2 at the firmware's armed minimum: idle";
		EXPECT_EQ(w.commands()[3], VehicleDynamics::kMotorOff) << "motor 4 disarmed";
	}

	// No report within the timeout: every motor stops.
	const uint64_t end = now + HilWorld::kOutputTimeoutUs + HilWorld::kStepUs;

	for (; now <= end; now += 10000) {
		w.run_until(now);
	}

	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(w.commands()[i], VehicleDynamics::kMotorOff) << i;
	}
}

TEST(HilWorld, PulsesAboveHoverLiftTheBodyAndEveryReadingFollows)
{
	HilWorld w(kStart_us, quad());
	const mavlink_hil_sensor_t ground = w.sensor(kStart_us);
	const mavlink_hil_gps_t ground_fix = w.gps(kStart_us);

	// 0.6 of the range on every motor, the hover command being 0.5: climbs straight up. The
	// firmware's reports come every 2.5 ms.
	uint64_t now = kStart_us;
	bool accelerating = false;

	for (; now < kStart_us + 2000000; now += 2500) {
		set_all(w, 1100 + 480, now);
		w.run_until(now);

		if (now == kStart_us + 500000) {
			accelerating = w.sensor(now).zacc < -World::kGravity_m_s2 - 0.5f;
		}
	}

	EXPECT_TRUE(accelerating) << "the accelerometer feels more than gravity while climbing";
	const vyr::sim::BodyState &b = w.body();
	EXPECT_LT(b.position_ned_m(2), -1.f) << "climbed";
	EXPECT_NEAR(b.position_ned_m(0), 0.f, 0.05f);
	EXPECT_NEAR(b.position_ned_m(1), 0.f, 0.05f);
	EXPECT_GT(b.motor_rad_s[0], 500.f);

	const mavlink_hil_sensor_t air = w.sensor(now);
	const mavlink_hil_gps_t fix = w.gps(now);
	const float climbed_m = -b.position_ned_m(2);
	EXPECT_NEAR(air.pressure_alt - ground.pressure_alt, climbed_m, 0.01f);
	EXPECT_NEAR((ground.abs_pressure - air.abs_pressure) * 100.f, climbed_m * 11.6f, climbed_m * 0.5f)
			<< "about 11.6 Pa per metre at 400 m";
	EXPECT_NEAR(static_cast<float>(fix.alt - ground_fix.alt) * 1e-3f, climbed_m, 1.f);
	EXPECT_LT(fix.vd, -50) << "climbing at more than 0.5 m/s";
	// The receiver's velocity is that of 0.11 s before (the age of a real receiver's solution).
	const float accel_down = b.attitude.rotateVector(b.specific_force_m_s2)(2) + World::kGravity_m_s2;
	EXPECT_NEAR(fix.vd * 0.01f, b.velocity_ned_m_s(2) - accel_down * 0.11f, 0.05f);
}

TEST(HilWorld, TheWorldHoldsWhileTheFirmwaresReportOrTheSimulatorsOwnPassIsLate)
{
	struct Case {
		const char *name;
		bool reported;          // the firmware reported its outputs
		uint64_t report_age_us; // the time since (or since the last step when it never did)
		uint64_t pass_late_us;
		bool held;
	};

	const Case cases[] = {
		{"a fresh report, on time", true, 2500, 0, false},
		{"a report 10 ms old", true, HilWorld::kOutputsLateUs, 0, false},
		{"a report 12 ms old", true, 12000, 0, true},
		{"a pass 8 ms late", true, 2500, HilWorld::kPassLateUs, false},
		{"a pass 9 ms late", true, 9000, 9000, true},
		{"no report yet", false, 50000, 0, false},
		{"no report yet, a pass 9 ms late", false, 9000, 9000, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		HilWorld w(kStart_us, quad());

		// Half a second of climbing on the firmware's reports every 2.5 ms (or at rest without).
		uint64_t now = kStart_us;

		for (; now <= kStart_us + 500000; now += 2500) {
			if (c.reported) {
				set_all(w, 1100 + 480, now);
			}

			ASSERT_FALSE(w.advance(now, 0));
		}

		const uint64_t last = w.time_us();
		const uint64_t steps = w.steps();
		const vyr::sim::BodyState before = w.body();
		ASSERT_TRUE(!c.reported || before.velocity_ned_m_s(2) < -0.2f) << "climbing";

		const uint64_t later = last + c.report_age_us;
		EXPECT_EQ(w.advance(later, c.pass_late_us), c.held);
		EXPECT_EQ(w.time_us(), later) << "the world's time goes on either way";

		if (c.held) {
			EXPECT_EQ(w.steps(), steps);
			EXPECT_EQ(w.held_us(), c.report_age_us);
			for (int i = 0; i < 3; i++) {
				EXPECT_EQ(w.body().position_ned_m(i), before.position_ned_m(i)) << "the body stays where it was";
				EXPECT_EQ(w.body().velocity_ned_m_s(i), before.velocity_ned_m_s(i));
			}

		} else {
			EXPECT_EQ(w.steps(), steps + c.report_age_us / HilWorld::kStepUs);
			EXPECT_EQ(w.held_us(), 0u);
		}
	}

	// A held world steps on from where it was held once the reports come again.
	HilWorld w(kStart_us, quad());
	set_all(w, 1100 + 480, kStart_us);
	ASSERT_TRUE(w.advance(kStart_us + 20000, 0));
	set_all(w, 1100 + 480, w.time_us());
	EXPECT_FALSE(w.advance(kStart_us + 20000 + 2500, 0));
	EXPECT_EQ(w.steps(), 2500u / HilWorld::kStepUs);
	EXPECT_GT(w.body().motor_rad_s[0], 0.f) << "the motors spin up from there";
}

TEST(HilWorld, AHostThatFellFarBehindDropsTheBacklog)
{
	HilWorld w(kStart_us, quad());
	w.run_until(kStart_us + 10 * HilWorld::kStepUs + HilWorld::kStepUs / 2);
	EXPECT_EQ(w.steps(), 10u);
	EXPECT_EQ(w.time_us(), kStart_us + 10 * HilWorld::kStepUs) << "a partial step waits for the next call";

	// Ten seconds at once: kMaxCatchUpSteps of them are run, then the world jumps to the time.
	const uint64_t late = kStart_us + 10000000;
	w.run_until(late);
	EXPECT_EQ(w.steps(), 10u + HilWorld::kMaxCatchUpSteps);
	EXPECT_EQ(w.time_us(), late);
	w.run_until(late + 2 * HilWorld::kStepUs);
	EXPECT_EQ(w.steps(), 12u + HilWorld::kMaxCatchUpSteps) << "and steps on from there";
}

} // namespace
