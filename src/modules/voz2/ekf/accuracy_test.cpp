/*
 * Accuracy of the navigation filter against a flight's truth with GNSS, barometer and
 * magnetometer (test_support/accuracy_harness.h): five fixed seeds per scenario, all must pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "test_support/accuracy_harness.h"

using namespace estimator;
using namespace estimator::accuracy;

namespace
{
constexpr unsigned kSeeds[] = {11, 22, 33, 44, 55};
constexpr float kDeg = 0.017453292f;

// Puts the recorded integer into `value` so that its single bits can be read through `flags`.
filter_control_status_u flagsOf(const StepRecord &r)
{
	filter_control_status_u f{};
	f.value = r.control_status;
	return f;
}

float horizontal(const matrix::Vector3f &v) { return matrix::Vector2f(v(0), v(1)).norm(); }

/* First IMU time at which `pred` holds; NaN when never. */
double firstTime(const std::vector<StepRecord> &records, const std::function<bool(const StepRecord &)> &pred,
		 double from = 0.0)
{
	// The records are in time order, so the first match is the earliest. A NaN result fails the
	// callers' EXPECT_LE bounds, since a comparison with NaN is false; a scenario in which the
	// event never comes therefore does not pass by accident.
	for (const StepRecord &r : records) {
		if (r.t >= from && pred(r)) {
			return r.t;
		}
	}

	return NAN;
}

/*
 * Consistency of the reported covariance over [from, to): mean normalised estimation error
 * squared of each 3-DOF block (position, velocity, attitude) at most 9, and under 1 % of the
 * steps with a component beyond 5 standard deviations.
 */
void expectConsistent(const std::vector<StepRecord> &records, double from, double to)
{
	double nees[3] {};
	unsigned beyond = 0;
	unsigned n = 0;

	for (const StepRecord &r : records) {
		// The window is half open: a step exactly at `to` is left out.
		if (r.t < from || r.t >= to) {
			continue;
		}

		nees[0] += r.nees_pos;
		nees[1] += r.nees_vel;
		nees[2] += r.nees_att;
		beyond += r.beyond_5_sigma ? 1 : 0;
		n++;
	}

	// An empty window would make the means below 0/0. The assertion leaves only this function, so
	// the calling test goes on with its other checks.
	ASSERT_GT(n, 0u);
	const char *names[] = {"position", "velocity", "attitude"};

	for (unsigned i = 0; i < 3; i++) {
		// For a consistent filter the normalised squared error of a 3-DOF block averages 3, so the
		// bound of 9 allows errors about sqrt(3) = 1.7 times larger than the covariance claims.
		EXPECT_LE(nees[i] / n, 9.0) << names[i] << " mean NEES";
	}

	EXPECT_LT(static_cast<double>(beyond) / n, 0.01) << beyond << " of " << n << " steps beyond 5 sigma";
}

// Checks RMS and maximum of one error signal, picked out of each record by `value`, over the given
// window. A bound of INFINITY switches that half of the check off. The figures are printed whether
// or not the bounds hold, which helps when a margin shrinks.
void expectStats(const std::vector<StepRecord> &records, double from, double to, const char *name,
		 const std::function<float(const StepRecord &)> &value, float rms_max, float max_max)
{
	const ErrorStats s = statsOf(records, from, to, value);
	EXPECT_LE(s.rms, rms_max) << name << " RMS";
	EXPECT_LE(s.max, max_max) << name << " max";
	printf("  %-22s rms %8.4f max %8.4f\n", name, s.rms, s.max);
}

/* The bounds of the flight with GNSS, barometer and magnetometer. */
void expectFlightBounds(const AccuracyRun &run, double from)
{
	// The error bounds apply from `from` to the end of the flight, landing included, while the
	// covariance check at the end uses the shorter steady window.
	const auto &rec = run.records();
	const double end = run.truth().duration();
	expectStats(rec, from, end, "horizontal position", [](const StepRecord & r) { return horizontal(r.pos_error); }, 1.f, 2.5f);
	expectStats(rec, from, end, "vertical position", [](const StepRecord & r) { return r.pos_error(2); }, 1.5f, 3.f);
	expectStats(rec, from, end, "horizontal velocity", [](const StepRecord & r) { return horizontal(r.vel_error); }, 0.3f, 0.8f);
	expectStats(rec, from, end, "vertical velocity", [](const StepRecord & r) { return r.vel_error(2); }, 0.3f, INFINITY);
	expectStats(rec, from, end, "tilt (deg)", [](const StepRecord & r) { return r.tilt_error / kDeg; }, 1.f, 3.f);
	expectStats(rec, from, end, "yaw (deg)", [](const StepRecord & r) { return r.yaw_error / kDeg; }, 3.f, 8.f);
	// steady: in flight, from 10 s after take-off
	expectConsistent(rec, run.truth().takeOffTime() + 10.0, run.truth().landingTime());
}
} // namespace

TEST(FilterAccuracy, G0AtRestAlignsAndWaitsForHealthyGnss)
{
	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		FlightPlan plan;
		AccuracyRun run(plan, SensorConfig{}, seed);
		run.run(60.0);
		const auto &rec = run.records();

		const double tilt_aligned = firstTime(rec, [](const StepRecord & r) { return flagsOf(r).flags.tilt_align; });
		EXPECT_LE(tilt_aligned, 10.0);
		expectStats(rec, 10.0, 60.0, "tilt (deg)", [](const StepRecord & r) { return r.tilt_error / kDeg; }, 1.f, 1.f);
		expectStats(rec, 10.0, 60.0, "yaw (deg)", [](const StepRecord & r) { return r.yaw_error / kDeg; }, 3.f, 3.f);

		// the first GNSS sample is measured at 0 s: fusion waits the required healthy time
		double gnss_pos_delayed = NAN;

		// Searched by hand because firstTime() returns `t`, whereas the healthy time has to be
		// counted on the delayed time at which the filter fuses. If GNSS position is never used,
		// the NaN fails both bounds below.
		for (const StepRecord &r : rec) {
			if (flagsOf(r).flags.gnss_pos) {
				gnss_pos_delayed = r.t_delayed;
				break;
			}
		}

		EXPECT_GE(gnss_pos_delayed, 10.0);
		EXPECT_LE(gnss_pos_delayed, 11.0);
	}
}

TEST(FilterAccuracy, G1FlightWithGnssBaroAndMagnetometer)
{
	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		printf("seed %u\n", seed);
		AccuracyRun run(FlightPlan{}, SensorConfig{}, seed);
		run.run();
		expectFlightBounds(run, 20.0);

		for (const StepRecord &r : run.records()) {
			// The biases get 120 s to converge; from then on each step must stay within the
			// bounds, not just the average. A failed ASSERT here ends the whole test, so the
			// remaining seeds are not run.
			if (r.t >= 120.0) {
				for (unsigned i = 0; i < 3; i++) {
					ASSERT_LE(fabsf(r.gyro_bias_error(i)), 0.005f) << "gyro bias axis " << i << " at " << r.t;
				}

				ASSERT_LE(fabsf(r.accel_bias_error(2)), 0.05f) << "accel z bias at " << r.t;
			}
		}
	}
}

TEST(FilterAccuracy, G1NearTheEquatorWhereTheFilterLeavesOutTheEarthRate)
{
	SensorConfig sensors;
	// At half a degree of latitude the filter is expected to use an earth rate of exactly zero,
	// while the flight must still meet the same bounds as elsewhere. One seed is enough here, as
	// the noise is covered by the test above.
	sensors.latitude_deg = 0.5;
	AccuracyRun run(FlightPlan{}, sensors, kSeeds[0]);
	run.run();
	EXPECT_EQ(run.ekf().getEarthRateNed().norm(), 0.f);
	expectFlightBounds(run, 20.0);
}

TEST(FilterAccuracy, G2WithoutMagnetometerTheYawEstimatorAlignsTheHeading)
{
	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		printf("seed %u\n", seed);
		AccuracyRun run(FlightPlan{}, SensorConfig{}, seed);
		// Set after construction but before run(), so it holds for the whole flight. The check of
		// the `mag` flag after the run confirms that no magnetometer fusion is active at the end.
		run.params().voz2_mag_type = 5;
		run.run();
		const auto &rec = run.records();

		const double aligned = firstTime(rec, [](const StepRecord & r) { return flagsOf(r).flags.yaw_align; });
		printf("  yaw aligned %.1f s after the circuit's start\n", aligned - run.truth().circuitStart());
		EXPECT_LE(aligned - run.truth().circuitStart(), 30.0);
		EXPECT_FALSE(flagsOf(rec.back()).flags.mag);
		// Yaw is judged only from the alignment on, because the heading has no reference before
		// it. Only the RMS is bounded, so a brief peak right after the alignment is tolerated.
		expectStats(rec, aligned, run.truth().duration(), "yaw (deg)",
			    [](const StepRecord & r) { return r.yaw_error / kDeg; }, 5.f, INFINITY);
	}
}

TEST(FilterAccuracy, G3MagnetometerAQuarterTurnWrongIsOverruledInFlight)
{
	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		printf("seed %u\n", seed);
		FlightPlan plan;
		// A brisk entry into the circuit (7 m/s within 2 s, banked about 34 degrees): the yaw
		// estimator needs the horizontal acceleration to tell the heading.
		plan.speed_min = 7.f;
		plan.ramp_s = 2.0;
		SensorConfig sensors;
		sensors.mag_heading_error = 90.f * kDeg;
		AccuracyRun run(plan, sensors, seed);

		// heading resets to the yaw estimator in flight, seen as they are raised
		std::vector<double> emergency_resets;
		// The callback clears the events at the end of each call, so a flag seen in a later call
		// was raised in between and `r.t` is the time of that reset. The in-air condition keeps
		// alignments on the ground out of the list.
		run.run(run.truth().landingTime(), [&](const StepRecord & r) {
			if (run.ekf().information_event_status().flags.yaw_aligned_to_imu_gps && flagsOf(r).flags.in_air) {
				emergency_resets.push_back(r.t);
			}

			run.testEkf().clear_information_events();
		});
		const auto &rec = run.records();

		// Must be an ASSERT: front() on an empty vector is undefined.
		ASSERT_FALSE(emergency_resets.empty());
		const double reset = emergency_resets.front();
		printf("  emergency reset %.1f s after take-off, %zu in all\n", reset - run.truth().takeOffTime(),
		       emergency_resets.size());

		// the magnetometer is blamed and, from its next sample on, never steers the heading again
		const double blamed = firstTime(rec, [](const StepRecord & r) { return flagsOf(r).flags.mag_fault; });
		// Exact equality of doubles is fine, since both values are the time of a step and not the
		// result of a calculation. It demands that the fault flag rises in the same step as the
		// reset.
		EXPECT_EQ(blamed, reset);
		// The 0.05 s margin passes over steps right after the reset in which the heading flags may
		// still stand. Here NaN is the wanted result: no later step uses the magnetometer for
		// heading.
		const double mag_heading_again = firstTime(rec, [](const StepRecord & r) {
			return flagsOf(r).flags.mag_hdg || flagsOf(r).flags.mag_3D;
		}, reset + 0.05);
		EXPECT_TRUE(std::isnan(mag_heading_again)) << "magnetometer heading fused again at " << mag_heading_again;
		EXPECT_TRUE(flagsOf(rec.back()).flags.mag_fault);

		// from 10 s after the reset to the landing the heading holds
		expectStats(rec, reset + 10.0, run.truth().landingTime(), "yaw (deg)",
			    [](const StepRecord & r) { return r.yaw_error / kDeg; }, 10.f, 10.f);
	}
}

TEST(FilterAccuracy, G4GnssOutageThenAJumpOfFiftyMetres)
{
	for (const unsigned seed : kSeeds) {
		SCOPED_TRACE(seed);
		printf("seed %u\n", seed);
		FlightPlan plan;
		// A separate truth from the same plan, needed because the sensor faults are timed from the
		// circuit's start and must be set before the run is constructed.
		const FlightTruth truth(plan);
		SensorConfig sensors;
		// Counted from the circuit's start, GNSS is lost from 12 s to 22 s and jumps at 37 s,
		// which leaves 15 s to recover from the outage. The jump of (30, 40) m has a length of 50
		// m.
		sensors.gnss_outage_start = truth.circuitStart() + 12.0;
		sensors.gnss_outage_end = sensors.gnss_outage_start + 10.0;
		sensors.gnss_jump_start = sensors.gnss_outage_end + 15.0;
		sensors.gnss_jump_ne = matrix::Vector2f(30.f, 40.f);
		AccuracyRun run(plan, sensors, seed);
		run.run();
		const auto &rec = run.records();

		const double dead_reckoning = firstTime(rec, [](const StepRecord & r) {
			return flagsOf(r).flags.inertial_dead_reckoning;
		}, sensors.gnss_outage_start);
		printf("  dead reckoning %.2f s into the outage\n", dead_reckoning - sensors.gnss_outage_start);
		EXPECT_NEAR(dead_reckoning - sensors.gnss_outage_start, 1.1, 0.3);

		// Looks at the last 0.05 s of the outage alone, where the position has drifted longest
		// without GNSS.
		const ErrorStats at_end = statsOf(rec, sensors.gnss_outage_end - 0.05, sensors.gnss_outage_end,
						  [](const StepRecord & r) { return horizontal(r.pos_error); });
		printf("  error at the outage's end %.2f m\n", at_end.max);
		EXPECT_LE(at_end.max, 5.f);

		// the jump: rejected for 7 s, then one reset by the jump
		unsigned resets = 0;
		double reset_time = NAN;
		matrix::Vector2f step{};
		uint8_t count_before = 0;

		// Starts at 1 because each record is compared with the one before it. Up to the jump the
		// loop only keeps the latest counter value, so resets caused by the outage are not
		// counted. The delayed time decides, as that is the time of the data being fused.
		for (size_t i = 1; i < rec.size(); i++) {
			if (rec[i].t_delayed < sensors.gnss_jump_start) {
				count_before = rec[i].reset_counts.posNE;
				continue;
			}

			if (rec[i].reset_counts.posNE != rec[i - 1].reset_counts.posNE) {
				resets++;
				reset_time = rec[i].t_delayed;
				step = rec[i].pos_reset_step;
			}
		}

		printf("  jump reset %.2f s after the jump, step (%.1f, %.1f)\n", reset_time - sensors.gnss_jump_start, step(0), step(1));
		EXPECT_EQ(resets, 1u);
		// The cast keeps the difference right when the 8-bit counter wraps: from 255 to 0 the int
		// result is -255, which becomes 1. This also cross-checks the number of changes counted in
		// the loop.
		EXPECT_EQ(static_cast<uint8_t>(rec.back().reset_counts.posNE - count_before), 1u);
		EXPECT_GE(reset_time - sensors.gnss_jump_start, 7.0);
		EXPECT_LE(reset_time - sensors.gnss_jump_start, 7.5);
		EXPECT_NEAR(step(0), 30.f, 3.f);
		EXPECT_NEAR(step(1), 40.f, 3.f);
	}
}
