/*
 * Costs of the navigation filter's GNSS, barometer and magnetometer steps, measured on a filter
 * flying the accuracy harness's flight with all three sensors (state and covariance as in use).
 *
 * Run plainly for times (Google Benchmark). `voz2_aiding_bench --count <workload>` runs one
 * workload inside count_workload() and prints the units it did, so that
 * Tools/bench/callgrind_budget.py can hold its instructions to the budgets in
 * bench/CMakeLists.txt. Workloads: gnss_vel (one velocity record, three fusions), gnss_pos (one
 * position record, two fusions), gnss_hgt (one GNSS height fusion), baro (the barometer step on
 * one sample), mag (the magnetometer step on one sample: three axes and the declination),
 * gnss_yaw (observation and fusion of one dual-antenna heading), gsf_predict and gsf_update (the
 * yaw estimator's five models on one IMU sample and on one velocity), gnss_checks (the checks
 * on one sample), typical_step (whole filter steps of the flight with GNSS at 5 Hz, barometer
 * at 25 Hz and magnetometer at 50 Hz, counted inside Ekf::update only: the average of every step
 * of the flight's first 72 s, 60 s on the ground and the climb).
 */
#include <test_support/accuracy_harness.h>

#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace estimator;
using namespace estimator::accuracy;

namespace
{

constexpr int kCalls = 1000;

/* A filter 70 s into the flight (climbing): GNSS, barometer and magnetometer in use. */
AccuracyRun &flying()
{
	static AccuracyRun run(FlightPlan{}, SensorConfig{}, 1);
	static bool flown = false;

	if (!flown) {
		run.run(70.0);
		flown = true;
	}

	return run;
}

imuSample delayedImu(const TestEkf &ekf)
{
	return imuSampleOf(ekf.time_delayed_us(), Vector3f(0.01f, -0.02f, 0.05f), kLevelForce, 0.01f);
}

/* The velocity, position and height records with small innovations the checks accept. */
void refreshGnssRecords(TestEkf &ekf)
{
	for (unsigned i = 0; i < 3; i++) {
		ekf._aid_src_gnss_vel.innovation[i] = 0.05f;
		ekf._aid_src_gnss_vel.observation_variance[i] = 0.09f;
		ekf._aid_src_gnss_vel.innovation_variance[i] = ekf.P(3 + i, 3 + i) + 0.09f;
	}

	for (unsigned i = 0; i < 2; i++) {
		ekf._aid_src_gnss_pos.innovation[i] = 0.1f;
		ekf._aid_src_gnss_pos.observation_variance[i] = 0.25f;
		ekf._aid_src_gnss_pos.innovation_variance[i] = ekf.P(6 + i, 6 + i) + 0.25f;
	}

	ekf._aid_src_gnss_hgt.innovation = 0.2f;
	ekf._aid_src_gnss_hgt.observation_variance = 1.f;
	ekf._aid_src_gnss_hgt.innovation_variance = ekf.P(8, 8) + 1.f;
	ekf._aid_src_gnss_vel.innovation_rejected = false;
	ekf._aid_src_gnss_pos.innovation_rejected = false;
	ekf._aid_src_gnss_hgt.innovation_rejected = false;
}

gnssSample gnssAt(const TestEkf &ekf)
{
	gnssSample s{};
	s.time_us = ekf.time_delayed_us();
	s.lat = ekf.getLatLonAlt().latitude_deg();
	s.lon = ekf.getLatLonAlt().longitude_deg();
	s.alt = ekf.getLatLonAlt().altitude();
	s.vel = ekf.state().vel;
	s.hacc = 0.5f;
	s.vacc = 1.f;
	s.sacc = 0.15f;
	s.fix_type = 3;
	s.nsats = 14;
	s.pdop = 1.2f;
	s.yaw = math::Utilities::getEulerYaw(ekf.getRotationMatrix()) + 0.01f;
	s.yaw_acc = 0.05f;
	return s;
}

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	const std::string w = workload;
	AccuracyRun &run = flying();
	TestEkf &ekf = run.testEkf();
	units[0] = kCalls;

	if (w == "gnss_vel") {
		for (int i = 0; i < kCalls; i++) {
			refreshGnssRecords(ekf);
			ekf.fuseVelocity(ekf._aid_src_gnss_vel);
		}

	} else if (w == "gnss_pos") {
		for (int i = 0; i < kCalls; i++) {
			refreshGnssRecords(ekf);
			ekf.fuseHorizontalPosition(ekf._aid_src_gnss_pos);
		}

	} else if (w == "gnss_hgt") {
		for (int i = 0; i < kCalls; i++) {
			refreshGnssRecords(ekf);
			ekf.fuseVerticalPosition(ekf._aid_src_gnss_hgt);
		}

	} else if (w == "baro") {
		const imuSample imu = delayedImu(ekf);
		baroSample b{};
		b.time_us = ekf.time_delayed_us();
		b.hgt = ekf.getLatLonAlt().altitude() + ekf.getBaroBiasEstimator().getBias();
		size_t fused = 0;

		for (int i = 0; i < kCalls; i++) {
			ekf._baro_buffer->push(b);
			ekf.controlBaroHeightFusion(imu);
			fused += ekf.aid_src_baro_hgt().fused ? 1 : 0;
		}

		units[0] = fused;

	} else if (w == "mag") {
		const imuSample imu = delayedImu(ekf);
		magSample m{};
		m.time_us = ekf.time_delayed_us();
		m.mag = ekf.getRotationMatrix().transpose() * ekf.getMagEarthField() + ekf.getMagBias();
		size_t fused = 0;
		// the declination is fused while the vehicle is still or without north-east aiding
		ekf._control_status.flags.vehicle_at_rest = true;

		for (int i = 0; i < kCalls; i++) {
			ekf._mag_buffer->push(m);
			ekf.controlMagFusion(imu);
			fused += (ekf.aid_src_mag().fused && ekf.control_status().flags.mag_3D && ekf.control_status().flags.mag_dec) ? 1 : 0;
		}

		units[0] = fused;

	} else if (w == "gnss_yaw") {
		const gnssSample s = gnssAt(ekf);
		size_t fused = 0;

		for (int i = 0; i < kCalls; i++) {
			ekf.updateGnssYaw(s);
			fused += ekf.fuseGnssYaw(s.yaw_offset) ? 1 : 0;
		}

		units[0] = fused;

	} else if (w == "gsf_predict") {
		EKFGSF_yaw &gsf = ekf._yawEstimator;

		for (int i = 0; i < kCalls; i++) {
			gsf.predict(Vector3f(0.001f, -0.002f, 0.003f), 0.01f, Vector3f(0.02f, 0.01f, -0.0981f), 0.01f, true);
		}

	} else if (w == "gsf_update") {
		EKFGSF_yaw &gsf = ekf._yawEstimator;
		const Vector2f vel(ekf.state().vel(0), ekf.state().vel(1));

		for (int i = 0; i < kCalls; i++) {
			gsf.fuseVelocity(vel, 0.09f, true);
		}

		units[0] = gsf.isActive() ? kCalls : 0;

	} else if (w == "gnss_checks") {
		const gnssSample s = gnssAt(ekf);
		size_t passed = 0;

		for (int i = 0; i < kCalls; i++) {
			passed += ekf._gnss_checks.run(s, ekf.time_delayed_us()) ? 1 : 0;
		}

		units[0] = passed;

	} else if (w == "typical_step") {
		// Counted inside Ekf::update, which the flight before this workload ran as well: the
		// units are every filter step since the start.
		const double from = run.records().back().t;
		run.run(from + 2.0);
		filter_control_status_u f = ekf.control_status();
		units[0] = (f.flags.gnss_pos && f.flags.gnss_vel && f.flags.baro_hgt && f.flags.mag_3D) ? run.records().size() : 0;

	} else {
		units[0] = 0;
	}
}

namespace
{
void BM_workload(benchmark::State &state, const char *workload)
{
	size_t units[1] = {0};

	for (auto _ : state) {
		count_workload(workload, units);
	}

	state.counters["units"] = static_cast<double>(units[0]);
}
} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		// typical_step counts inside Ekf::update(), which the flight before it runs as well (its
		// units are every filter step since the start): counted from the start, the flight inside
		// count_workload(). Every other workload is counted after the flight.
		if (strcmp(argv[2], "typical_step") != 0) {
			flying();
		}

		vyr_bench::start_counting();
		size_t units[1] = {0};
		count_workload(argv[2], units);
		printf("units: call=%zu\n", units[0]);
		return units[0] > 0 ? 0 : 1;
	}

	for (const char *w : {"gnss_vel", "gnss_pos", "gnss_hgt", "baro", "mag", "gnss_yaw", "gsf_predict", "gsf_update",
			      "gnss_checks"
			     }) {
		benchmark::RegisterBenchmark((std::string("BM_") + w).c_str(), BM_workload, w);
	}

	benchmark::Initialize(&argc, argv);

	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}

	benchmark::RunSpecifiedBenchmarks();
	return 0;
}
