/*
 * Costs of the navigation filter's secondary aid sources (range finder, optical flow, external
 * vision, air data, auxiliary velocity and position), each measured as its fusion on a filter
 * flying the accuracy harness's flight (state and covariance as in use), with records whose
 * innovations the checks accept.
 *
 * Run plainly for times (Google Benchmark). `voz2_secondary_bench --count <workload>` runs one
 * workload inside count_workload() and prints the scalar fusions it did, so that
 * Tools/bench/callgrind_budget.py holds the instructions of each scalar fusion to its budget in
 * bench/CMakeLists.txt. Workloads: rng_hagl (one height-above-ground fusion), flow (x then y),
 * ev_vel_local (three velocity axes in earth axes), ev_vel_body (three in body axes), ev_pos (two
 * position axes), ev_hgt (one height), airspeed (observation and fusion), sideslip (observation
 * and fusion), drag (x and y), aux_vel (the auxiliary velocity step on one sample, two axes),
 * aux_gpos (two position axes of an auxiliary global position).
 */
#include <test_support/accuracy_harness.h>

#include "support/count_start.h"

#include <benchmark/benchmark.h>
#include <voz2_sym/sym_models.hpp>

#include <cstdio>
#include <cstring>
#include <string>

using namespace estimator;
using namespace estimator::accuracy;

namespace
{

constexpr int kCalls = 1000;

/* A filter 70 s into the flight (climbing), with the wind states in use and the ground 5 m below. */
AccuracyRun &flying()
{
	static AccuracyRun run(FlightPlan{}, SensorConfig{}, 1);
	static bool flown = false;

	if (!flown) {
		run.run(70.0);
		TestEkf &ekf = run.testEkf();
		ekf._control_status.flags.wind = true;
		ekf._control_status.flags.in_air = true;
		ekf._state.wind_vel = Vector2f(2.f, -1.f);
		flown = true;
	}

	return run;
}

void groundBelow(TestEkf &ekf, float hagl) { ekf._state.terrain = hagl - ekf.getLatLonAlt().altitude(); }

template<typename Record, size_t N>
void acceptable(const TestEkf &ekf, Record &r, const unsigned first_state, const float innovation, const float R)
{
	for (size_t i = 0; i < N; i++) {
		r.innovation[i] = innovation;
		r.observation_variance[i] = R;
		r.innovation_variance[i] = ekf.P(first_state + i, first_state + i) + R;
	}

	r.innovation_rejected = false;
}

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	const std::string w = workload;
	AccuracyRun &run = flying();
	TestEkf &ekf = run.testEkf();
	size_t fusions = 0;

	if (w == "rng_hagl") {
		for (int i = 0; i < kCalls; i++) {
			groundBelow(ekf, 5.f);
			estimator_aid_source1d_s &r = ekf._aid_src_rng_hgt;
			r.innovation = 0.02f;
			r.observation_variance = 0.01f;
			sym::ComputeHaglInnovVar(ekf.P, r.observation_variance, &r.innovation_variance);
			r.innovation_rejected = false;
			fusions += ekf.fuseHaglRng(r, true, true) ? 1 : 0;
		}

	} else if (w == "flow") {
		for (int i = 0; i < kCalls; i++) {
			groundBelow(ekf, 5.f);
			ekf._flow_sample_delayed.gyro_rate = Vector3f();
			ekf._flow_gyro_bias = Vector3f();
			const Vector2f predicted = ekf.predictFlow(Vector3f());
			estimator_aid_source2d_s &r = ekf._aid_src_optical_flow;
			const float R = 0.0225f;
			Vector2f innov_var;
			TestEkf::VectorState H;
			sym::ComputeFlowXyInnovVarAndHx(ekf.state().vector(), ekf.P, R, 0.001f, &innov_var, &H);

			for (unsigned k = 0; k < 2; k++) {
				r.observation[k] = predicted(k) - 0.01f;
				r.observation_variance[k] = R;
				r.innovation[k] = 0.01f;
				r.innovation_variance[k] = innov_var(k);
				r.test_ratio[k] = 0.01f;
			}

			r.innovation_rejected = false;
			fusions += ekf.fuseOptFlow(H, true) ? 2 : 0;
		}

	} else if ((w == "ev_vel_local") || (w == "ev_vel_body")) {
		const bool body = (w == "ev_vel_body");

		for (int i = 0; i < kCalls; i++) {
			const Vector3f vel = body ? Vector3f(ekf.getRotationMatrix().transpose() * ekf.state().vel) : ekf.state().vel;
			const Vector3f meas = vel + Vector3f(0.02f, -0.02f, 0.01f);
			const Vector3f var(0.01f, 0.01f, 0.01f);
			const bool fused = body ? ekf.fuseBodyFrameVelocity(ekf._aid_src_ev_vel, ekf.time_delayed_us(), meas, var, 3.f)
					   : ekf.fuseLocalFrameVelocity(ekf._aid_src_ev_vel, ekf.time_delayed_us(), meas, var, 3.f);
			fusions += fused ? 3 : 0;
		}

	} else if (w == "ev_pos") {
		for (int i = 0; i < kCalls; i++) {
			acceptable<estimator_aid_source2d_s, 2>(ekf, ekf._aid_src_ev_pos, State::pos.idx, 0.05f, 0.01f);
			fusions += ekf.fuseHorizontalPosition(ekf._aid_src_ev_pos) ? 2 : 0;
		}

	} else if (w == "ev_hgt") {
		for (int i = 0; i < kCalls; i++) {
			estimator_aid_source1d_s &r = ekf._aid_src_ev_hgt;
			r.innovation = 0.05f;
			r.observation_variance = 0.01f;
			r.innovation_variance = ekf.P(State::pos.idx + 2, State::pos.idx + 2) + 0.01f;
			r.innovation_rejected = false;
			fusions += ekf.fuseVerticalPosition(r) ? 1 : 0;
		}

	} else if (w == "airspeed") {
		for (int i = 0; i < kCalls; i++) {
			airspeedSample s{};
			s.time_us = ekf.time_delayed_us();
			const Vector3f rel = ekf.state().vel - Vector3f(ekf.state().wind_vel(0), ekf.state().wind_vel(1), 0.f);
			s.true_airspeed = rel.norm() + 0.2f;
			s.eas2tas = 1.f;
			ekf._aid_src_airspeed.time_last_fuse = 0;
			ekf.updateAirspeed(s, ekf._aid_src_airspeed);
			ekf.fuseAirspeed(s, ekf._aid_src_airspeed);
			fusions += (ekf._aid_src_airspeed.time_last_fuse != 0) ? 1 : 0;
		}

	} else if (w == "sideslip") {
		for (int i = 0; i < kCalls; i++) {
			ekf.updateSideslip(ekf._aid_src_sideslip);
			fusions += ekf.fuseSideslip(ekf._aid_src_sideslip) ? 1 : 0;
		}

	} else if (w == "drag") {
		ekf._params.voz2_drag_ctrl = 1;

		for (int i = 0; i < kCalls; i++) {
			dragSample s{};
			s.time_us = ekf.time_delayed_us();
			const Vector3f rel = ekf.getRotationMatrix().transpose()
					     * (ekf.state().vel - Vector3f(ekf.state().wind_vel(0), ekf.state().wind_vel(1), 0.f));

			for (unsigned k = 0; k < 2; k++) {
				s.accelXY(k) = -0.5f * 1.225f * 0.01f * rel(k) * rel.norm() - 0.15f * rel(k) + ekf.state().accel_bias(k);
			}

			ekf._aid_src_drag.time_last_fuse = 0;
			ekf.fuseDrag(s);
			fusions += (ekf._aid_src_drag.time_last_fuse != 0) ? 2 : 0;
		}

	} else if (w == "aux_vel") {
		if (ekf._auxvel_buffer == nullptr) {
			ekf._auxvel_buffer = new RingBuffer<auxVelSample>(12);
		}

		for (int i = 0; i < kCalls; i++) {
			auxVelSample s{};
			s.time_us = ekf.time_delayed_us();
			s.vel = Vector2f(ekf.state().vel(0) + 0.05f, ekf.state().vel(1) - 0.05f);
			s.velVar = Vector2f(0.04f, 0.04f);
			ekf._auxvel_buffer->push(s);
			ekf.controlAuxVelFusion(imuSampleOf(s.time_us, Vector3f(), kLevelForce, 0.01f));
			fusions += ekf.aid_src_aux_vel().fused ? 2 : 0;
		}

	} else if (w == "aux_gpos") {
		estimator_aid_source2d_s r{};

		for (int i = 0; i < kCalls; i++) {
			acceptable<estimator_aid_source2d_s, 2>(ekf, r, State::pos.idx, 0.1f, 0.81f);
			fusions += ekf.fuseHorizontalPosition(r) ? 2 : 0;
		}
	}

	units[0] = fusions;
}

namespace
{
void BM_workload(benchmark::State &state, const char *workload)
{
	size_t units[1] = {0};

	for (auto _ : state) {
		count_workload(workload, units);
	}

	state.counters["fusions"] = static_cast<double>(units[0]);
}
} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		flying();
		size_t units[1] = {0};
		vyr_bench::start_counting();
		count_workload(argv[2], units);
		printf("units: fusion=%zu\n", units[0]);
		return units[0] > 0 ? 0 : 1;
	}

	for (const char *w : {"rng_hagl", "flow", "ev_vel_local", "ev_vel_body", "ev_pos", "ev_hgt", "airspeed", "sideslip",
			      "drag", "aux_vel", "aux_gpos"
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
