/*
 * Tests the filter's control code: the height-reference fallback, the vertical acceleration
 * health, the ground effect, dead reckoning, the order of the fusion steps and the status getters.
 * Many tests build a fresh TestEkf, through which they reach the filter's inner members, write
 * flags, times and aid-source records by hand, call one method and check what it left. Others push
 * samples through the buffers and run whole filter steps, with run() or controlFusionModes(), to
 * see the methods work together. The clock is set before a timed check, because ages are taken
 * against the filter's delayed time.
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

using namespace estimator;

namespace
{

// Far enough from zero that times some seconds in the past, such as kControlT0 - 5100000, do not
// wrap below zero in unsigned arithmetic.
constexpr uint64_t kControlT0 = 10000000; // us

// One bit per source, so that a set of active sources is a single number: Baro | Range is 5.
enum Height : unsigned { Baro = 1, Gnss = 2, Range = 4, Vision = 8 };

// Writes all four flags, so a source that is not in the mask is switched off, not left as it was.
void setHeightFlags(TestEkf &ekf, unsigned heights)
{
	ekf._control_status.flags.baro_hgt = (heights & Baro) != 0;
	ekf._control_status.flags.gps_hgt = (heights & Gnss) != 0;
	ekf._control_status.flags.rng_hgt = (heights & Range) != 0;
	ekf._control_status.flags.ev_hgt = (heights & Vision) != 0;
}

// The table calls the fallback directly, one setting and one set of active sources at a time. The
// second part goes through the whole fusion pass to show when the fallback is looked for at all.
TEST(FusionControl, TheHeightReferenceFallsBackInTheOrderOfTheSetting)
{
	struct Case {
		const char *name;
		int32_t hgt_ref;
		unsigned active;
		HeightSensor expected;
	};

	// The settings are 0 for baro, 1 for GNSS, 2 for range and 3 for vision. With baro wanted and
	// vision and range active, the order baro, GNSS, vision, range passes over the first two and
	// stops at vision.
	const Case cases[] = {
		{"range wanted, baro and GNSS active", 2, Baro | Gnss, HeightSensor::BARO},
		{"range wanted, all active", 2, Baro | Gnss | Range | Vision, HeightSensor::RANGE},
		{"range wanted, GNSS only", 2, Gnss, HeightSensor::GNSS},
		{"baro wanted, GNSS and range", 0, Gnss | Range, HeightSensor::GNSS},
		{"baro wanted, vision and range", 0, Vision | Range, HeightSensor::EV},
		{"GNSS wanted, baro and vision", 1, Baro | Vision, HeightSensor::BARO},
		{"GNSS wanted, range only", 1, Range, HeightSensor::RANGE},
		{"vision wanted, baro and range", 3, Baro | Range, HeightSensor::RANGE},
		{"vision wanted, baro and GNSS", 3, Baro | Gnss, HeightSensor::BARO},
		{"unknown setting as GNSS", 7, Baro | Gnss, HeightSensor::GNSS},
		{"nothing active", 0, 0, HeightSensor::UNKNOWN},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.setTime(kControlT0);
		ekf._params.voz2_hgt_ref = c.hgt_ref;
		setHeightFlags(ekf, c.active);
		// Starting from UNKNOWN, the case with nothing active shows that the fallback writes
		// nothing when it finds no source.
		ekf._height_sensor_ref = HeightSensor::UNKNOWN;
		ekf.checkHeightSensorRefFallback();
		EXPECT_EQ(ekf._height_sensor_ref, c.expected);
	}

	// The height control looks for a fallback only while no reference is set: range height kept
	// active by a range sample in each step, the barometer wanted but not active.
	TestEkf ekf;
	ekf.setTime(kControlT0);
	ekf.initialiseCovariance();
	ekf._params.voz2_hgt_ref = 0;
	ekf._params.voz2_rng_ctrl = 2;
	ekf.set_rangefinder_limits(0.1f, 40.f);
	ekf._control_status.flags.tilt_align = true;
	// The sample goes straight into the buffer below, so the buffer has to be made here by hand.
	ekf._range_buffer = new RingBuffer<sensor::rangeSample>(12);
	setHeightFlags(ekf, Range);

	// Pushes a sample with the time of the filter step, since the step consumes samples from the
	// buffer and range height would otherwise have nothing new to work on.
	auto stepWithRange = [&ekf]() {
		sensor::rangeSample s{};
		s.time_us = kControlT0;
		s.rng = 2.f;
		s.quality = -1;
		ekf._range_buffer->push(s);
		// The direct push leaves this time untouched; it is set by hand so that the range finder
		// looks like a sensor that is still delivering.
		ekf._time_last_range_buffer_push = kControlT0;
		ekf.controlFusionModes(imuSampleOf(kControlT0, Vector3f(), kLevelForce, 0.01f));
		// A failed ASSERT leaves just the lambda, not the test, so the expectations after the call
		// would still run.
		ASSERT_TRUE(ekf._control_status.flags.rng_hgt);
	};

	// GNSS height is not active here, yet the reference stays: a set reference is not questioned
	// by the fallback.
	ekf._height_sensor_ref = HeightSensor::GNSS;
	stepWithRange();
	EXPECT_EQ(ekf._height_sensor_ref, HeightSensor::GNSS);
	// With no reference the order for baro is walked: baro, GNSS and vision are off, so the last
	// entry, range, is taken.
	ekf._height_sensor_ref = HeightSensor::UNKNOWN;
	stepWithRange();
	EXPECT_EQ(ekf._height_sensor_ref, HeightSensor::RANGE);
}

/* Records of the vertical sources with innovations of the given number of sigmas (variance 4). */
struct Vertical {
	// NAN marks a source as inactive; a finite value, zero included, makes it active with that
	// many sigmas.
	float baro{NAN};
	float gnss_hgt{NAN};
	float gnss_vel_z{NAN};
	float rng{NAN};
	float ev_hgt{NAN};
	float ev_vel_z{NAN};
};

// With a variance of 4 the standard deviation is 2, so twice the given number is the innovation: 4
// sigma becomes 8, and the code under test gets back 8 / 2 = 4. The record of an inactive source
// holds NAN, not a number that could pass for a measurement.
void setVertical(TestEkf &ekf, const Vertical &v)
{
	auto &f = ekf._control_status.flags;
	f.baro_hgt = std::isfinite(v.baro);
	f.gps_hgt = std::isfinite(v.gnss_hgt);
	f.gnss_vel = std::isfinite(v.gnss_vel_z);
	f.rng_hgt = std::isfinite(v.rng);
	f.ev_hgt = std::isfinite(v.ev_hgt);
	f.ev_vel = std::isfinite(v.ev_vel_z);

	ekf._aid_src_baro_hgt.innovation = 2.f * v.baro;
	ekf._aid_src_baro_hgt.innovation_variance = 4.f;
	ekf._aid_src_gnss_hgt.innovation = 2.f * v.gnss_hgt;
	ekf._aid_src_gnss_hgt.innovation_variance = 4.f;
	ekf._aid_src_gnss_vel.innovation[2] = 2.f * v.gnss_vel_z;
	ekf._aid_src_gnss_vel.innovation_variance[2] = 4.f;
	ekf._aid_src_rng_hgt.innovation = 2.f * v.rng;
	ekf._aid_src_rng_hgt.innovation_variance = 4.f;
	ekf._aid_src_ev_hgt.innovation = 2.f * v.ev_hgt;
	ekf._aid_src_ev_hgt.innovation_variance = 4.f;
	ekf._aid_src_ev_vel.innovation[2] = 2.f * v.ev_vel_z;
	ekf._aid_src_ev_vel.innovation_variance[2] = 4.f;
}

// Covers the three verdicts: beyond the upper limit with a sensor of another kind agreeing, beyond
// it without such support, and not beyond it.
TEST(VerticalAccelerationHealth, FallingIsLikelyWhenSensorsOfTwoKindsSeeTheVehicleLower)
{
	struct Case {
		const char *name;
		Vertical v;
		Likelihood expected;
	};

	// The values are filled in by index below, so a row inserted in the middle would shift the
	// names and expectations against the assignments.
	Case cases[] = {
		{"baro +4 sigma, GNSS height +1.5 sigma", {}, Likelihood::HIGH},
		{"baro +4 sigma alone", {}, Likelihood::MEDIUM},
		{"baro +4 sigma, GNSS vertical velocity +1.5 sigma", {}, Likelihood::HIGH},
		{"baro +4 sigma, GNSS height +0.5 sigma", {}, Likelihood::MEDIUM},
		{"GNSS height +4, GNSS velocity +2: one kind", {}, Likelihood::MEDIUM},
		{"range -4 (negated), vision height +2: one kind", {}, Likelihood::MEDIUM},
		{"range -4 (negated), baro +2", {}, Likelihood::HIGH},
		{"range +4 counts as -4", {}, Likelihood::LOW},
		{"vision velocity +4, baro +1.5", {}, Likelihood::HIGH},
		{"negative innovations", {}, Likelihood::LOW},
		{"baro +3 sigma exactly is not beyond the limit", {}, Likelihood::LOW},
	};

	// 4 sigma is beyond the upper limit and 1.5 beyond the lower one; pressure and GNSS are
	// different references, so this is HIGH. With 0.5 in case 3 the second sensor does not
	// confirm.
	cases[0].v.baro = 4.f;
	cases[0].v.gnss_hgt = 1.5f;
	cases[1].v.baro = 4.f;
	cases[2].v.baro = 4.f;
	cases[2].v.gnss_vel_z = 1.5f;
	cases[3].v.baro = 4.f;
	cases[3].v.gnss_hgt = 0.5f;
	// Height and velocity both come from GNSS, so the second cannot confirm the first, although 2
	// sigma is beyond the lower limit.
	cases[4].v.gnss_hgt = 4.f;
	cases[4].v.gnss_vel_z = 2.f;
	// The sign is turned for range: -4 sigma is an innovation of -8, which the check negates to +8
	// and so to +4 sigma.
	cases[5].v.rng = -4.f;
	cases[5].v.ev_hgt = 2.f;
	cases[6].v.rng = -4.f;
	cases[6].v.baro = 2.f;
	cases[7].v.rng = 4.f;
	cases[8].v.ev_vel_z = 4.f;
	cases[8].v.baro = 1.5f;
	cases[9].v.baro = -4.f;
	cases[9].v.gnss_hgt = -4.f;
	// 6 / 2 is exactly 3 and the limit is compared with a strict greater-than, so the boundary
	// value itself does not fail.
	cases[10].v.baro = 3.f;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		setVertical(ekf, c.v);
		EXPECT_EQ(ekf.estimateInertialNavFallingLikelihood(), c.expected);
	}

	// Records of inactive sources and degenerate variances do not count.
	TestEkf ekf;
	Vertical v;
	v.baro = 4.f;
	v.gnss_hgt = 4.f;
	setVertical(ekf, v);
	// The GNSS record still holds +4 sigma and just its flag is off. With the variance of the baro
	// at zero as well, no check is left that could fail, which gives LOW.
	ekf._control_status.flags.gps_hgt = false;
	ekf._aid_src_baro_hgt.innovation_variance = 0.f;
	EXPECT_EQ(ekf.estimateInertialNavFallingLikelihood(), Likelihood::LOW);
}

// Counts the clip samples up to warning and critical, holds the counter at its cap, counts it down
// again, and then repeats the start with all three axes at once.
TEST(VerticalAccelerationHealth, ClippingWarnsAfterHalfASecondAndIsCriticalAfterOne)
{
	// 100 Hz steps with the barometer 4 sigma off (MEDIUM): falling is detected while the z axis
	// is in clip warning. A falling step sets the time of the last bad vertical acceleration.
	TestEkf ekf;
	// 1 / 0.01 gives a limit of 100 samples, so the warning begins at 50.
	ekf._dt_ekf_avg = 0.01f;
	Vertical v;
	// Baro alone gives MEDIUM, which counts as falling only together with clipping; the return
	// value of step() therefore shows the clip warning.
	v.baro = 4.f;
	setVertical(ekf, v);

	uint64_t t = kControlT0;
	// Moves the clock by 10 ms before the check, so that the stamped time is new in each step and
	// equality with t can only come from this step.
	auto step = [&](bool clip_z) {
		t += 10000;
		ekf.setTime(t);
		imuSample s = imuSampleOf(t, Vector3f(), kLevelForce, 0.01f);
		s.delta_vel_clipping[2] = clip_z;
		ekf.checkVerticalAccelerationHealth(s);
		return ekf._time_bad_vert_accel == t; // falling detected in this step
	};

	// After 49 clipped samples the counter is 49, one short of the warning.
	for (int i = 1; i <= 49; i++) {
		ASSERT_FALSE(step(true)) << "clip sample " << i;
	}

	EXPECT_TRUE(step(true)) << "50 samples: warning";

	for (int i = 51; i <= 60; i++) {
		step(true);
	}

	EXPECT_FALSE(ekf.fault_status().flags.bad_acc_clipping) << "0.6 s: warning only";

	// Brings the counter to 99, still one below critical; the next clipped sample makes it 100.
	for (int i = 61; i <= 99; i++) {
		step(true);
	}

	EXPECT_FALSE(ekf.fault_status().flags.bad_acc_clipping);
	step(true);
	EXPECT_TRUE(ekf.fault_status().flags.bad_acc_clipping) << "1 s: critical";

	// The counter stays at 100 through these samples. Without the cap it would reach 400, and
	// critical would last for 301 clean samples after the clipping stops.
	for (int i = 0; i < 300; i++) {
		step(true);
		ASSERT_TRUE(ekf.fault_status().flags.bad_acc_clipping) << "held while clipping goes on";
	}

	// Clipping stops: critical ends at the next sample, warning 50 samples later.
	EXPECT_TRUE(step(false));
	// The counter went from 100 to 99: no longer critical, but still in warning, so the step above
	// still detected a fall.
	EXPECT_FALSE(ekf.fault_status().flags.bad_acc_clipping);

	// These 49 clean samples take the counter from 99 down to 50, the lowest value that still
	// warns; the one after the loop makes it 49.
	for (int i = 1; i < 50; i++) {
		ASSERT_TRUE(step(false)) << "unclipped sample " << i + 1;
	}

	EXPECT_FALSE(step(false)) << "out of warning";

	// All three axes in warning at once are critical.
	TestEkf three;
	three._dt_ekf_avg = 0.01f;
	three.setTime(kControlT0);

	// No axis comes near 100 here. The fault appears at i == 49, the 50th sample, when all three
	// counters reach the warning together.
	for (int i = 0; i < 50; i++) {
		imuSample s = imuSampleOf(kControlT0, Vector3f(), kLevelForce, 0.01f);
		s.delta_vel_clipping[0] = s.delta_vel_clipping[1] = s.delta_vel_clipping[2] = true;
		three.checkVerticalAccelerationHealth(s);
		ASSERT_EQ(three.fault_status().flags.bad_acc_clipping, i == 49) << i;
	}
}

// Follows the fault flag through detection, hold and release, and then tests the height reset,
// which looks at the time of the last good step and not at the held flag.
TEST(VerticalAccelerationHealth, BadVerticalAccelerationIsHeldThreeSecondsAfterTheLastFallingDetection)
{
	TestEkf ekf;
	ekf._dt_ekf_avg = 0.01f;
	Vertical falling;
	// Baro and GNSS height agree, which gives HIGH, so no clipping is needed for a detection.
	falling.baro = 4.f;
	falling.gnss_hgt = 2.f;

	uint64_t t = kControlT0;
	// An empty Vertical turns all six sources off; with nothing to check, the likelihood is LOW
	// and the step counts as good.
	auto step = [&](bool is_falling) {
		t += 10000;
		ekf.setTime(t);
		setVertical(ekf, is_falling ? falling : Vertical{});
		ekf.checkVerticalAccelerationHealth(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
		return bool(ekf.fault_status().flags.bad_acc_vertical);
	};

	EXPECT_FALSE(step(false));
	EXPECT_TRUE(step(true));
	EXPECT_TRUE(step(true));
	// Taken after the second falling step, because a repeated detection restarts the hold.
	const uint64_t last_detection = t;

	while (t < last_detection + 2990000) {
		ASSERT_TRUE(step(false)) << (t - last_detection);
	}

	// Passes over the steps next to the end of the hold without checking them; the expectation
	// after the loop is for a time 20 ms beyond it.
	while (t <= last_detection + BADACC_PROBATION) {
		step(false);
	}

	EXPECT_FALSE(step(false));

	// The height reset test follows the time of the last good vertical acceleration.
	TestEkf reset;
	reset.setTime(kControlT0);
	// Height was fused 1 s ago, well within its 5 s, so the first two checks depend on the
	// acceleration time alone: 0.4 s is tolerated, 0.6 s is not.
	reset._time_last_hgt_fuse = kControlT0 - 1000000;
	reset._time_good_vert_accel = kControlT0 - 400000;
	EXPECT_FALSE(reset.isHeightResetRequired());
	reset._time_good_vert_accel = kControlT0 - 600000;
	EXPECT_TRUE(reset.isHeightResetRequired()) << "bad for more than 0.5 s";
	// The acceleration is good again, so the next two resets can come only from the missing height
	// fusion.
	reset._time_good_vert_accel = kControlT0;
	reset._time_last_hgt_fuse = kControlT0 - 5100000;
	EXPECT_TRUE(reset.isHeightResetRequired()) << "no height fusion for 5 s";
	reset._time_last_hgt_fuse = 0;
	EXPECT_TRUE(reset.isHeightResetRequired()) << "never fused";
}

// Goes through the three ways the flag is decided: by height over valid terrain, by the age of the
// last report without terrain, and cleared on the ground or for a fixed wing.
TEST(FusionControl, GroundEffect)
{
	struct Case {
		const char *name;
		bool in_air;
		bool fixed_wing;
		bool terrain_valid;
		float hagl;
		// State of the flag before the call, with on_ago_us as the age of the last report that set
		// it.
		bool was_on;
		uint64_t on_ago_us;
		bool expected;
	};

	// Against a limit of 0.5 m, 0.3 m switches the flag on and 0.6 m switches a set flag off.
	// Without valid terrain the height is ignored: 0.1 m does not set it, and a set flag lasts for
	// 10 s.
	const Case cases[] = {
		{"valid terrain, 0.3 m", true, false, true, 0.3f, false, 0, true},
		{"valid terrain, 0.6 m", true, false, true, 0.6f, true, 0, false},
		{"no terrain, set 9 s ago", true, false, false, 3.f, true, 9000000, true},
		{"no terrain, set 11 s ago", true, false, false, 3.f, true, 11000000, false},
		{"no terrain, not set", true, false, false, 0.1f, false, 0, false},
		{"on the ground", false, false, true, 0.1f, true, 0, false},
		{"fixed wing", true, true, true, 0.1f, true, 0, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		// The clock stands at 30 s so that 11 s ago is still a positive time; from kControlT0
		// alone the subtraction would wrap.
		ekf.setTime(kControlT0 + 20000000);
		ekf._control_status.flags.in_air = c.in_air;
		ekf._control_status.flags.fixed_wing = c.fixed_wing;
		ekf._terrain_valid = c.terrain_valid;
		ekf._gpos.setAltitude(100.f);
		// The terrain state points down while altitude points up, so the height above ground is
		// their sum: for 0.3 m the state is -99.7 and -99.7 + 100 = 0.3.
		ekf._state.terrain = c.hagl - 100.f;
		ekf._control_status.flags.gnd_effect = c.was_on;
		ekf._time_last_gnd_effect_on = c.was_on ? kControlT0 + 20000000 - c.on_ago_us : 0;

		// voz2_gnd_max_hgt 0.5 m
		ekf.updateGroundEffect();
		EXPECT_EQ(bool(ekf.control_status().flags.gnd_effect), c.expected);
	}
}

/* Raw IMU samples at 200 Hz (with system flags) for a while; calls the filter step after each. */
void run(TestEkf &ekf, uint64_t &t, float seconds, const systemFlagUpdate *flags, const Vector3f &force = kLevelForce)
{
	// Adding 0.5 rounds to the nearest count, so that a product slightly below a whole number does
	// not lose a sample: 0.5 s gives 100.
	const int samples = static_cast<int>(seconds * 200.f + 0.5f);

	for (int i = 0; i < samples; i++) {
		// t belongs to the caller and keeps its value between calls, so a later run continues the
		// same stream without a jump in time.
		t += 5000;
		ekf.setIMUData(imuSampleOf(t, Vector3f(), force, 0.005f));

		// Without flags no report is sent at all, which differs from sending one with all flags
		// false.
		if (flags != nullptr) {
			systemFlagUpdate f = *flags;
			f.time_us = t;
			ekf.setSystemFlagData(f);
		}

		ekf.update();
	}
}

// Runs the real path from setSystemFlagData() through the buffer to the status, first on the
// ground and then in the air, and checks the times that the reports leave behind.
TEST(FusionControl, SystemFlagsReachTheStatusAtTheirDelayedTime)
{
	TestEkf ekf;
	uint64_t t = kControlT0;
	run(ekf, t, 0.5f, nullptr);
	ASSERT_TRUE(ekf._filter_initialised);
	EXPECT_TRUE(ekf.control_status().flags.in_air) << "until told otherwise";

	systemFlagUpdate flags{};
	flags.at_rest = true;
	flags.in_air = false;
	flags.is_fixed_wing = true;
	flags.gnd_effect = true;
	flags.constant_pos = true;
	run(ekf, t, 0.5f, &flags);

	// A reference to the live status: the checks after the later runs read the new flags through
	// it.
	const auto &f = ekf.control_status().flags;
	EXPECT_TRUE(f.vehicle_at_rest);
	EXPECT_FALSE(f.in_air);
	EXPECT_TRUE(f.fixed_wing);
	EXPECT_TRUE(f.constant_pos);
	EXPECT_FALSE(f.gnd_effect) << "cleared on the ground by the ground-effect check";
	EXPECT_EQ(ekf._time_last_on_ground_us, ekf.time_delayed_us());
	// The report did set the flag and its time; the ground-effect check cleared the flag later in
	// the same pass but left the time.
	EXPECT_EQ(ekf._time_last_gnd_effect_on, ekf.time_delayed_us());
	// No report has said in the air yet. The flag was true at the start, but that does not stamp a
	// time.
	EXPECT_EQ(ekf._time_last_in_air, 0u);
	// the filter runs on the delayed horizon, about 0.1 s behind
	EXPECT_GT(t - ekf.time_delayed_us(), 90000u);

	flags = systemFlagUpdate{};
	flags.in_air = true;
	flags.gnd_effect = true;
	run(ekf, t, 0.5f, &flags);
	EXPECT_FALSE(f.vehicle_at_rest);
	EXPECT_TRUE(f.in_air);
	EXPECT_FALSE(f.fixed_wing);
	EXPECT_FALSE(f.constant_pos);
	// Airborne, not a fixed wing and without valid terrain, the reported flag survives the
	// ground-effect check.
	EXPECT_TRUE(f.gnd_effect);
	EXPECT_EQ(ekf._time_last_in_air, ekf.time_delayed_us());

	// A report without ground effect does not clear it: without terrain it is held 10 s.
	flags.gnd_effect = false;
	run(ekf, t, 0.5f, &flags);
	EXPECT_TRUE(f.gnd_effect);
	// The run lasts 0.5 s, but its first 0.1 s or so still takes delayed reports from before it,
	// which had the flag set; hence a margin of 0.4 s.
	EXPECT_LT(ekf._time_last_gnd_effect_on, ekf.time_delayed_us() - 400000);
}

TEST(FusionControl, TiltAlignmentCompletesBelowThreeDegrees)
{
	// At rest the zero-velocity fusion makes the tilt observable; gravity fusion is off. The
	// alignment is checked at the start of each filter step.
	TestEkf ekf;
	uint64_t t = kControlT0;
	systemFlagUpdate flags{};
	flags.at_rest = true;
	int steps_below = 0;

	// 4000 samples of 5 ms are 20 s at rest.
	for (int i = 0; i < 4000; i++) {
		// Read before the update, because fusion later in the same filter step can lower the
		// variance after the alignment check has run.
		const float tilt_var_at_start = ekf.P(0, 0) + ekf.P(1, 1);
		t += 5000;
		ekf.setIMUData(imuSampleOf(t, Vector3f(), kLevelForce, 0.005f));
		flags.time_us = t;
		ekf.setSystemFlagData(flags);

		// Some raw samples do not complete a filter step, and before initialisation the variance
		// is still zero; neither tells anything about the alignment.
		if (!ekf.update() || (tilt_var_at_start == 0.f)) {
			continue;
		}

		// The same number as kTiltAlignedVariance, which is local to control.cpp; the two have to
		// be changed together.
		if (tilt_var_at_start >= 0.0027415568f) {
			ASSERT_FALSE(ekf.control_status().flags.tilt_align) << i;

		} else {
			ASSERT_TRUE(ekf.control_status().flags.tilt_align) << i;
			steps_below++;
		}
	}

	// Makes sure that the variance did fall below the limit; otherwise the loop could pass without
	// testing a completed alignment.
	EXPECT_GT(steps_below, 100) << "aligned during the run";
}

// Each case sets up one combination of flags, fusion times and samples, and checks the inertial
// and the wind verdict after a single call.
TEST(DeadReckoning, HorizontalAidingKeepsTheSolutionFromDeadReckoning)
{
	struct Case {
		const char *name;
		// A plain function pointer: the setup lambdas must capture nothing, which is why they use
		// kControlT0.
		void (*setup)(TestEkf &ekf);
		bool dead_reckoning;
		bool wind_dead_reckoning;
	};

	const uint64_t T = kControlT0;

	// The time allowed since the last fusion is 1 s, so 0.9 s aids and 1.1 s does not. Airspeed
	// with sideslip gives wind dead reckoning only when nothing else aids: adding a fresh GNSS
	// velocity makes both verdicts false. The cases on the ground need samples that arrive as well
	// as a stillness observation that was fused.
	const Case cases[] = {
		{"no aiding", [](TestEkf &) {}, true, false},
		{"GNSS velocity fused 0.9 s ago", [](TestEkf & e) { e._control_status.flags.gnss_vel = true; e._time_last_hor_vel_fuse = kControlT0 - 900000; }, false, false},
		{"GNSS velocity fused 1.1 s ago", [](TestEkf & e) { e._control_status.flags.gnss_vel = true; e._time_last_hor_vel_fuse = kControlT0 - 1100000; }, true, false},
		{"velocity fused recently but no velocity source", [](TestEkf & e) { e._time_last_hor_vel_fuse = kControlT0; }, true, false},
		{"GNSS position fused 0.5 s ago", [](TestEkf & e) { e._control_status.flags.gnss_pos = true; e._time_last_hor_pos_fuse = kControlT0 - 500000; }, false, false},
		{"vision position fused 2 s ago", [](TestEkf & e) { e._control_status.flags.ev_pos = true; e._time_last_hor_pos_fuse = kControlT0 - 2000000; }, true, false},
		{"flow fused recently", [](TestEkf & e) { e._control_status.flags.opt_flow = true; e._aid_src_optical_flow.time_last_fuse = kControlT0 - 100000; }, false, false},
		{"airspeed and sideslip fused", [](TestEkf & e) { e._control_status.flags.fuse_aspd = true; e._control_status.flags.fuse_beta = true; e._aid_src_airspeed.time_last_fuse = kControlT0; e._aid_src_sideslip.time_last_fuse = kControlT0; }, false, true},
		{"airspeed and sideslip with GNSS velocity", [](TestEkf & e) { e._control_status.flags.fuse_aspd = true; e._control_status.flags.fuse_beta = true; e._aid_src_airspeed.time_last_fuse = kControlT0; e._aid_src_sideslip.time_last_fuse = kControlT0; e._control_status.flags.gnss_vel = true; e._time_last_hor_vel_fuse = kControlT0; }, false, false},
		{"flow ready on the ground, zero velocity fused", [](TestEkf & e) { e._control_status.flags.in_air = false; e._params.voz2_of_ctrl = 1; e._aid_src_optical_flow.timestamp_sample = kControlT0; e._control_status.flags.vehicle_at_rest = true; e._control_status_prev.flags.vehicle_at_rest = true; e._control_status.flags.tilt_align = true; e.initialiseCovariance(); e._zero_velocity_update.update(e, imuSampleOf(kControlT0, Vector3f(), kLevelForce, 0.01f)); }, false, false},
		{"flow ready on the ground, valid fake position fused", [](TestEkf & e) { e._control_status.flags.in_air = false; e._params.voz2_of_ctrl = 1; e._aid_src_optical_flow.timestamp_sample = kControlT0; e._control_status.flags.valid_fake_pos = true; e._aid_src_fake_pos.time_last_fuse = kControlT0; }, false, false},
		{"flow ready but in the air", [](TestEkf & e) { e._params.voz2_of_ctrl = 1; e._aid_src_optical_flow.timestamp_sample = kControlT0; e._control_status.flags.valid_fake_pos = true; e._aid_src_fake_pos.time_last_fuse = kControlT0; }, true, false},
		{"fixed wing with airspeed ready on the ground", [](TestEkf & e) { e._control_status.flags.in_air = false; e._control_status.flags.fixed_wing = true; e._params.voz2_fuse_beta = 1; e._aid_src_airspeed.timestamp_sample = kControlT0; e._control_status.flags.valid_fake_pos = true; e._aid_src_fake_pos.time_last_fuse = kControlT0; }, false, false},
		{"fixed wing, airspeed use off", [](TestEkf & e) { e._control_status.flags.in_air = false; e._control_status.flags.fixed_wing = true; e._params.voz2_fuse_beta = 1; e._params.voz2_arsp_thr = 0.f; e._aid_src_airspeed.timestamp_sample = kControlT0; e._control_status.flags.valid_fake_pos = true; e._aid_src_fake_pos.time_last_fuse = kControlT0; }, true, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.setTime(T);
		// Preset to the opposite of the expected value, so a case passes only if the call writes
		// the flag.
		ekf._control_status.flags.wind_dead_reckoning = !c.wind_dead_reckoning;
		c.setup(ekf);
		ekf.updateHorizontalDeadReckoningstatus();
		EXPECT_EQ(bool(ekf.control_status().flags.inertial_dead_reckoning), c.dead_reckoning);
		EXPECT_EQ(bool(ekf.control_status().flags.wind_dead_reckoning), c.wind_dead_reckoning);

		if (!c.dead_reckoning) {
			EXPECT_FALSE(ekf.horizontal_deadreckon_time_exceeded());
			// However recent the fusion was, the stored time is the clock less the 1 s timeout,
			// here 9 s.
			EXPECT_EQ(ekf._time_last_horizontal_aiding, T - 1000000);
		}
	}
}

// Steps the clock by 10 ms for 8 s after a single velocity fusion and notes when dead reckoning
// begins and when its time limit is exceeded.
TEST(DeadReckoning, TheDeadReckoningTimeIsExceededTheTimeoutAfterTheLastFusion)
{
	TestEkf ekf;
	ekf._control_status.flags.gnss_vel = true;
	const uint64_t last_fusion = kControlT0;
	ekf._time_last_hor_vel_fuse = last_fusion;

	bool was_dead_reckoning = false;
	uint64_t dead_reckoning_from = 0;
	// Zero stands for not yet seen, so the check in the loop records just the first step with the
	// limit exceeded.
	uint64_t exceeded_from = 0;

	for (uint64_t t = last_fusion; t < last_fusion + 8000000; t += 10000) {
		ekf.setTime(t);
		ekf.updateHorizontalDeadReckoningstatus();

		// Catches the change from aided to dead reckoning, not the steps that follow it.
		if (!was_dead_reckoning && ekf.control_status().flags.inertial_dead_reckoning) {
			dead_reckoning_from = t;
		}

		was_dead_reckoning = ekf.control_status().flags.inertial_dead_reckoning;

		if ((exceeded_from == 0) && ekf.horizontal_deadreckon_time_exceeded()) {
			exceeded_from = t;
		}
	}

	// At 0.99 s the fusion still counts as recent; at exactly 1 s it no longer does.
	EXPECT_EQ(dead_reckoning_from, last_fusion + 1000000);
	// voz2_noaid_tout 5 s after the last fusion
	// the last aided step (0.99 s after the fusion) put the last aiding 1 s before it
	EXPECT_EQ(exceeded_from, last_fusion + 5000000);
	EXPECT_FALSE(ekf.get_ekf_soln_status() & (1 << 3)) << "pos_horiz_rel";
}

// Checks the two vertical limits together, because the one for velocity depends on the one for
// position.
TEST(DeadReckoning, VerticalPositionAndVelocity)
{
	TestEkf ekf;
	ekf.setTime(kControlT0);
	ekf._control_status.flags.baro_hgt = true;
	ekf._time_last_hgt_fuse = kControlT0 - 100000;
	ekf._control_status.flags.gnss_vel = true;
	ekf._time_last_ver_vel_fuse = kControlT0 - 100000;
	// With both flags on, this call copies the fusion times, 0.1 s before the clock, as the last
	// aiding; the limits below count from there.
	ekf.updateVerticalDeadReckoningStatus();
	EXPECT_FALSE(ekf.vertical_position_deadreckon_time_exceeded());
	EXPECT_FALSE(ekf.vertical_velocity_deadreckon_time_exceeded());

	// Both sources stop: position is exceeded after the timeout, velocity only with it.
	ekf._control_status.flags.baro_hgt = false;
	ekf._control_status.flags.gnss_vel = false;
	// Exactly 5 s after the last aiding is not yet beyond the limit; 1 us more is.
	ekf.setTime(kControlT0 - 100000 + 5000000);
	ekf.updateVerticalDeadReckoningStatus();
	EXPECT_FALSE(ekf.vertical_position_deadreckon_time_exceeded());
	ekf.setTime(kControlT0 - 100000 + 5000001);
	ekf.updateVerticalDeadReckoningStatus();
	EXPECT_TRUE(ekf.vertical_position_deadreckon_time_exceeded());
	// The call sets the position flag first and the velocity test reads it, so both are exceeded
	// in the same call.
	EXPECT_TRUE(ekf.vertical_velocity_deadreckon_time_exceeded());

	// A height source alone keeps the velocity from being exceeded too.
	TestEkf hgt;
	hgt.setTime(kControlT0);
	// Cleared by hand: without an active velocity source the method does not clear this flag, it
	// can only leave it or set it.
	hgt._vertical_velocity_deadreckon_time_exceeded = false;
	hgt._control_status.flags.rng_hgt = true;
	hgt._time_last_hgt_fuse = kControlT0;
	// The height fusion is now 20 s old, but the flag of the source is still on, and that alone
	// keeps the position from being exceeded.
	hgt.setTime(kControlT0 + 20000000);
	hgt.updateVerticalDeadReckoningStatus();
	EXPECT_FALSE(hgt.vertical_position_deadreckon_time_exceeded());
	EXPECT_FALSE(hgt.vertical_velocity_deadreckon_time_exceeded());
}

// Builds the status word up bit by bit and then looks at single bits with filters in which little
// else is set.
TEST(FilterStatus, SolutionStatusBits)
{
	TestEkf ekf;
	ekf.setTime(kControlT0);
	EXPECT_EQ(ekf.get_ekf_soln_status(), 0) << "nothing known at construction";

	auto &f = ekf._control_status.flags;
	f.tilt_align = true;
	ekf._horizontal_deadreckon_time_exceeded = false;
	ekf._vertical_position_deadreckon_time_exceeded = false;
	f.gnss_pos = true;
	f.baro_hgt = true;
	EXPECT_EQ(ekf.get_ekf_soln_status(), (1 << 0) | (1 << 1) | (1 << 2) | (1 << 3) | (1 << 5) | (1 << 8) | (1 << 9));

	// The five settings from here on bring the five bits still missing from the value above, 4, 6,
	// 7, 10 and 11, so that the lower twelve are all set.
	ekf._local_origin_lat_lon.initReference(47.0, 8.0, 1);
	ekf._terrain_valid = true;
	f.vehicle_at_rest = true;
	ekf._aid_src_gnss_vel.test_ratio[2] = 1.5f;
	ekf._fault_status.flags.bad_acc_clipping = true;
	EXPECT_EQ(ekf.get_ekf_soln_status(), 0x0fff);

	// gnss glitch from the unfiltered ratios even when GNSS is not used
	TestEkf glitch;
	// 1.01 raises the bit and exactly 1 does not, so the ratio has to be above 1.
	glitch._aid_src_gnss_pos.test_ratio[1] = 1.01f;
	EXPECT_EQ(glitch.get_ekf_soln_status(), 1 << 10);
	glitch._aid_src_gnss_pos.test_ratio[1] = 1.f;
	EXPECT_EQ(glitch.get_ekf_soln_status(), 0);

	// airspeed counts as horizontal aiding only with sideslip
	TestEkf air;
	air._control_status.flags.fuse_aspd = true;
	EXPECT_EQ(air.get_ekf_soln_status() & (1 << 8), 0);
	air._control_status.flags.fuse_beta = true;
	EXPECT_EQ(air.get_ekf_soln_status() & (1 << 8), 1 << 8);
	// Airspeed and sideslip together count as one source; with flow added there are two, so flow
	// is no longer the only one.
	EXPECT_EQ(air.getNumberOfActiveHorizontalVelocityAidingSources(), 1);
	air._control_status.flags.opt_flow = true;
	EXPECT_EQ(air.getNumberOfActiveHorizontalAidingSources(), 2);
	EXPECT_FALSE(air.isOnlyActiveSourceOfHorizontalAiding(air.control_status().flags.opt_flow));
	EXPECT_TRUE(air.isOtherSourceOfHorizontalAidingThan(air.control_status().flags.opt_flow));
	// No position source is active, and false says that the source asked about is not active
	// either.
	EXPECT_FALSE(air.isOtherSourceOfHorizontalPositionAidingThan(false));
}

// Gives the sources filtered test ratios whose roots are easy to follow, and checks which are used
// and whether the largest or the mean is returned. The sources are switched on one after another,
// so the later checks depend on the flags and values set before them.
TEST(FilterStatus, TestRatiosOfTheActiveSources)
{
	TestEkf ekf;
	// NaN means that no active source gives a ratio; the heading innovation getters answer 0 in
	// the same situation.
	EXPECT_TRUE(std::isnan(ekf.getHeadingInnovationTestRatio()));
	EXPECT_EQ(ekf.getHeadingInnov(), 0.f);
	EXPECT_EQ(ekf.getHeadingInnovVar(), 0.f);
	EXPECT_EQ(ekf.getHeadingInnovRatio(), 0.f);
	EXPECT_TRUE(std::isnan(ekf.getHorizontalVelocityInnovationTestRatio()));
	EXPECT_TRUE(std::isnan(ekf.getVerticalVelocityInnovationTestRatio()));
	EXPECT_TRUE(std::isnan(ekf.getHorizontalPositionInnovationTestRatio()));
	EXPECT_TRUE(std::isnan(ekf.getVerticalPositionInnovationTestRatio()));
	EXPECT_TRUE(std::isnan(ekf.getHeightAboveGroundInnovationTestRatio()));

	// Records of inactive sources are not looked at.
	ekf._aid_src_gnss_yaw.test_ratio_filtered = 9.f;
	ekf._aid_src_baro_hgt.test_ratio_filtered = 9.f;
	EXPECT_TRUE(std::isnan(ekf.getHeadingInnovationTestRatio()));
	EXPECT_TRUE(std::isnan(ekf.getVerticalPositionInnovationTestRatio()));

	// Heading: the magnetometer's largest axis magnitude; the innovation its largest signed value.
	auto &f = ekf._control_status.flags;
	f.mag_3D = true;
	// The filtered ratios carry a sign, and the getter takes the root of the largest magnitude:
	// |-4| gives 2. The innovation goes by signed value instead, so 0.1 wins over -0.5.
	const float mag_trf[3] = {0.25f, -4.f, 1.f};
	const float mag_innov[3] = {0.1f, -0.5f, 0.05f};

	for (unsigned i = 0; i < 3; i++) {
		ekf._aid_src_mag.test_ratio_filtered[i] = mag_trf[i];
		ekf._aid_src_mag.innovation[i] = mag_innov[i];
		// Variances rise with the axis (0.01, 0.02, 0.03) and ratios fall (0.3, 0.2, 0.1), so the
		// two maxima checked below come from different axes.
		ekf._aid_src_mag.innovation_variance[i] = 0.01f * (i + 1);
		ekf._aid_src_mag.test_ratio[i] = 0.1f * (3 - i);
	}

	EXPECT_FLOAT_EQ(ekf.getHeadingInnovationTestRatio(), 2.f);
	EXPECT_FLOAT_EQ(ekf.getHeadingInnov(), 0.1f);
	EXPECT_FLOAT_EQ(ekf.getHeadingInnovVar(), 0.03f);
	EXPECT_FLOAT_EQ(ekf.getHeadingInnovRatio(), 0.3f);
	f.gnss_yaw = true;
	EXPECT_FLOAT_EQ(ekf.getHeadingInnovationTestRatio(), 3.f) << "GNSS yaw 9 is larger";
	f.mag_3D = false;
	ekf._aid_src_gnss_yaw.innovation = -0.2f;
	EXPECT_FLOAT_EQ(ekf.getHeadingInnov(), -0.2f);
	// GNSS yaw is the one heading source left, so its NaN is not covered by another ratio.
	ekf._aid_src_gnss_yaw.test_ratio_filtered = NAN;
	EXPECT_TRUE(std::isnan(ekf.getHeadingInnovationTestRatio()));

	// Horizontal velocity: flow only while it is the only horizontal aiding.
	f.opt_flow = true;
	// The root of |-0.64| is 0.8.
	ekf._aid_src_optical_flow.test_ratio_filtered[1] = -0.64f;
	EXPECT_FLOAT_EQ(ekf.getHorizontalVelocityInnovationTestRatio(), 0.8f);
	// Once GNSS velocity aids too, flow is left out: the result is the root of 0.16, not the
	// larger 0.8. The vertical getter reads index 2 and gives the root of 0.36.
	f.gnss_vel = true;
	ekf._aid_src_gnss_vel.test_ratio_filtered[0] = 0.16f;
	ekf._aid_src_gnss_vel.test_ratio_filtered[2] = -0.36f;
	EXPECT_FLOAT_EQ(ekf.getHorizontalVelocityInnovationTestRatio(), 0.4f);
	EXPECT_FLOAT_EQ(ekf.getVerticalVelocityInnovationTestRatio(), 0.6f);

	f.gnss_pos = true;
	f.ev_pos = true;
	ekf._aid_src_gnss_pos.test_ratio_filtered[0] = 0.25f;
	// The roots are 0.5 for GNSS and 1 for vision, and the larger one is returned.
	ekf._aid_src_ev_pos.test_ratio_filtered[1] = -1.f;
	EXPECT_FLOAT_EQ(ekf.getHorizontalPositionInnovationTestRatio(), 1.f);

	// Vertical position: the mean of the roots; never below the smallest normal float.
	f.baro_hgt = true;
	f.gps_hgt = true;
	// The roots are 2 and 1, and their mean is 1.5; the largest would be 2.
	ekf._aid_src_baro_hgt.test_ratio_filtered = 4.f;
	ekf._aid_src_gnss_hgt.test_ratio_filtered = -1.f;
	EXPECT_FLOAT_EQ(ekf.getVerticalPositionInnovationTestRatio(), 1.5f);
	ekf._aid_src_baro_hgt.test_ratio_filtered = 0.f;
	ekf._aid_src_gnss_hgt.test_ratio_filtered = 0.f;
	EXPECT_EQ(ekf.getVerticalPositionInnovationTestRatio(), FLT_MIN);

	// Height above ground: flow (larger axis) and range.
	f.opt_flow_terrain = true;
	f.rng_terrain = true;
	// The other flow axis still holds -0.64 from above, so flow gives 0.8 and range 0.4, with a
	// mean of 0.6.
	ekf._aid_src_optical_flow.test_ratio_filtered[0] = 0.04f;
	ekf._aid_src_rng_hgt.test_ratio_filtered = 0.16f;
	EXPECT_FLOAT_EQ(ekf.getHeightAboveGroundInnovationTestRatio(), (0.8f + 0.4f) / 2.f);
}

// Checks that the accuracies come from the variances while aiding is good, and that the size of
// the innovations takes over, where it is larger, once the dead-reckoning limit is exceeded.
TEST(FilterStatus, AccuraciesGrowWithTheDisagreementWhileDeadReckoning)
{
	TestEkf ekf;
	ekf.initialiseCovariance();
	// Horizontal position: the root of 1 + 3 is 2, and vertical the root of 4, also 2. For
	// velocity 0.5 + 0.5 gives 1 and 0.25 gives 0.5.
	ekf.P(6, 6) = 1.f;
	ekf.P(7, 7) = 3.f;
	ekf.P(8, 8) = 4.f;
	ekf.P(3, 3) = 0.5f;
	ekf.P(4, 4) = 0.5f;
	ekf.P(5, 5) = 0.25f;
	ekf._control_status.flags.gnss_pos = true;
	// The length of (3, -4) is 5, larger than both horizontal accuracies, but it has no effect
	// until the limit is exceeded.
	ekf._aid_src_gnss_pos.innovation[0] = 3.f;
	ekf._aid_src_gnss_pos.innovation[1] = -4.f;

	float eph;
	float epv;
	float evh;
	float evv;
	ekf._horizontal_deadreckon_time_exceeded = false;
	ekf.get_ekf_lpos_accuracy(&eph, &epv);
	ekf.get_ekf_vel_accuracy(&evh, &evv);
	EXPECT_FLOAT_EQ(eph, 2.f);
	EXPECT_FLOAT_EQ(epv, 2.f);
	EXPECT_FLOAT_EQ(evh, 1.f);
	EXPECT_FLOAT_EQ(evv, 0.5f);

	ekf._horizontal_deadreckon_time_exceeded = true;
	ekf.get_ekf_lpos_accuracy(&eph, &epv);
	// An output that is not wanted may be passed as nullptr.
	ekf.get_ekf_vel_accuracy(&evh, nullptr);
	EXPECT_FLOAT_EQ(eph, 5.f);
	EXPECT_FLOAT_EQ(evh, 5.f);

	// Flow: the flow innovation times the height above ground (at least the ground clearance).
	ekf._control_status.flags.gnss_pos = false;
	ekf._control_status.flags.opt_flow = true;
	// The length of (0.6, 0.8) is 1, so at 3 m above ground the velocity error is 1 * 3 = 3.
	ekf._aid_src_optical_flow.innovation[0] = 0.6f;
	ekf._aid_src_optical_flow.innovation[1] = 0.8f;
	ekf._gpos.setAltitude(10.f);
	ekf._state.terrain = -7.f; // 3 m
	ekf.get_ekf_vel_accuracy(&evh, &evv);
	EXPECT_FLOAT_EQ(evh, 3.f);
	ekf._state.terrain = -10.f; // on the ground: 0.1 m clearance
	ekf.get_ekf_vel_accuracy(&evh, &evv);
	EXPECT_FLOAT_EQ(evh, 1.f) << "the variance is larger";
}

// Checks the speed and height limits that flow and range place on the vehicle; in the expected
// values NAN stands for no limit.
TEST(FilterStatus, ControlLimitsOfRangeAndFlow)
{
	struct Case {
		const char *name;
		bool opt_flow;
		bool gnss_pos;
		bool rng_hgt;
		bool baro_hgt;
		bool terrain_valid;
		bool rng_terrain;
		bool opt_flow_terrain;
		float hagl;
		float vxy_max;
		float hagl_min;
		float hagl_max_z;
		float hagl_max_xy;
	};

	// flow limits 0.3 to 8 m, 2.5 rad/s; range 0.2 to 12 m
	const Case cases[] = {
		{"flow only at 2 m", true, false, false, true, true, false, true, 2.f, 2.5f, 0.3f, NAN, 7.2f},
		{"flow only at 9 m: held to the flow range", true, false, false, true, true, false, true, 9.f, 10.f, 0.3f, NAN, 7.2f},
		{"flow with GNSS: no limits", true, true, false, true, true, false, true, 2.f, NAN, NAN, NAN, NAN},
		{"range height only", false, true, true, false, true, false, false, 2.f, NAN, 0.2f, 10.8f, NAN},
		{"flow and range height, flow on terrain", true, false, true, false, true, true, true, 2.f, 2.5f, 0.3f, 10.8f, 7.2f},
		{"flow on range terrain only: both ranges", true, false, false, true, true, true, false, 9.f, 10.f, 0.3f, NAN, 7.2f},
		{"flow, terrain not valid: range narrows", true, false, false, true, false, false, true, 2.f, 2.5f, 0.3f, NAN, 7.2f},
	};

	// Flow allows half of its maximum rate times the height: 0.5 * 2.5 * 2 = 2.5 at 2 m. At 9 m
	// the height is held to 8, which gives 10. The height limits are 90 percent of the sensor
	// range: 7.2 of 8 and 10.8 of 12.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestEkf ekf;
		ekf.set_optical_flow_limits(2.5f, 0.3f, 8.f);
		ekf.set_rangefinder_limits(0.2f, 12.f);
		auto &f = ekf._control_status.flags;
		f.opt_flow = c.opt_flow;
		f.gnss_pos = c.gnss_pos;
		f.rng_hgt = c.rng_hgt;
		f.baro_hgt = c.baro_hgt;
		f.rng_terrain = c.rng_terrain;
		f.opt_flow_terrain = c.opt_flow_terrain;
		ekf._terrain_valid = c.terrain_valid;
		ekf._gpos.setAltitude(50.f);
		ekf._state.terrain = c.hagl - 50.f;

		float out[5];
		ekf.get_ekf_ctrl_limits(&out[0], &out[1], &out[2], &out[3], &out[4]);
		// The second output has no limit in any of these cases.
		const float expected[5] = {c.vxy_max, NAN, c.hagl_min, c.hagl_max_z, c.hagl_max_xy};

		for (unsigned i = 0; i < 5; i++) {
			// NAN does not compare equal to itself, so an expected missing limit needs a test of
			// its own.
			if (std::isnan(expected[i])) {
				EXPECT_TRUE(std::isnan(out[i])) << i;

			} else {
				EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
			}
		}
	}

	// A short range finder narrows the flow limits when the terrain comes from it alone.
	TestEkf narrow;
	// The larger minimum, 0.5, holds. The maximum of the range finder enters as 0.9 * 5 = 4.5,
	// below the 10 of flow, and the height limit takes 90 percent of that again: 4.05.
	narrow.set_optical_flow_limits(2.f, 0.1f, 10.f);
	narrow.set_rangefinder_limits(0.5f, 5.f);
	narrow._control_status.flags.opt_flow = true;
	narrow._control_status.flags.rng_terrain = true;
	narrow._terrain_valid = true;
	narrow._state.terrain = 6.f; // 6 m above ground at altitude 0
	float vxy_max;
	float hagl_min;
	float hagl_max_xy;
	narrow.get_ekf_ctrl_limits(&vxy_max, nullptr, &hagl_min, nullptr, &hagl_max_xy);
	EXPECT_FLOAT_EQ(hagl_min, 0.5f);
	EXPECT_FLOAT_EQ(vxy_max, 0.5f * 2.f * 4.5f);
	EXPECT_FLOAT_EQ(hagl_max_xy, 4.05f);
}

// Uses a different variance for each axis, so that a mix-up of axes shows in the result.
TEST(FilterStatus, AttitudeVariancesInEarthAndBodyAxes)
{
	TestEkf ekf;
	ekf.P(0, 0) = 0.01f;
	ekf.P(1, 1) = 0.04f;
	ekf.P(2, 2) = 0.09f;
	// A quarter turn about the down axis swaps the two horizontal variances in the body frame and
	// leaves the third alone.
	ekf.setAttitude(Quatf(matrix::Eulerf(0.f, 0.f, M_PI_2)));

	const Vector3f ned = ekf.getRotVarNed();
	const Vector3f body = ekf.getRotVarBody();
	EXPECT_FLOAT_EQ(ned(0), 0.01f);
	EXPECT_FLOAT_EQ(ned(2), 0.09f);
	// heading east: body x is the earth's east axis
	EXPECT_NEAR(body(0), 0.04f, 1e-7f);
	// Body y points south; a variance has no sign, so it equals the one about north.
	EXPECT_NEAR(body(1), 0.01f, 1e-7f);
	EXPECT_NEAR(body(2), 0.09f, 1e-7f);
}

// Reads the same global position against two origins; the state itself is not changed between the
// two readings.
TEST(FilterStatus, ThePositionIsGivenAroundTheLocalOrigin)
{
	TestEkf ekf;
	uint64_t t = kControlT0;
	ekf._gpos = LatLonAlt(47.001, 8.0, 520.f);
	run(ekf, t, 0.2f, nullptr);
	ASSERT_TRUE(ekf._filter_initialised);

	// no origin: around latitude and longitude 0 and altitude 0
	Vector3f pos = ekf.getPosition();
	Vector2f zero_ref;
	// The expected value comes from the projection itself, as the distances from latitude and
	// longitude 0 are too large for a simple estimate.
	MapProjection(0.0, 0.0, 0).project(47.001, 8.0, zero_ref(0), zero_ref(1));
	EXPECT_NEAR(pos(0), zero_ref(0), 0.5f);
	EXPECT_NEAR(pos(1), zero_ref(1), 0.5f);
	EXPECT_NEAR(pos(2), -520.f, 0.1f);

	ekf._local_origin_lat_lon.initReference(47.0, 8.0, 1);
	ekf._local_origin_alt = 500.f;
	pos = ekf.getPosition();
	// 0.001 deg of latitude is about 111.2 m. The longitude is that of the origin, and 520 m over
	// an origin at 500 m is -20 in the down direction.
	EXPECT_NEAR(pos(0), 111.2f, 0.2f);
	EXPECT_NEAR(pos(1), 0.f, 0.2f);
	EXPECT_NEAR(pos(2), -20.f, 0.1f);
}

} // namespace

// Fixes the table of fusion steps entry by entry; a changed order has to be repeated here on
// purpose.
TEST(FusionControl, EveryStepRunsOnceInItsFixedOrder)
{
	using Step = void (Ekf::*)(const imuSample &);
	struct Expected {
		const char *name;
		Step run;
	};
	// what a step needs from the earlier ones: the flags of this filter step before any source,
	// the heading before the horizontal sources, every height source after the horizontal ones
	// and before the terrain checks, the dead-reckoning verdict after every source
	const Expected expected[] = {
		{"status_snapshot", &TestEkf::snapshotControlStatus},
		{"system_flags", &TestEkf::controlSystemFlags},
		{"tilt_alignment", &TestEkf::controlTiltAlignment},
		{"magnetometer", &TestEkf::controlMagFusion},
		{"optical_flow", &TestEkf::controlOpticalFlowFusion},
		{"gnss", &TestEkf::controlGnssStep},
		{"aux_global_position", &TestEkf::controlAuxGlobalPosition},
		{"air_data", &TestEkf::controlAirDataSteps},
		{"height", &TestEkf::controlHeightFusion},
		{"gravity", &TestEkf::controlGravityFusion},
		{"external_vision", &TestEkf::controlExternalVisionFusion},
		{"aux_velocity", &TestEkf::controlAuxVelFusion},
		{"terrain", &TestEkf::controlTerrainSteps},
		{"zero_innovation_updates", &TestEkf::controlZeroUpdates},
		{"fake_measurements", &TestEkf::controlFakeSteps},
		{"dead_reckoning", &TestEkf::controlDeadReckoningStep},
	};
	// Without equal lengths the loop below could read past the end of the expected table or leave
	// steps unchecked.
	static_assert(sizeof(expected) / sizeof(expected[0]) == TestEkf::kFusionStepCount, "one entry per step");

	for (unsigned i = 0; i < TestEkf::kFusionStepCount; i++) {
		SCOPED_TRACE(expected[i].name);
		EXPECT_STREQ(TestEkf::kFusionSteps[i].name, expected[i].name);
		// The function is compared as well as the name, so two functions swapped under unchanged
		// names are found.
		EXPECT_TRUE(TestEkf::kFusionSteps[i].run == expected[i].run);
	}
}

// Uses the terrain as the witness: the take-off step puts the vehicle voz2_min_rng above ground,
// and a second time would show in the height.
TEST(FusionControl, TheStatusSnapshotComesBeforeTheSystemFlagsSoATakeOffIsSeenOnce)
{
	// the take-off step of the terrain sees in_air newly set only in the step that brought it
	TestEkf ekf;
	ekf.setTime(10000000);
	ekf.initialiseCovariance();
	ekf._gpos.setAltitude(50.f);
	// Down position and altitude are set to match: 50 m up is -50.
	ekf._state.pos(2) = -50.f;
	ekf._control_status.flags.tilt_align = true;

	uint64_t t = 10000000;
	// Stores one report with the time of the step and runs the whole fusion pass at that time, so
	// the report is taken in the same pass.
	auto flagStep = [&](bool in_air) {
		systemFlagUpdate flags{};
		flags.time_us = t;
		flags.in_air = in_air;
		if (ekf._system_flag_buffer == nullptr) {
			ekf._system_flag_buffer = new RingBuffer<systemFlagUpdate>(12);
		}

		ekf._system_flag_buffer->push(flags);
		ekf.setTime(t);
		ekf.controlFusionModes(imuSampleOf(t, Vector3f(), Vector3f(0.f, 0.f, -CONSTANTS_ONE_G), 0.01f));
		t += 10000;
	};

	// The filter starts with in_air true, so a step on the ground is needed before a take-off can
	// be seen as a change.
	flagStep(false);
	flagStep(true);
	EXPECT_NEAR(ekf.getHagl(), ekf._params.voz2_min_rng, 1e-4f);
	// Moves the terrain away from the value the take-off gave it, so that a second take-off reset
	// would be visible.
	ekf._state.terrain -= 3.f;
	flagStep(true);
	// In this step the snapshot already holds in_air true, so there is no change to react to and
	// the 3 m shift remains.
	EXPECT_NEAR(ekf.getHagl(), ekf._params.voz2_min_rng - 3.f, 1e-4f);
}
