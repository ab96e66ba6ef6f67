// The follow-target estimator stepped by hand on the test clock: its gains, when it fuses a
// report, staleness, non-finite inputs, the acceleration limit and what it publishes.

#include "TargetEstimator.hpp"

#include <lib/geo/MapProjection.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vyr/clock.h>

#include <support/platform_environment.h>
#include <support/test_params.h>

#include <gtest/gtest.h>

#include <math.h>
#include <vector>

using matrix::Vector3f;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

constexpr uint64_t kStepUs = 10000;
constexpr double kRefLat = 46.5;
constexpr double kRefLon = 6.6;
constexpr float kRefAlt = 400.f;

TEST(TargetEstimatorGains, FollowFromTheResponsiveness)
{
	const struct {
		float responsiveness;
		float beta; // only to show where the gains come from
		filter_gains_s expected;
	} cases[] = {
		{0.1f, 0.46416f, {0.9f, 0.6306f, 0.07693f, 0.82549f, 0.33902f, 0.1f}},
		{0.5f, 0.79370f, {0.5f, 0.11451f, 0.00439f, 0.48973f, 0.08161f, 0.5f}},
		// No correction from the position at all: only the velocity is fused.
		{1.f, 1.f, {0.f, 0.f, 0.f, 0.19f, 0.01f, 1.f}},
		// Clamped into [0.1, 1].
		{0.f, 0.46416f, {0.9f, 0.6306f, 0.07693f, 0.82549f, 0.33902f, 0.1f}},
		{3.f, 1.f, {0.f, 0.f, 0.f, 0.19f, 0.01f, 1.f}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.responsiveness);
		filter_gains_s gains{0.f, 0.f, 0.f, 0.f, 0.f, NAN};
		TargetEstimator::update_filter_gains(c.responsiveness, gains);
		EXPECT_NEAR(gains.G_p, c.expected.G_p, 1e-4f);
		EXPECT_NEAR(gains.H_p, c.expected.H_p, 1e-4f);
		EXPECT_NEAR(gains.K_p, c.expected.K_p, 1e-5f);
		EXPECT_NEAR(gains.G_v, c.expected.G_v, 1e-4f);
		EXPECT_NEAR(gains.H_v, c.expected.H_v, 1e-4f);
		EXPECT_FLOAT_EQ(gains.responsiveness, c.expected.responsiveness);
		EXPECT_NEAR(1.f - c.beta * c.beta * c.beta, gains.G_p, 1e-4f);
	}
}

TEST(TargetEstimatorGains, AreNotRecomputedForTheSameResponsiveness)
{
	filter_gains_s gains{0.f, 0.f, 0.f, 0.f, 0.f, NAN};
	TargetEstimator::update_filter_gains(0.5f, gains);
	gains.G_p = 7.f;
	TargetEstimator::update_filter_gains(0.5f, gains);
	EXPECT_EQ(gains.G_p, 7.f);
	TargetEstimator::update_filter_gains(0.6f, gains);
	EXPECT_NEAR(gains.G_p, 0.4f, 1e-5f);
}

TEST(TargetEstimatorFusionRule, NeedsAFiniteMeasurementAChangeOrTwiceTheInterval)
{
	const Vector3f a(1.f, 2.f, 3.f);
	const Vector3f b(1.f, 2.001f, 3.f);
	const Vector3f nan(NAN, NAN, NAN);
	const hrt_abstime last = 10'000'000;
	const struct {
		const char *name;
		Vector3f current;
		Vector3f previous;
		hrt_abstime since_fusion_us;
		bool expected;
	} cases[] = {
		{"changed, after the interval", b, a, 501000, true},
		{"changed, at the interval", b, a, 500000, false},
		{"unchanged, after the interval", a, a, 501000, false},
		{"unchanged, at twice the interval", a, a, 1000000, false},
		{"unchanged, after twice the interval", a, a, 1001000, true},
		{"no previous measurement", a, nan, 501000, true},
		{"not finite", Vector3f(1.f, NAN, 3.f), a, 5000000, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(TargetEstimator::measurement_can_be_fused(c.current, c.previous, last, 500.f, last + c.since_fusion_us),
			  c.expected);
	}
}

class TargetEstimatorTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		vyr_test_clock_advance(5'000'000);
		vehicle_local_position_s lpos{};
		lpos.timestamp = hrt_absolute_time();
		lpos.xy_global = lpos.z_global = true;
		lpos.ref_timestamp = 1;
		lpos.ref_lat = kRefLat;
		lpos.ref_lon = kRefLon;
		lpos.ref_alt = kRefAlt;
		_lpos_pub.publish(lpos);
		// The newest estimate of an earlier test is not this one's.
		_estimate_sub.update(&_estimate);
	}

	void TearDown() override { param_reset_all(); }

	/* A report of the target at local position and velocity (NED), stamped now. */
	void report(const Vector3f &position, const Vector3f &velocity)
	{
		follow_target_s target{};
		target.timestamp = hrt_absolute_time();
		_projection.reproject(position(0), position(1), target.lat, target.lon);

		if (!isfinite(position(0))) {
			target.lat = NAN;
		}

		target.alt = kRefAlt - position(2);
		target.vx = velocity(0);
		target.vy = velocity(1);
		target.vz = velocity(2);
		_report_pub.publish(target);
		_last_report = target;
	}

	/* The same record once more. */
	void report_again() { _report_pub.publish(_last_report); }

	/* The clock moves by dt_us, then one step; whether it published. */
	bool step(uint64_t dt_us = kStepUs)
	{
		vyr_test_clock_advance(dt_us);
		_estimator.update();
		return _estimate_sub.update(&_estimate);
	}

	Vector3f position() const { return Vector3f(_estimate.pos_est); }
	Vector3f velocity() const { return Vector3f(_estimate.vel_est); }
	Vector3f acceleration() const { return Vector3f(_estimate.acc_est); }

	TargetEstimator _estimator;
	follow_target_estimator_s _estimate{};
	follow_target_s _last_report{};
	const MapProjection _projection{kRefLat, kRefLon, 1};

	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<follow_target_s> _report_pub{ORB_ID(follow_target)};
	vEDO::Subscription _estimate_sub{ORB_ID(follow_target_estimator)};
};

TEST_F(TargetEstimatorTest, FirstStepPublishesNothingAndNoReportIsNotValid)
{
	EXPECT_FALSE(step());
	ASSERT_TRUE(step());
	EXPECT_FALSE(_estimate.valid);
	EXPECT_TRUE(_estimate.stale);
	EXPECT_TRUE(isnan(_estimate.lat_est));
	EXPECT_TRUE(isnan(_estimate.pos_est[0]));
}

TEST_F(TargetEstimatorTest, FirstReportInitialisesTheEstimateInTheLocalFrame)
{
	step();
	report(Vector3f(30.f, -40.f, -2.f), Vector3f(1.f, 2.f, 0.f));
	ASSERT_TRUE(step());
	EXPECT_TRUE(_estimate.valid);
	EXPECT_FALSE(_estimate.stale);
	EXPECT_EQ(_estimate.fusion_count, 1u);
	EXPECT_NEAR(position()(0), 30.f, 0.01f);
	EXPECT_NEAR(position()(1), -40.f, 0.01f);
	EXPECT_NEAR(position()(2), -2.f, 0.01f);
	EXPECT_NEAR(velocity()(1), 2.f, 1e-4f);
	EXPECT_NEAR(_estimate.lat_est, _last_report.lat, 1e-7);
	EXPECT_NEAR(_estimate.lon_est, _last_report.lon, 1e-7);
	EXPECT_NEAR(_estimate.alt_est, _last_report.alt, 0.01f);

	// Predicted on between reports.
	step(100000);
	EXPECT_NEAR(position()(1), -40.f + 2.f * 0.1f, 0.01f);
}

TEST_F(TargetEstimatorTest, SameReportTwiceIsFusedOnce)
{
	step();
	report(Vector3f(10.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f));
	step();
	report_again();
	step();
	EXPECT_EQ(_estimate.fusion_count, 1u);
	report(Vector3f(10.f, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f));
	step();
	EXPECT_EQ(_estimate.fusion_count, 2u);
}

// An unchanged measurement is fused again only after twice its minimum interval: a fusion shows
// as a jump of the estimate that prediction alone does not make.
TEST_F(TargetEstimatorTest, UnchangedReportsAreFusedAtTwiceTheMinimumInterval)
{
	const struct {
		const char *name;
		float responsiveness;
		Vector3f first_velocity;   // the first report's
		int axis;                  // 0: watch the position, 1: the velocity
		float min_jump;
		hrt_abstime interval_us;   // between fusions of the unchanged report
	} cases[] = {
		// The position stands still while the reported velocity says 1 m/s: the prediction
		// runs away until the position is fused again and pulls it back.
		{"position", 0.1f, Vector3f(1.f, 0.f, 0.f), 0, 0.5f, 1050000},
		// No position correction; the velocity report changes once from 0 to 1 m/s and then
		// repeats: each fusion pulls the estimate 19 % of the rest of the way.
		{"velocity", 1.f, Vector3f(0.f, 0.f, 0.f), 1, 0.01f, 250000},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::set_param("FLW_TGT_RS", c.responsiveness);
		TargetEstimator estimator;
		vyr_test_clock_advance(kStepUs);
		estimator.update();
		report(Vector3f(10.f, 0.f, 0.f), c.first_velocity);
		const hrt_abstime start = hrt_absolute_time();
		std::vector<hrt_abstime> fusions;
		float previous = NAN;
		float previous_rate = 0.f;

		for (int i = 0; i < 400; i++) {
			vyr_test_clock_advance(kStepUs);

			if (i % 5 == 4) {
				report(Vector3f(10.f, 0.f, 0.f), Vector3f(1.f, 0.f, 0.f));
			}

			estimator.update();
			ASSERT_TRUE(_estimate_sub.update(&_estimate));
			const float value = c.axis == 0 ? _estimate.pos_est[0] : _estimate.vel_est[0];
			const float rate = c.axis == 0 ? _estimate.vel_est[0] : _estimate.acc_est[0];

			// Whatever the prediction did not explain.
			if (isfinite(previous) && fabsf(value - (previous + previous_rate * 0.01f)) > c.min_jump * 0.1f) {
				fusions.push_back(hrt_absolute_time() - start);
			}

			previous = value;
			previous_rate = rate;
		}

		ASSERT_GE(fusions.size(), 3u);

		for (size_t i = 1; i < fusions.size(); i++) {
			EXPECT_EQ(fusions[i] - fusions[i - 1], c.interval_us) << "fusion " << i;
		}
	}
}

TEST_F(TargetEstimatorTest, WithoutReportsForThreeSecondsTheTargetStandsStill)
{
	step();
	report(Vector3f(10.f, 0.f, 0.f), Vector3f(2.f, 0.f, 0.f));
	step();

	// 2.99 s after the report (in steps the prediction takes whole).
	for (int i = 0; i < 6; i++) {
		step(i < 5 ? 500000 : 480000);
	}

	EXPECT_FALSE(_estimate.stale);
	EXPECT_NEAR(velocity()(0), 2.f, 1e-3f);

	step();
	EXPECT_TRUE(_estimate.stale);
	EXPECT_TRUE(_estimate.valid);
	EXPECT_EQ(velocity().norm(), 0.f);
	EXPECT_EQ(acceleration().norm(), 0.f);
	const Vector3f kept = position();
	EXPECT_NEAR(kept(0), 10.f + 2.f * 3.f, 0.05f);

	step(500000);
	EXPECT_EQ((position() - kept).norm(), 0.f);
}

TEST_F(TargetEstimatorTest, NanVelocityStartsAtRestAndIsNotFused)
{
	step();
	report(Vector3f(10.f, 0.f, 0.f), Vector3f(NAN, NAN, NAN));
	step();
	EXPECT_TRUE(_estimate.valid);
	EXPECT_EQ(velocity().norm(), 0.f);

	// Later reports without velocity: only the (unchanged) position acts, the estimate stays put.
	for (int i = 0; i < 10; i++) {
		step(200000);
		report(Vector3f(10.f, 0.f, 0.f), Vector3f(NAN, NAN, NAN));
	}

	step();
	EXPECT_TRUE(_estimate.valid);
	EXPECT_NEAR(velocity().norm(), 0.f, 1e-6f);
	EXPECT_NEAR(position()(0), 10.f, 1e-3f);
}

TEST_F(TargetEstimatorTest, NonFinitePositionMakesTheEstimateInvalidUntilAGoodReport)
{
	step();
	report(Vector3f(NAN, 0.f, 0.f), Vector3f(0.f, 0.f, 0.f));
	step();
	EXPECT_EQ(_estimate.fusion_count, 1u);
	EXPECT_FALSE(_estimate.valid);
	EXPECT_TRUE(isnan(_estimate.pos_est[1]));

	step(100000);
	report(Vector3f(5.f, 5.f, 0.f), Vector3f(0.f, 0.f, 0.f));
	step();
	EXPECT_TRUE(_estimate.valid);
	EXPECT_NEAR(position()(0), 5.f, 0.01f);
}

TEST_F(TargetEstimatorTest, AccelerationIsLimited)
{
	step();
	// Without velocities only the position acts on the acceleration.
	const Vector3f no_velocity(NAN, NAN, NAN);
	report(Vector3f(0.f, 0.f, 0.f), no_velocity);
	step();
	// A jump of 1 km within 0.6 s.
	step(590000);
	report(Vector3f(1000.f, 0.f, 0.f), no_velocity);
	step();
	EXPECT_EQ(_estimate.fusion_count, 2u);
	EXPECT_NEAR(acceleration().norm(), 20.f, 1e-3f);
	EXPECT_GT(acceleration()(0), 0.f);
}

} // namespace
