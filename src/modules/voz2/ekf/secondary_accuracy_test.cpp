/*
 * Accuracy of the navigation filter with its secondary sources (test_support/accuracy_harness.h):
 * optical flow with a range finder and no GNSS, vision odometry, and the wind from airspeed and
 * from multicopter drag. Three fixed seeds per scenario, all must pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "test_support/accuracy_harness.h"

using namespace estimator;
using namespace estimator::accuracy;

namespace
{
constexpr unsigned kSeeds[] = {11, 22, 33};
constexpr double kRestS = 30.0; // on the ground before take-off: alignment and GNSS health
constexpr float kDeg = 0.017453292f;
constexpr double kImuDt = 0.01;

float horizontal(const matrix::Vector3f &v) { return matrix::Vector2f(v(0), v(1)).norm(); }

ErrorStats reported(const std::vector<StepRecord> &records, double from, double to, const char *name,
		    const std::function<float(const StepRecord &)> &value)
{
	const ErrorStats s = statsOf(records, from, to, value);
	printf("  %-22s rms %8.4f max %8.4f\n", name, s.rms, s.max);
	return s;
}

/* The record at IMU time t (the first at or after it). */
const StepRecord &recordAt(const std::vector<StepRecord> &records, double t)
{
	for (const StepRecord &r : records) {
		if (r.t >= t) {
			return r;
		}
	}

	return records.back();
}
} // namespace

TEST(SecondaryAccuracy, F1FlowAndRangeWithoutGnssAtOneToThreeMetres)
{
	FlightPlan plan;
	plan.rest_s = 20.0;
	plan.climb_height = 2.f;
	plan.climb_speed = 0.5f;
	plan.radius = 8.f;
	plan.speed_min = 1.f;
	plan.speed_max = 2.f;
	plan.spin_s = 5.0;
	plan.landed_s = 5.0;

	SensorConfig sensors;
	sensors.gnss = false;
	sensors.range = true;
	sensors.flow = true;
	// the circle spans north -8 to 8 m: half of it is over ground 0.5 m higher
	sensors.ground_step_north = 0.f;

	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		printf("seed %u\n", seed);
		AccuracyRun run(plan, sensors, seed);
		run.params().voz2_hgt_ref = 0;
		run.run();
		const auto &rec = run.records();
		const double from = run.truth().circuitStart();
		const double to = run.truth().circuitEnd();

		EXPECT_LE(reported(rec, from, to, "horizontal velocity", [](const StepRecord & r) { return horizontal(r.vel_error); }).rms,
			  0.25f);
		EXPECT_LE(reported(rec, from, to, "height above ground", [](const StepRecord & r) { return r.hagl_error; }).rms, 0.15f);

		// drift over the flight in the air: the error of the travelled displacement against the path
		const double start = run.truth().takeOffTime() + 5.0;
		const StepRecord &a = recordAt(rec, start);
		const StepRecord &b = recordAt(rec, to);
		const matrix::Vector2f drift = (b.local_pos - a.local_pos) - (b.true_local_pos - a.true_local_pos);
		double path = 0.0;

		for (const StepRecord &r : rec) {
			if (r.t >= start && r.t < to) {
				path += r.true_speed * kImuDt;
			}
		}

		printf("  drift %.2f m over a path of %.1f m\n", drift.norm(), path);
		EXPECT_LE(drift.norm(), 0.05 * path);
	}
}

TEST(SecondaryAccuracy, E1VisionOdometryInTheNorthEastDownFrame)
{
	SensorConfig sensors;
	sensors.gnss = false;
	sensors.vision = true;

	FlightPlan plan;
	plan.rest_s = kRestS;

	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		printf("seed %u\n", seed);
		AccuracyRun run(plan, sensors, seed);
		run.params().voz2_hgt_ref = 0;
		run.params().voz2_ev_ctrl = 15;
		run.run();
		const auto &rec = run.records();
		const double from = run.truth().takeOffTime();
		const double to = run.truth().landingTime();

		EXPECT_LE(reported(rec, from, to, "horizontal position",
		[](const StepRecord & r) { return (r.local_pos - r.true_local_pos).norm(); }).rms, 0.1f);
		EXPECT_LE(reported(rec, from, to, "velocity", [](const StepRecord & r) { return r.vel_error.norm(); }).rms, 0.15f);
		const ErrorStats yaw = reported(rec, from, to, "yaw (deg)", [](const StepRecord & r) { return r.yaw_error / kDeg; });
		EXPECT_LE(yaw.rms, 2.f);
		// brief peaks of about 2.6 degrees, 0.07 s long, come at two fixed points of the circuit
		EXPECT_LE(yaw.max, 3.f);
	}
}

TEST(SecondaryAccuracy, W1WindFromAirspeedOnCircles)
{
	FlightPlan plan;
	plan.rest_s = kRestS;
	plan.heading = 0.f;        // the nose along the path
	plan.radius = 40.f;
	plan.speed_min = 14.f;
	plan.speed_max = 16.f;
	plan.speed_periods = 3;
	plan.wind = matrix::Vector2f(3.f, 4.f);

	SensorConfig sensors;
	sensors.airspeed = true;
	const double circle_s = 2.0 * M_PI * plan.radius / 15.0;

	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		printf("seed %u\n", seed);
		AccuracyRun run(plan, sensors, seed);
		run.params().voz2_arsp_thr = 8.f;
		run.run();
		const double from = run.truth().circuitStart() + 2.0 * circle_s;
		EXPECT_LE(reported(run.records(), from, run.truth().circuitEnd(), "wind",
				   [](const StepRecord & r) { return r.wind_error.norm(); }).max, 1.f);
	}
}

TEST(SecondaryAccuracy, W2WindFromMulticopterDrag)
{
	FlightPlan plan;
	plan.rest_s = kRestS;
	plan.wind = matrix::Vector2f(3.f, 4.f);
	plan.drag_bcoef = 100.f;
	plan.drag_mcoef = 0.15f;

	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		printf("seed %u\n", seed);
		AccuracyRun run(plan, SensorConfig{}, seed);
		run.params().voz2_drag_ctrl = 1;
		run.params().voz2_bcoef_x = plan.drag_bcoef;
		run.params().voz2_bcoef_y = plan.drag_bcoef;
		run.params().voz2_mcoef = plan.drag_mcoef;
		run.run();
		const double from = run.truth().takeOffTime() + 60.0;
		EXPECT_LE(reported(run.records(), from, run.truth().landingTime(), "wind",
				   [](const StepRecord & r) { return r.wind_error.norm(); }).max, 1.5f);
	}
}
