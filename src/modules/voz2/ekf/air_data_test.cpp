/*
 * Exercises the filter's air-data aiding: airspeed, drag, an external wind estimate and sideslip.
 * Most tests start from a filter whose state, covariance and flags are written directly, as if it
 * were already aligned and flying, so no take-off has to be simulated. Airspeed samples travel
 * through the real buffer and control method, while the drag and sideslip tests call their fusion
 * methods themselves. The results are read back from the control flags, the aid-source status, the
 * wind state and its covariance.
 */
#include "ekf_test_access.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace estimator;

namespace
{
// 20 s is later than the 10 s wind timeout counted from 0, so the clock does not start inside that
// timeout.
constexpr uint64_t kAirDataT0 = 20000000;       // us
constexpr uint64_t kAirspeedStep = 50000; // 20 Hz

/* A level filter flying north at 10 m/s, heading north, with airspeed samples pushed by hand. */
class AirFilter : public TestEkf
{
public:
	AirFilter()
	{
		setTime(kAirDataT0);
		initialiseCovariance();
		// With no wind this gives a predicted airspeed of 10 m/s, the reference for the airspeeds
		// chosen in the tests.
		_state.vel = Vector3f(10.f, 0.f, 0.f);
		_params.voz2_arsp_thr = 8.f;
		_control_status.flags.tilt_align = true;
		_control_status.flags.yaw_align = true;
		_control_status.flags.in_air = true;
		_control_status.flags.gnss_vel = true;
		// Copied last, so that none of the flags set above looks as if it had just changed.
		_control_status_prev = _control_status;
	}

	void stepWith(uint64_t t, float true_airspeed)
	{
		setTime(t);

		// Made at the first airspeed step, so tests that never call stepWith() get no buffer from
		// here.
		if (_airspeed_buffer == nullptr) {
			_airspeed_buffer = new RingBuffer<airspeedSample>(12);
		}

		airspeedSample s{};
		s.time_us = t;
		s.true_airspeed = true_airspeed;
		s.eas2tas = 1.f;
		_airspeed_buffer->push(s);
		beginStep();
		// The IMU sample has the same time as the pushed airspeed. A pop accepts a sample exactly
		// at the requested time, so the airspeed is used in this very step.
		controlAirDataFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
	}

	// Returns the time of the first step not yet taken: ten steps from 20.00 s end at 20.45 s and
	// give 20.50 s, from which a further run could go on.
	uint64_t run(uint64_t t, int n, float true_airspeed)
	{
		for (int i = 0; i < n; i++, t += kAirspeedStep) {
			stepWith(t, true_airspeed);
		}

		return t;
	}
};

TEST(Airspeed, AThresholdOfZeroDisablesFusionEvenWithASensorPublishing)
{
	struct Case {
		float threshold;
		bool fused;
	};
	// A threshold of zero or less makes controlAirDataFusion() return before it pops a sample, so
	// the aid source keeps its timestamp of 0. That separates disabled fusion from fusion that
	// merely rejects.
	const Case cases[] = {{0.f, false}, {-1.f, false}, {8.f, true}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.threshold);
		AirFilter ekf;
		ekf._params.voz2_arsp_thr = c.threshold;
		ekf.run(kAirDataT0, 10, 12.f);
		EXPECT_EQ(ekf._control_status.flags.fuse_aspd, c.fused);
		EXPECT_EQ(ekf._control_status.flags.wind, c.fused);
		EXPECT_EQ(ekf._aid_src_airspeed.timestamp_sample != 0, c.fused);
	}
}

TEST(Airspeed, AFirstTestRatioOfExactlyZeroOrAtLeastOneDoesNotStart)
{
	struct Case {
		const char *name;
		float true_airspeed;
		bool starts;
	};
	// A start needs a test ratio strictly between 0 and 1. With 10 m/s predicted, a measured 10
	// leaves no innovation, 30 is 20 m/s off and 12 is 2 m/s off, of which only the last may
	// start.
	const Case cases[] = {
		{"exactly the predicted airspeed: ratio 0", 10.f, false},
		{"far off: ratio above 1", 30.f, false},
		{"consistent", 12.f, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AirFilter ekf;
		ekf.stepWith(kAirDataT0, c.true_airspeed);
		EXPECT_EQ(ekf._control_status.flags.fuse_aspd, c.starts);

		if (!c.starts) {
			const float ratio = ekf._aid_src_airspeed.test_ratio;
			EXPECT_TRUE((ratio == 0.f) || (ratio >= 1.f)) << ratio;
		}
	}
}

TEST(Airspeed, ASyntheticAirspeedNeverChangesTheWind)
{
	for (const bool synthetic : {true, false}) {
		SCOPED_TRACE(synthetic);
		AirFilter ekf;
		ekf._synthetic_airspeed = synthetic;
		// The wind flag and the recent fusion time belong together. Without the fusion time the
		// wind timeout could clear the flag, and a real airspeed would then start with a wind
		// reset instead of the gradual correction tested here.
		ekf._control_status.flags.wind = true;
		ekf._state.wind_vel = Vector2f(1.f, 1.f);
		ekf._aid_src_airspeed.time_last_fuse = kAirDataT0;
		ekf.run(kAirDataT0, 40, 11.f);
		ASSERT_TRUE(ekf._control_status.flags.fuse_aspd);

		if (synthetic) {
			// Exact comparison is intended: the wind gains are set to zero, so the two states must
			// not move at all.
			EXPECT_EQ(ekf._state.wind_vel(0), 1.f);
			EXPECT_EQ(ekf._state.wind_vel(1), 1.f);

		} else {
			EXPECT_NE(ekf._state.wind_vel(0), 1.f);
		}
	}
}

TEST(Airspeed, WithoutWindTheFirstAirspeedResetsTheWindAlongTheHeading)
{
	AirFilter ekf;
	// The reset subtracts the airspeed along the heading from the ground velocity: 10 - 12 *
	// cos(0) = -2 north and 0 - 12 * sin(0) = 0 east.
	ekf.stepWith(kAirDataT0, 12.f);
	ASSERT_TRUE(ekf._control_status.flags.fuse_aspd);
	// flying north at 10 m/s ground speed with 12 m/s through the air: 2 m/s headwind
	EXPECT_NEAR(ekf._state.wind_vel(0), -2.f, 1e-4f);
	EXPECT_NEAR(ekf._state.wind_vel(1), 0.f, 1e-4f);
	// along the heading the airspeed noise, across it the sideslip and heading uncertainty
	const float var_n = ekf.P(State::wind_vel.idx, State::wind_vel.idx);
	const float var_e = ekf.P(State::wind_vel.idx + 1, State::wind_vel.idx + 1);
	// Heading north, only the airspeed noise of 1.4 m/s adds to the north velocity variance. East
	// gets the squared airspeed times the sideslip variance, 144 * 0.0685 = 9.86, plus velocity
	// and yaw terms, hence only a lower bound.
	EXPECT_NEAR(var_n, ekf.P(State::vel.idx, State::vel.idx) + 1.4f * 1.4f, 1e-4f);
	EXPECT_GT(var_e, 144.f * 0.0685f);
}

TEST(Drag, OnlyTheAxesWithACoefficientAreFusedWithTheirInverseCoefficient)
{
	struct Case {
		const char *name;
		float bcoef_x;
		float bcoef_y;
		float mcoef;
		Vector3f rel_wind_body;
		float inv_x;
		float inv_y;
		bool x_fused;
		bool y_fused;
	};
	// A coefficient of 1 switches its axis off, and the inverse is then 0 rather than 1. With both
	// axes on, the wind direction decides for both: along x they share 1/100, along y 1/50.
	// Momentum drag alone has inverses of 0 and still fuses both axes.
	const Case cases[] = {
		{"x only", 100.f, 1.f, 0.f, Vector3f(5.f, 5.f, 0.f), 0.01f, 0.f, true, false},
		{"y only", 1.f, 50.f, 0.f, Vector3f(5.f, 5.f, 0.f), 0.f, 0.02f, false, true},
		{"both, wind along x", 100.f, 50.f, 0.f, Vector3f(5.f, 0.f, 0.f), 0.01f, 0.01f, true, true},
		{"both, wind along y", 100.f, 50.f, 0.f, Vector3f(0.f, 5.f, 0.f), 0.02f, 0.02f, true, true},
		{"momentum drag alone", 1.f, 1.f, 0.15f, Vector3f(5.f, 5.f, 0.f), 0.f, 0.f, true, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AirFilter ekf;
		ekf._params.voz2_drag_ctrl = 1;
		ekf._params.voz2_bcoef_x = c.bcoef_x;
		ekf._params.voz2_bcoef_y = c.bcoef_y;
		ekf._params.voz2_mcoef = c.mcoef;
		EXPECT_FLOAT_EQ(ekf.inverseBallisticCoefficient(0, c.rel_wind_body), c.inv_x);
		EXPECT_FLOAT_EQ(ekf.inverseBallisticCoefficient(1, c.rel_wind_body), c.inv_y);

		ekf._control_status.flags.wind = true;
		ekf._state.vel = Vector3f(5.f, 5.f, 0.f);
		dragSample s{};
		s.time_us = kAirDataT0;
		s.accelXY = Vector2f(-0.3f, -0.3f);
		ekf.fuseDrag(s);
		// The innovation variance serves as the mark of use: it stays 0 on an axis that fuseDrag()
		// leaves out.
		EXPECT_EQ(ekf._aid_src_drag.innovation_variance[0] > 0.f, c.x_fused);
		EXPECT_EQ(ekf._aid_src_drag.innovation_variance[1] > 0.f, c.y_fused);
	}
}

TEST(Drag, DragOfTheSamePhysicsBringsTheWindToTheTruth)
{
	// 0.5 rho v|v| / bcoef + mcoef v, the model the filter uses, at rest in a 3 m/s east wind
	AirFilter ekf;
	ekf._params.voz2_drag_ctrl = 1;
	ekf._params.voz2_bcoef_x = 40.f;
	ekf._params.voz2_bcoef_y = 40.f;
	ekf._params.voz2_mcoef = 0.15f;
	ekf._state.vel.setZero();
	// the velocity held by another source: the drag observes the wind alone
	ekf.P(State::vel.idx, State::vel.idx) = 1e-4f;
	ekf.P(State::vel.idx + 1, State::vel.idx + 1) = 1e-4f;
	ekf._control_status.flags.wind = true;
	const float rho = 1.225f;
	const Vector2f rel(0.f, -3.f); // air relative to the vehicle, body = earth axes here
	uint64_t t = kAirDataT0;

	// 4000 samples 20 ms apart, 80 s in all. Only fuseDrag() runs and no prediction, so the
	// velocity variances set above are not raised by process noise.
	for (int i = 0; i < 4000; i++, t += 20000) {
		ekf.setTime(t);
		dragSample s{};
		s.time_us = t;

		for (unsigned a = 0; a < 2; a++) {
			// On the y axis this gives 0.5 * 1.225 * 3 * 3 / 40 + 0.15 * 3 = 0.138 + 0.45 = 0.588
			// m/s^2, pushing the vehicle downwind; on the x axis it is 0.
			s.accelXY(a) = -0.5f * rho * rel(a) * rel.norm() / 40.f - 0.15f * rel(a);
		}

		ekf.fuseDrag(s);
	}

	EXPECT_NEAR(ekf._state.wind_vel(0), 0.f, 0.3f);
	EXPECT_NEAR(ekf._state.wind_vel(1), 3.f, 0.3f);
}

TEST(Wind, AnExternalEstimateWithoutSpeedGivesTheSpeedAccuracyOnBothAxes)
{
	struct Case {
		float speed;
		float direction_deg;
		float var_n;
		float var_e;
	};
	// speed accuracy 0.5 m/s, direction accuracy 0.05 rad
	const Case cases[] = {
		{0.f, 0.f, 0.25f, 0.25f},
		{0.f, 90.f, 0.25f, 0.25f},
		{0.f, 33.f, 0.25f, 0.25f},
		{5.f, 0.f, 0.25f, 0.0625f},
		{5.f, 90.f, 0.0625f, 0.25f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.speed << " " << c.direction_deg);
		TestEkf ekf;
		ekf.initialiseCovariance();
		// Along the wind the variance is 0.5^2 = 0.25, across it (5 * 0.05)^2 = 0.0625, so turning
		// the wind by 90 degrees swaps the axes. At zero speed the across term would vanish and
		// claim perfect knowledge; the cases demand 0.25 on both axes, whatever the direction.
		ekf.resetWindToExternalObservation(c.speed, c.direction_deg * 0.017453293f, 0.5f, 0.05f);
		EXPECT_NEAR(ekf.P(State::wind_vel.idx, State::wind_vel.idx), c.var_n, 1e-5f);
		EXPECT_NEAR(ekf.P(State::wind_vel.idx + 1, State::wind_vel.idx + 1), c.var_e, 1e-5f);
		EXPECT_TRUE(ekf.externalWindInitialised());
	}
}

TEST(Sideslip, FusesOnlyInFlightForAFixedWingOrWithAirspeedAndAtMostEvery150Ms)
{
	struct Case {
		const char *name;
		bool fixed_wing;
		bool fuse_aspd;
		bool in_air;
		bool fuses;
	};
	const Case cases[] = {
		{"fixed wing flying", true, false, true, true},
		{"airspeed fused", false, true, true, true},
		{"multicopter without airspeed", false, false, true, false},
		{"fixed wing on the ground", true, false, false, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		AirFilter ekf;
		ekf._params.voz2_fuse_beta = 1;
		auto &f = ekf._control_status.flags;
		f.fixed_wing = c.fixed_wing;
		f.fuse_aspd = c.fuse_aspd;
		f.in_air = c.in_air;
		int fusions = 0;

		// One second in 10 ms steps. As 150 ms itself is not enough, fusions come at 0, 160, 320
		// and so on up to 960 ms, which makes 7.
		for (uint64_t t = kAirDataT0; t < kAirDataT0 + 1000000; t += 10000) {
			ekf.setTime(t);
			ekf.controlBetaFusion(imuSampleOf(t, Vector3f(), kLevelForce, 0.01f));
			fusions += ekf._aid_src_sideslip.fused ? 1 : 0;
			// Cleared by hand so that a fusion is counted once, even if the steps without fusion
			// leave the flag as it was.
			ekf._aid_src_sideslip.fused = false;
		}

		EXPECT_EQ(f.fuse_beta, c.fuses);

		if (c.fuses) {
			// one per 160 ms step of 10 ms in a second
			EXPECT_EQ(fusions, 7);
			EXPECT_TRUE(f.wind);

		} else {
			EXPECT_EQ(fusions, 0);
		}
	}
}

} // namespace
