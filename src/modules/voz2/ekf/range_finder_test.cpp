/*
 * Exercises the range finder in three layers with samples made by hand. The sensor checks are fed
 * raw distances and must accept or refuse them; the kinematic check gets distances and vertical
 * velocities that agree or disagree; and a filter placed in flight gets samples in its buffer and
 * must start, keep or stop using them for terrain and height. Time has to rise from one sample to
 * the next, since ages, hysteresis and rates are all taken from the sample times.
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace estimator;

namespace
{
// Before 10 s no sample is watched for a stuck value (none has been valid yet).
constexpr uint64_t kRangeT0 = 2000000; // us
constexpr uint64_t kRangeStep = 50000; // 20 Hz
constexpr float kDegToRad = 0.017453293f;

/* A sensor with limits 0.1 to 40 m, good quality for long, level. */
class RangeSensorUnderTest : public sensor::SensorRangeFinder
{
public:
	RangeSensorUnderTest()
	{
		setLimits(0.1f, 40.f);
		setQualityHysteresis(1.f);
		setMaxFogDistance(3.f);
		setCosMaxTilt(0.7071f);
	}

	/* One sample of `rng` m at t, checked at the same time; whether it came out valid. */
	bool feed(uint64_t t, float rng, int8_t quality = -1, const Dcmf &R = Dcmf())
	{
		sensor::rangeSample s{};
		s.time_us = t;
		s.rng = rng;
		// A quality of -1 is accepted in these tests, unlike 0, which marks a bad sample.
		s.quality = quality;
		setSample(s);
		setDataReadiness(true);
		runChecks(t, R);
		return isDataHealthy();
	}
};

TEST(RangeSensor, FogBlocksOnTheThirdShortReadingAndClearsOnlyAboveTwiceTheFogDistance)
{
	struct Case {
		float clearing_range;
		bool clears;
	};
	// after the block the median is 1 m; three readings of the clearing range bring it there
	const Case cases[] = {{6.f, false}, {6.5f, true}, {12.f, true}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.clearing_range);
		RangeSensorUnderTest sensor;
		uint64_t t = kRangeT0;

		for (int i = 0; i < 5; i++, t += kRangeStep) {
			ASSERT_TRUE(sensor.feed(t, 10.f));
		}

		// median of five: 10, 10, then 1 (a drop of 9 m to below 3 m)
		EXPECT_TRUE(sensor.feed(t, 1.f));
		t += kRangeStep;
		EXPECT_TRUE(sensor.feed(t, 1.f));
		t += kRangeStep;
		EXPECT_FALSE(sensor.feed(t, 1.f));
		EXPECT_TRUE(sensor.isBlocked());
		t += kRangeStep;

		// The window goes from 10, 10, 1, 1, 1 to 10, 1, 1, 1, x and then 1, 1, 1, x, x, where the
		// median is still 1 m. Only the third reading makes it x, which then has to exceed 2 * 3 =
		// 6 m: 6 does not, 6.5 does.
		for (int i = 0; i < 2; i++, t += kRangeStep) {
			EXPECT_FALSE(sensor.feed(t, c.clearing_range));
		}

		EXPECT_EQ(sensor.feed(t, c.clearing_range), c.clears);
		EXPECT_EQ(sensor.isBlocked(), !c.clears);
	}
}

TEST(RangeSensor, FogCheckOffOrAGentleDescentNeverBlocks)
{
	RangeSensorUnderTest off;
	off.setMaxFogDistance(0.f);
	RangeSensorUnderTest descent;
	uint64_t t = kRangeT0;

	for (int i = 0; i < 5; i++, t += kRangeStep) {
		off.feed(t, 10.f);
	}

	// The same drop that blocks on the third reading elsewhere; a fog distance of zero switches
	// the check off.
	for (int i = 0; i < 5; i++, t += kRangeStep) {
		EXPECT_TRUE(off.feed(t, 1.f));
	}

	// 10 m down to 1 m in 0.5 m steps: the median never drops by 6 m at once
	for (float r = 10.f; r >= 1.f; r -= 0.5f, t += kRangeStep) {
		EXPECT_TRUE(descent.feed(t, r)) << r;
	}
}

TEST(RangeSensor, ASensorTiltedBeyond45DegreesIsNeverValid)
{
	struct Case {
		float roll_deg;
		float pitch_offset_deg;
		bool valid;
	};
	// The cosine of the tilt is held against 0.7071: 44 degrees gives 0.719 and passes, 46 gives
	// 0.695 and fails. A pitch offset of the mounting counts like a roll of the vehicle.
	const Case cases[] = {
		{0.f, 0.f, true},
		{44.f, 0.f, true},
		{46.f, 0.f, false},
		{90.f, 0.f, false},
		{0.f, 46.f, false},
		{0.f, -46.f, false},
		{0.f, 30.f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.roll_deg << " " << c.pitch_offset_deg);
		RangeSensorUnderTest sensor;
		sensor.setPitchOffset(c.pitch_offset_deg * kDegToRad);
		const Dcmf R(matrix::Eulerf(c.roll_deg * kDegToRad, 0.f, 0.f));
		uint64_t t = kRangeT0;

		for (int i = 0; i < 20; i++, t += kRangeStep) {
			EXPECT_EQ(sensor.feed(t, 5.f, -1, R), c.valid);
		}
	}
}

TEST(RangeSensor, AQualityZeroSampleKeepsTheSensorInvalidForTheHysteresisTime)
{
	for (const float hysteresis_s : {1.f, 2.5f}) {
		SCOPED_TRACE(hysteresis_s);
		RangeSensorUnderTest sensor;
		sensor.setQualityHysteresis(hysteresis_s);
		// past the hysteresis after the clock's start
		const uint64_t start = kRangeT0 + 2000000;
		// At kRangeT0, 2 s, a hysteresis of 2.5 s would still be running from time zero, hence the
		// later start at 4 s.
		ASSERT_TRUE(sensor.feed(start, 5.f, 80));
		EXPECT_FALSE(sensor.feed(start + kRangeStep, 5.f, 0));

		const uint64_t bad_time = start + kRangeStep;
		const uint64_t hyst_us = static_cast<uint64_t>(hysteresis_s * 1e6f);
		uint64_t t = bad_time + kRangeStep;

		// The bound is inclusive: exactly 1 s after the bad sample the sensor is still invalid,
		// and the next sample, at 1.05 s, is the first to pass.
		for (; t <= bad_time + hyst_us; t += kRangeStep) {
			EXPECT_FALSE(sensor.feed(t, 5.f, 80)) << t - bad_time;
		}

		EXPECT_TRUE(sensor.feed(t, 5.f, 80));
	}
}

TEST(RangeSensor, ValidOnlyWithinTheSensorLimitsAndWhileSamplesKeepComing)
{
	RangeSensorUnderTest sensor;
	EXPECT_FALSE(sensor.feed(kRangeT0, 0.05f));
	EXPECT_FALSE(sensor.feed(kRangeT0 + kRangeStep, 41.f));
	EXPECT_TRUE(sensor.feed(kRangeT0 + 2 * kRangeStep, 40.f));

	// a sample older than 0.4 s is not used
	sensor.setDataReadiness(true);
	// No new sample is set, only the readiness, so the 40 m reading is still within limits and its
	// age, 1 us over, is what rejects it.
	sensor.runChecks(kRangeT0 + 2 * kRangeStep + 400001, Dcmf());
	EXPECT_FALSE(sensor.isDataHealthy());
	EXPECT_FALSE(sensor.isRegularlySendingData());
}

TEST(RangeSensor, AValueThatNeverMovesIsStuckOnceNoValidSampleCameForTenSeconds)
{
	RangeSensorUnderTest sensor;
	uint64_t t = kRangeT0;
	ASSERT_TRUE(sensor.feed(t, 5.f));

	// out of limits for 10 s: nothing valid
	for (t += kRangeStep; t <= kRangeT0 + 10000000; t += kRangeStep) {
		// The loop ends exactly 10 s after the valid 5 m sample, so the first 7 m reading comes
		// 10.05 s after it.
		sensor.feed(t, 50.f);
	}

	// the same in-limit value over and over: stuck
	for (int i = 0; i < 10; i++, t += kRangeStep) {
		EXPECT_FALSE(sensor.feed(t, 7.f));
	}

	EXPECT_TRUE(sensor.isStuck());

	// a variation of more than 0.1 m proves it alive
	sensor.feed(t, 7.2f);
	t += kRangeStep;
	EXPECT_TRUE(sensor.feed(t, 7.3f));
	EXPECT_FALSE(sensor.isStuck());
}

TEST(RangeConsistency, VerticalMotionThatMatchesTheRangeRateMakesItConsistentAndAMismatchAtRestUndoesIt)
{
	RangeFinderConsistencyCheck check;
	check.setGate(1.f);
	uint64_t t = kRangeT0;
	float dist = 10.f;
	const float dt = 0.05f;

	// climbing at 1 m/s (vz = -1) with a matching range
	for (int i = 0; i < 60; i++, t += kRangeStep) {
		// The range rate is (10 - 10.05) / 0.05 = -1 m/s, equal to vz, so the innovation is zero.
		// Setting the flag also needs |vz| above 0.5 m/s and 1 s since the last inconsistency,
		// counted from time zero here; the second sample, at 2.05 s, meets both.
		check.update(dist, 0.01f, -1.f, 0.01f, false, t);
		dist += 1.f * dt;
	}

	EXPECT_TRUE(check.isKinematicallyConsistent());

	// hovering while the range grows at 6 m/s: not the ground
	for (int i = 0; i < 60; i++, t += kRangeStep) {
		// The innovation settles at -6 m/s against a variance of 8.01, a ratio of 36 / 8.01 = 4.5
		// at a gate of 1. With a time constant of 2 s the filtered value passes -1 after about
		// half a second and ends near -3.5.
		check.update(dist, 0.01f, 0.f, 0.01f, false, t);
		dist += 6.f * dt;
	}

	EXPECT_FALSE(check.isKinematicallyConsistent());
	EXPECT_LT(check.getSignedTestRatioLpf(), -1.f);
}

TEST(RangeConsistency, HorizontalMotionExcusesAMismatch)
{
	RangeFinderConsistencyCheck check;
	check.setGate(1.f);
	uint64_t t = kRangeT0;
	float dist = 10.f;

	for (int i = 0; i < 60; i++, t += kRangeStep) {
		check.update(dist, 0.01f, -1.f, 0.01f, false, t);
		dist += 0.05f;
	}

	ASSERT_TRUE(check.isKinematicallyConsistent());

	// moving over rising ground: the range shrinks although the height holds
	for (int i = 0; i < 60; i++, t += kRangeStep) {
		// The mismatch is as large as in the hovering case, but each sample refreshes the time of
		// the last horizontal motion, which keeps the flag from being cleared. With vz at zero
		// nothing could set it again, so it has to survive throughout.
		check.update(dist, 0.01f, 0.f, 0.01f, true, t);
		dist -= 0.3f;
	}

	EXPECT_TRUE(check.isKinematicallyConsistent());
}

/* A filter in flight at 100 m altitude, tilt aligned, with range samples pushed by hand. */
class RangeFilter : public TestEkf
{
public:
	RangeFilter()
	{
		setTime(kRangeT0);
		initialiseCovariance();
		// The down position is the negated altitude; the two are set together so that they
		// describe one height.
		_gpos.setAltitude(kAltitude);
		_state.pos(2) = -kAltitude;
		_params.voz2_hgt_ref = 0;
		_params.voz2_rng_ctrl = 1;
		_params.voz2_rng_fog = 0.f;
		_params.voz2_rng_a_hmax = 5.f;
		_params.voz2_rng_a_vmax = 1.f;
		set_rangefinder_limits(0.1f, 40.f);
		_control_status.flags.tilt_align = true;
		_control_status.flags.in_air = true;
		_control_status_prev = _control_status;
	}

	void stepWith(uint64_t t, float rng)
	{
		setTime(t);

		if (_range_buffer == nullptr) {
			_range_buffer = new RingBuffer<sensor::rangeSample>(12);
		}

		sensor::rangeSample s{};
		s.time_us = t;
		s.rng = rng;
		s.quality = -1;
		_range_buffer->push(s);
		// Set by hand because the sample goes straight into the buffer. The sample carries the
		// step's own time, so it is due in that same step.
		_time_last_range_buffer_push = t;
		beginStep();
		controlRangeHaglFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
	}

	/* A filter step with no new range sample. */
	void stepWithout(uint64_t t)
	{
		setTime(t);
		beginStep();
		controlRangeHaglFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
	}

	static constexpr float kAltitude = 100.f;
};

TEST(RangeControl, ConditionalHeightUseWithGnssStartsWithin70PercentOfTheLimitsAndStopsOutsideThem)
{
	struct Case {
		const char *name;
		bool active;
		float hagl;
		float speed;
		bool suitable;
	};
	// An inactive aid has to be below 0.7 * 5 = 3.5 m and 0.7 * 1 = 0.7 m/s to start; an active
	// one may go on up to 5 m and 1 m/s. The gap keeps the use from switching on and off around
	// one limit.
	const Case cases[] = {
		{"inactive, low and slow", false, 3.4f, 0.6f, true},
		{"inactive, above 0.7 HMAX", false, 3.6f, 0.6f, false},
		{"inactive, faster than 0.7 VMAX", false, 3.4f, 0.75f, false},
		{"active, below the limits", true, 4.9f, 0.95f, true},
		{"active, above HMAX", true, 5.1f, 0.5f, false},
		{"active, faster than VMAX", true, 3.f, 1.1f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RangeFilter ekf;
		ekf._control_status.flags.gnss_vel = true;
		ekf._control_status.flags.rng_hgt = c.active;
		// Terrain is a down coordinate: 3.4 m above ground at 100 m altitude puts the ground at
		// -96.6.
		ekf._state.terrain = c.hagl - RangeFilter::kAltitude;
		ekf._state.vel = Vector3f(c.speed, 0.f, 0.f);
		ekf._aid_src_rng_hgt.test_ratio = 0.f;
		EXPECT_EQ(ekf.isConditionalRangeAidSuitable(), c.suitable);
	}
}

TEST(RangeControl, ConditionalHeightUseNeedsAStableRangeAndIgnoresSpeedWithoutHorizontalAiding)
{
	RangeFilter ekf;
	ekf._state.terrain = 3.f - RangeFilter::kAltitude;
	// Five times VMAX, yet not judged, as no horizontal aiding flag is set.
	ekf._state.vel = Vector3f(5.f, 0.f, 0.f);
	ekf._aid_src_rng_hgt.test_ratio = 0.005f;
	EXPECT_TRUE(ekf.isConditionalRangeAidSuitable());
	ekf._aid_src_rng_hgt.test_ratio = 0.02f;
	EXPECT_FALSE(ekf.isConditionalRangeAidSuitable());
	ekf._control_status.flags.rng_hgt = true;
	// Once active, the same ratio of 0.02 no longer stops it; the stricter demand holds for
	// starting only.
	EXPECT_TRUE(ekf.isConditionalRangeAidSuitable());
}

TEST(RangeControl, RangeStartsTerrainAtOnceAndHeightOnlyWhereTheConditionalModeAllows)
{
	struct Case {
		float range;
		bool height;
	};
	const Case cases[] = {{2.f, true}, {4.f, false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.range);
		RangeFilter ekf;
		ekf._control_status.flags.gnss_vel = true;
		uint64_t t = kRangeT0;

		for (int i = 0; i < 10; i++, t += kRangeStep) {
			ekf.stepWith(t, c.range);
		}

		EXPECT_TRUE(ekf._control_status.flags.rng_terrain);
		EXPECT_EQ(ekf._control_status.flags.rng_hgt, c.height);
		// the terrain was reset under the range
		EXPECT_NEAR(ekf.getHagl(), c.range, 0.05f);
	}
}

TEST(RangeControl, AsTheHeightReferenceTheRangeResetsTheAltitudeAndPutsTheTerrainAtZero)
{
	RangeFilter ekf;
	ekf._params.voz2_hgt_ref = 2;
	ekf._params.voz2_rng_ctrl = 2;
	uint64_t t = kRangeT0;

	for (int i = 0; i < 5; i++, t += kRangeStep) {
		ekf.stepWith(t, 3.f);
	}

	EXPECT_TRUE(ekf._control_status.flags.rng_hgt);
	EXPECT_EQ(ekf._height_sensor_ref, HeightSensor::RANGE);
	// From 100 m the altitude jumps to the measured 3 m; with the ground at zero, altitude and
	// height above ground are the same number.
	EXPECT_NEAR(ekf._gpos.altitude(), 3.f, 0.05f);
	EXPECT_NEAR(ekf._state.terrain, 0.f, 0.05f);
}

TEST(RangeControl, BothUsesLastThroughTheFilterStepsBetweenSamples)
{
	struct Case {
		const char *name;
		bool in_air;
	};
	const Case cases[] = {{"in flight", true}, {"standing on the ground", false}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RangeFilter ekf;
		ekf._params.voz2_rng_ctrl = 2;
		ekf._control_status.flags.in_air = c.in_air;
		ekf._control_status.flags.vehicle_at_rest = !c.in_air;
		// Copied again because the flags just changed, so that a difference in in_air is not taken
		// for a take-off or landing.
		ekf._control_status_prev = ekf._control_status;
		uint64_t t = kRangeT0;
		ekf.stepWith(t, 1.5f);
		ASSERT_TRUE(ekf._control_status.flags.rng_terrain);
		ASSERT_TRUE(ekf._control_status.flags.rng_hgt);
		// Read after the first sample, whose own terrain reset is expected and must not count.
		const uint8_t resets = ekf.state_reset_status().reset_count.hagl;

		// A 20 Hz sensor and a 100 Hz filter, the ground's own handling in every step: the
		// terrain stays under the range.
		for (int sample = 0; sample < 20; sample++) {
			for (int step = 1; step < 5; step++) {
				ekf.stepWithout(t + step * 10000);
				ekf.controlTerrainFakeFusion();
				ASSERT_TRUE(ekf._control_status.flags.rng_terrain) << sample << " " << step;
				ASSERT_TRUE(ekf._control_status.flags.rng_hgt) << sample << " " << step;
				ASSERT_NEAR(ekf.getHagl(), 1.5f, 0.05f) << sample << " " << step;
			}

			t += kRangeStep;
			ekf.stepWith(t, 1.5f);
			ekf.controlTerrainFakeFusion();
		}

		EXPECT_EQ(ekf.state_reset_status().reset_count.hagl, resets) << "no terrain reset while the range agrees";
	}
}

TEST(RangeControl, SamplesEndingStopBothUses)
{
	RangeFilter ekf;
	ekf._params.voz2_rng_ctrl = 2;
	uint64_t t = kRangeT0;

	for (int i = 0; i < 5; i++, t += kRangeStep) {
		ekf.stepWith(t, 3.f);
	}

	ASSERT_TRUE(ekf._control_status.flags.rng_terrain);
	ASSERT_TRUE(ekf._control_status.flags.rng_hgt);

	// no new sample for more than 0.4 s
	t += 400000;
	// The loop left t one step past the last sample, so the age here is 450 ms.
	ekf.setTime(t);
	ekf.beginStep();
	ekf.controlRangeHaglFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
	EXPECT_FALSE(ekf._control_status.flags.rng_terrain);
	EXPECT_FALSE(ekf._control_status.flags.rng_hgt);
}

TEST(Terrain, EveryTakeOffPutsTheGroundTheMinimumRangeBelowTheVehicle)
{
	RangeFilter ekf;
	ekf._params.voz2_min_rng = 0.2f;

	// Two rounds from different heights, as the ground must be placed anew at each take-off and
	// not only at the first.
	for (const float altitude : {120.f, 87.5f}) {
		SCOPED_TRACE(altitude);
		ekf._gpos.setAltitude(altitude);
		ekf._state.pos(2) = -altitude;
		ekf._state.terrain = 42.f;
		ekf.P(State::terrain.idx, State::terrain.idx) = 50.f;

		// on the ground, terrain fused just now: left alone
		ekf._control_status.flags.in_air = false;
		ekf._control_status.flags.rng_terrain = true;
		ekf.beginStep();
		ekf.controlTerrainFakeFusion();
		EXPECT_FLOAT_EQ(ekf._state.terrain, 42.f);

		// the take-off step
		ekf._control_status.flags.in_air = true;
		// There is no beginStep between the flag and this call, so the previous status still says
		// on the ground and the call sees the take-off.
		ekf.controlTerrainFakeFusion();
		EXPECT_NEAR(ekf.getHagl(), 0.2f, 1e-4f);
		// The variance becomes the minimum range squared, 0.2 * 0.2 = 0.04, in place of the 50 set
		// above.
		EXPECT_FLOAT_EQ(ekf.P(State::terrain.idx, State::terrain.idx), 0.04f);

		// later steps in the air keep the terrain
		ekf._state.terrain += 1.f;
		ekf.beginStep();
		ekf.controlTerrainFakeFusion();
		EXPECT_NEAR(ekf.getHagl(), 1.2f, 1e-4f);
		ekf._control_status.flags.rng_terrain = false;
	}
}

TEST(Terrain, ValidOnlyWhileFusedAndTheHeightAboveGroundIsKnownWellEnough)
{
	struct Case {
		const char *name;
		bool rng_terrain;
		bool opt_flow_terrain;
		float hagl_var;
		bool valid;
	};
	const Case cases[] = {
		{"range fusing", true, false, 0.1f, true},
		{"range fusing, large variance", true, false, 100.f, true},
		{"flow fusing, small variance", false, true, 0.1f, true},
		{"flow fusing, large variance", false, true, 100.f, false},
		{"nothing fusing", false, false, 0.1f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RangeFilter ekf;
		ekf._state.terrain = 3.f - RangeFilter::kAltitude;
		// With the other covariances zero, the variance of the height above ground is the terrain
		// variance alone: 0.1 is a deviation of about 0.3 m at a height of 3 m, 100 is one of 10
		// m.
		ekf.P.setZero();
		ekf.P(State::terrain.idx, State::terrain.idx) = c.hagl_var;
		ekf._control_status.flags.rng_terrain = c.rng_terrain;
		ekf._control_status.flags.opt_flow_terrain = c.opt_flow_terrain;
		// The fusion times equal the filter's clock, so no case fails for age; the flags and the
		// variance decide.
		ekf._time_last_terrain_fuse = kRangeT0;
		ekf._aid_src_rng_hgt.time_last_fuse = kRangeT0;
		ekf._aid_src_optical_flow.time_last_fuse = kRangeT0;
		ekf.updateTerrainValidity();
		EXPECT_EQ(ekf.isTerrainEstimateValid(), c.valid);
	}
}

} // namespace
