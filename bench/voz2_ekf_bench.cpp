/*
 * Costs of the navigation filter core's prediction path and of its generated models.
 *
 * Run plainly for times (Google Benchmark). `voz2_ekf_bench --count <workload>` runs one workload
 * inside count_workload() and prints the units it did, so that Tools/bench/callgrind_budget.py
 * can count its instructions with callgrind and hold them to the budgets in bench/CMakeLists.txt.
 * Workloads: predict_state, predict_covariance (closed form, process noise, variance limits),
 * covariance_closed_form and covariance_dense (the generated F P F^T + Q against dense matrix
 * products), output_step (one raw IMU sample), output_correction, prediction_step (one whole
 * filter step at the default IMU integration rate of 200 Hz: two raw samples through the
 * down-sampler and the output predictor, state and covariance prediction, correction),
 * prediction_step_1khz (the same with the ten raw samples of a 1 kHz IMU), sym_<model> for
 * each generated model (see kModels), the measurement update: fuse_direct (one directly observed
 * state), joseph (a general scalar observation of three states), fuse_yaw, and the synthetic
 * observations: gravity (three axes), zero_velocity (three axes), zero_rate (three gyro biases),
 * fake_pos (two axes), fake_hgt, and imu_only_step (one whole filter step of an unaided hover
 * with gravity fusion, 200 Hz IMU).
 */
#include <ekf_test_access.h>

#include <voz2_sym/sym_models.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

using namespace estimator;

namespace
{

constexpr int kCalls = 1000;
constexpr int kDenseCalls = 20; // the dense reference is slow under callgrind

using StateVecF = matrix::Matrix<float, 25, 1>;
using CovF = matrix::Matrix<float, 24, 24>;
using H24F = matrix::Matrix<float, 24, 1>;

/* A flying filter's state: tilted, moving, with wind; a correlated covariance. */
struct Inputs {
	StateVecF state;
	CovF P;
	Vector3f accel{0.5f, -0.3f, -9.7f};
	Vector3f accel_var{0.1225f, 0.1225f, 0.1225f};
	Vector3f gyro{0.1f, -0.05f, 0.2f};

	Inputs()
	{
		StateSample s{};
		s.quat_nominal = Quatf(matrix::Eulerf(0.1f, -0.2f, 1.f));
		s.vel = Vector3f(5.f, -2.f, 0.5f);
		s.pos = Vector3f(0.f, 0.f, -20.f);
		s.mag_I = Vector3f(0.2f, 0.01f, 0.4f);
		s.wind_vel = Vector2f(3.f, -1.f);
		s.terrain = -1.f;
		state = s.vector();

		std::mt19937 rng(1);
		std::uniform_real_distribution<float> u(-1.f, 1.f);
		CovF A;

		for (unsigned i = 0; i < 24; i++) {
			for (unsigned j = 0; j < 24; j++) {
				A(i, j) = 0.05f * u(rng) + ((i == j) ? 0.3f : 0.f);
			}
		}

		P = A * A.transpose();
	}
};

const Inputs &inputs()
{
	static const Inputs in;
	return in;
}

/* The reference the closed form replaces: F and Q built as dense matrices, F P F^T + Q. */
CovF densePredictCovariance(const StateVecF &state, const CovF &P, const Vector3f &accel, const Vector3f &accel_var,
			    float gyro_var, float dt)
{
	const Quatf q(state(0, 0), state(1, 0), state(2, 0), state(3, 0));
	const Dcmf R(q);
	const Vector3f accel_bias(state(13, 0), state(14, 0), state(15, 0));
	const Vector3f Ra = R * (accel - accel_bias);

	CovF F;
	F.setIdentity();

	for (unsigned i = 0; i < 3; i++) {
		for (unsigned k = 0; k < 3; k++) {
			F(i, 9 + k) = -R(i, k) * dt;
			F(3 + i, 12 + k) = -R(i, k) * dt;
		}

		F(6 + i, 3 + i) = dt;
	}

	// -[Ra]x dt
	F(3, 1) = Ra(2) * dt;
	F(3, 2) = -Ra(1) * dt;
	F(4, 0) = -Ra(2) * dt;
	F(4, 2) = Ra(0) * dt;
	F(5, 0) = Ra(1) * dt;
	F(5, 1) = -Ra(0) * dt;

	CovF Q;

	for (unsigned i = 0; i < 3; i++) {
		Q(i, i) = gyro_var * dt * dt;
	}

	const matrix::SquareMatrix3f accel_noise = R * matrix::diag(matrix::Vector<float, 3>(accel_var)) * R.transpose();

	for (unsigned i = 0; i < 3; i++) {
		for (unsigned j = 0; j < 3; j++) {
			Q(3 + i, 3 + j) = accel_noise(i, j) * dt * dt;
		}
	}

	return F * P * F.transpose() + Q;
}

/* A filter aligned on a still, level IMU (100 Hz: one raw sample per prediction step). */
struct AlignedFilter {
	TestEkf ekf;
	uint64_t t{1000000};
	float imu_dt;

	explicit AlignedFilter(float imu_dt_s = 0.01f) : imu_dt(imu_dt_s)
	{
		for (int i = 0; i < 2000; i++) {
			step();
		}
	}

	/* One raw IMU sample; true when it completed a filter step. */
	bool step()
	{
		t += static_cast<uint64_t>(imu_dt * 1e6f + 0.5f);
		ekf.setIMUData(imuSampleOf(t, Vector3f(0.001f, -0.002f, 0.003f), kLevelForce + Vector3f(0.01f, 0.f, 0.f), imu_dt));
		return ekf.update();
	}
};

/* A filter in the air on its IMU alone with gravity fusion on, for the measurement workloads. */
struct FusionFilter : AlignedFilter {
	FusionFilter() : AlignedFilter(0.005f)
	{
		ekf._params.voz2_imu_ctrl = 7;

		for (int i = 0; i < 2000; i++) {
			step();
		}
	}
};

/* One call of a generated model with all its outputs. */
using ModelCall = void (*)(const Inputs &in);

struct ModelEntry {
	const char *name;
	ModelCall call;
};

#define MODEL(name, ...) {name, [](const Inputs &in) { __VA_ARGS__; }}

const ModelEntry kModels[] = {
	MODEL("drag_x", float iv; H24F H; sym::ComputeDragXInnovVarAndH(in.state, in.P, 1.2f, 0.01f, 0.1f, 2.5f, 1e-7f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("drag_y", float iv; H24F H; sym::ComputeDragYInnovVarAndH(in.state, in.P, 1.2f, 0.01f, 0.1f, 2.5f, 1e-7f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("body_vel", Vector3f iv; H24F Hx; H24F Hy; H24F Hz;
	      sym::ComputeBodyVelInnovVarH(in.state, in.P, Vector3f(0.1f, 0.1f, 0.1f), &iv, &Hx, &Hy, &Hz);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(Hx); benchmark::DoNotOptimize(Hy); benchmark::DoNotOptimize(Hz)),
	MODEL("body_vel_y", float iv; sym::ComputeBodyVelYInnovVar(in.state, in.P, 0.1f, &iv); benchmark::DoNotOptimize(iv)),
	MODEL("body_vel_z", float iv; sym::ComputeBodyVelZInnovVar(in.state, in.P, 0.1f, &iv); benchmark::DoNotOptimize(iv)),
	MODEL("gnss_yaw", float pred; float iv; H24F H; sym::ComputeGnssYawPredInnovVarAndH(in.state, in.P, 0.3f, 0.01f, 1e-6f, &pred, &iv, &H);
	      benchmark::DoNotOptimize(pred); benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("flow_xy", Vector2f iv; H24F H; sym::ComputeFlowXyInnovVarAndHx(in.state, in.P, 0.01f, 1e-3f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("flow_y", float iv; H24F H; sym::ComputeFlowYInnovVarAndH(in.state, in.P, 0.01f, 1e-3f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("sideslip", float innov; float iv; sym::ComputeSideslipInnovAndInnovVar(in.state, in.P, 0.09f, 1e-3f, &innov, &iv);
	      benchmark::DoNotOptimize(innov); benchmark::DoNotOptimize(iv)),
	MODEL("sideslip_h", H24F H; sym::ComputeSideslipH(in.state, 1e-3f, &H); benchmark::DoNotOptimize(H)),
	MODEL("yaw", float iv; H24F H; sym::ComputeYawInnovVarAndH(in.state, in.P, 0.01f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("mag", Vector3f innov; Vector3f iv; H24F H;
	      sym::ComputeMagInnovInnovVarAndHx(in.state, in.P, Vector3f(0.2f, 0.f, 0.4f), 0.0025f, 1e-7f, &innov, &iv, &H);
	      benchmark::DoNotOptimize(innov); benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("mag_y", float iv; H24F H; sym::ComputeMagYInnovVarAndH(in.state, in.P, 0.0025f, 1e-7f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("mag_z", float iv; H24F H; sym::ComputeMagZInnovVarAndH(in.state, in.P, 0.0025f, 1e-7f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("mag_declination", float pred; float iv; H24F H; sym::ComputeMagDeclinationPredInnovVarAndH(in.state, in.P, 0.25f, 1e-7f, &pred, &iv, &H);
	      benchmark::DoNotOptimize(pred); benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("airspeed", float innov; float iv; sym::ComputeAirspeedInnovAndInnovVar(in.state, in.P, 12.f, 2.f, 1e-7f, &innov, &iv);
	      benchmark::DoNotOptimize(innov); benchmark::DoNotOptimize(iv)),
	MODEL("airspeed_h", H24F H; sym::ComputeAirspeedH(in.state, 1e-7f, &H); benchmark::DoNotOptimize(H)),
	MODEL("wind_from_airspeed", Vector2f wind; matrix::SquareMatrix<float, 2> P_wind;
	      sym::ComputeWindInitAndCovFromAirspeed(Vector3f(in.state(4, 0), in.state(5, 0), in.state(6, 0)), in.gyro(2) * 5.f,
			      12.f + in.gyro(0), in.accel_var, 0.01f, 0.07f, 2.f, &wind, &P_wind);
	      benchmark::DoNotOptimize(wind); benchmark::DoNotOptimize(P_wind)),
	MODEL("wind_from_speed_direction", Vector2f wind; matrix::SquareMatrix<float, 2> P_wind;
	      sym::ComputeWindInitAndCovFromWindSpeedAndDirection(in.state(22, 0), in.state(23, 0), in.accel_var(0), in.gyro(0), &wind, &P_wind);
	      benchmark::DoNotOptimize(wind); benchmark::DoNotOptimize(P_wind)),
	MODEL("gravity", Vector3f iv; H24F H; sym::ComputeGravityXyzInnovVarAndHx(in.state, in.P, 1.f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("gravity_y", float iv; H24F H; sym::ComputeGravityYInnovVarAndH(in.state, in.P, 1.f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("gravity_z", float iv; H24F H; sym::ComputeGravityZInnovVarAndH(in.state, in.P, 1.f, &iv, &H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
	MODEL("hagl", float iv; H24F H; sym::ComputeHaglInnovVar(in.P, 0.01f, &iv); sym::ComputeHaglH(&H);
	      benchmark::DoNotOptimize(iv); benchmark::DoNotOptimize(H)),
};

#undef MODEL

// Google Benchmark: times --------------------------------------------------------------------

void BM_predict_state(benchmark::State &state)
{
	AlignedFilter f;
	const imuSample s = imuSampleOf(f.t, Vector3f(0.1f, 0.f, 0.2f), kLevelForce, 0.01f);

	for (auto _ : state) {
		f.ekf.predictState(s);
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_predict_state);

void BM_predict_covariance(benchmark::State &state)
{
	AlignedFilter f;
	const imuSample s = imuSampleOf(f.t, Vector3f(0.1f, 0.f, 0.2f), kLevelForce, 0.01f);

	for (auto _ : state) {
		f.ekf.predictCovariance(s);
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_predict_covariance);

void BM_covariance_closed_form(benchmark::State &state)
{
	const Inputs &in = inputs();

	for (auto _ : state) {
		benchmark::DoNotOptimize(sym::PredictCovariance(in.state, in.P, in.accel, in.accel_var, in.gyro, 2.25e-4f, 0.01f));
	}
}
BENCHMARK(BM_covariance_closed_form);

void BM_covariance_dense(benchmark::State &state)
{
	const Inputs &in = inputs();

	for (auto _ : state) {
		benchmark::DoNotOptimize(densePredictCovariance(in.state, in.P, in.accel, in.accel_var, 2.25e-4f, 0.01f));
	}
}
BENCHMARK(BM_covariance_dense);

void BM_prediction_step(benchmark::State &state)
{
	AlignedFilter f(0.005f);

	for (auto _ : state) {
		benchmark::DoNotOptimize(f.step());
	}
}
BENCHMARK(BM_prediction_step);

void BM_model(benchmark::State &state, ModelCall call)
{
	for (auto _ : state) {
		call(inputs());
		benchmark::ClobberMemory();
	}
}

} // namespace

// Instruction counts ---------------------------------------------------------------------------

// Prepared outside the counted function.
static FusionFilter *g_fusion = nullptr;
static AlignedFilter *g_filter = nullptr;
static AlignedFilter *g_filter_200hz = nullptr;
static AlignedFilter *g_filter_1khz = nullptr;

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	const std::string w = workload;
	const Inputs &in = inputs();
	units[0] = kCalls;

	if (w == "predict_state") {
		const imuSample s = imuSampleOf(g_filter->t, Vector3f(0.1f, 0.f, 0.2f), kLevelForce, 0.01f);

		for (int i = 0; i < kCalls; i++) { g_filter->ekf.predictState(s); }

	} else if (w == "predict_covariance") {
		const imuSample s = imuSampleOf(g_filter->t, Vector3f(0.1f, 0.f, 0.2f), kLevelForce, 0.01f);

		for (int i = 0; i < kCalls; i++) { g_filter->ekf.predictCovariance(s); }

	} else if (w == "covariance_closed_form") {
		for (int i = 0; i < kCalls; i++) {
			benchmark::DoNotOptimize(sym::PredictCovariance(in.state, in.P, in.accel, in.accel_var, in.gyro, 2.25e-4f, 0.01f));
		}

	} else if (w == "covariance_dense") {
		for (int i = 0; i < kDenseCalls; i++) {
			benchmark::DoNotOptimize(densePredictCovariance(in.state, in.P, in.accel, in.accel_var, 2.25e-4f, 0.01f));
		}

		units[0] = kDenseCalls;

	} else if (w == "output_step") {
		OutputPredictor &op = g_filter->ekf.output_predictor();
		uint64_t t = g_filter->t;

		for (int i = 0; i < kCalls; i++) {
			t += 1000;
			op.calculateOutputStates(t, Vector3f(1e-4f, -2e-4f, 3e-4f), 0.001f, Vector3f(1e-5f, 0.f, -0.0098f), 0.001f);
		}

	} else if (w == "output_correction") {
		OutputPredictor &op = g_filter->ekf.output_predictor();
		const StateSample &s = g_filter->ekf.state();
		uint64_t t = g_filter->t;

		for (int i = 0; i < kCalls; i++) {
			t += 10000;
			op.correctOutputStates(t - 100000, s.quat_nominal, s.vel, g_filter->ekf.getLatLonAlt(), s.gyro_bias, s.accel_bias);
		}

	} else if (w == "prediction_step") {
		size_t predictions = 0;

		for (int i = 0; i < kCalls; i++) { predictions += g_filter_200hz->step() ? 1 : 0; }

		units[0] = predictions;

	} else if (w == "prediction_step_1khz") {
		size_t predictions = 0;

		for (int i = 0; i < kCalls; i++) { predictions += g_filter_1khz->step() ? 1 : 0; }

		units[0] = predictions;

	} else if (w == "fuse_direct") {
		TestEkf &ekf = g_fusion->ekf;

		for (int i = 0; i < kCalls; i++) {
			ekf.fuseDirectStateMeasurement(0.01f, ekf.P(3, 3) + 0.1f, 0.1f, 3);
		}

	} else if (w == "joseph") {
		TestEkf &ekf = g_fusion->ekf;
		Ekf::VectorState H{};
		H(0) = 0.3f;
		H(1) = -0.9f;
		H(4) = 0.1f;

		for (int i = 0; i < kCalls; i++) {
			// the caller's gain P H^T / S
			Ekf::VectorState K;
			float S = 0.5f;

			for (unsigned r = 0; r < State::size; r++) {
				K(r) = ekf.P(r, 0) * H(0) + ekf.P(r, 1) * H(1) + ekf.P(r, 4) * H(4);
			}

			S += H(0) * K(0) + H(1) * K(1) + H(4) * K(4);
			K /= S;
			ekf.measurementUpdate(K, H, 0.5f, 0.01f);
		}

	} else if (w == "fuse_yaw") {
		TestEkf &ekf = g_fusion->ekf;
		Ekf::VectorState H{};
		H(2) = 1.f;
		estimator_aid_source1d_s yaw{};
		yaw.observation_variance = 0.01f;
		yaw.innovation = 0.01f;

		for (int i = 0; i < kCalls; i++) {
			yaw.innovation_variance = ekf.P(2, 2) + 0.01f;
			ekf.fuseYaw(yaw, H);
		}

	} else if (w == "gravity") {
		TestEkf &ekf = g_fusion->ekf;
		const imuSample s = imuSampleOf(g_fusion->t, Vector3f(), kLevelForce, 0.01f);

		for (int i = 0; i < kCalls; i++) {
			ekf.controlGravityFusion(s);
		}

		units[0] = ekf.aid_src_gravity().fused ? kCalls : 0;

	} else if (w == "zero_velocity" || w == "zero_rate") {
		TestEkf &ekf = g_fusion->ekf;
		ekf._control_status.flags.vehicle_at_rest = true;
		ekf._control_status_prev.flags.vehicle_at_rest = true;
		size_t fused = 0;
		uint64_t t = g_fusion->t;

		for (int i = 0; i < kCalls; i++) {
			// each sample long enough for one fusion
			t += 210000;
			const imuSample s = imuSampleOf(t, Vector3f(0.001f, 0.f, 0.f), kLevelForce, 0.21f);
			fused += (w == "zero_rate") ? ekf._zero_gyro_update.update(ekf, s) : ekf._zero_velocity_update.update(ekf, s);
		}

		units[0] = fused;

	} else if (w == "fake_pos" || w == "fake_hgt") {
		TestEkf &ekf = g_fusion->ekf;
		const bool pos = (w == "fake_pos");
		uint64_t t = ekf.time_delayed_us();
		size_t fused = 0;

		// a held position (in the air: variance VOZ2_NOAID_NOISE^2); the start is not counted
		ekf._control_status.flags.constant_pos = true;
		ekf.controlFakePosFusion();

		for (int i = 0; i < kCalls; i++) {
			t += 210000;
			ekf.setTime(t);

			if (pos) {
				ekf.controlFakePosFusion();
				fused += ekf.aid_src_fake_pos().fused ? 1 : 0;

			} else {
				ekf.controlFakeHgtFusion();
				fused += ekf.aid_src_fake_hgt().fused ? 1 : 0;
			}
		}

		units[0] = fused;

	} else if (w == "imu_only_step") {
		size_t predictions = 0;

		for (int i = 0; i < kCalls; i++) { predictions += g_fusion->step() ? 1 : 0; }

		units[0] = predictions;

	} else if (w.rfind("sym_", 0) == 0) {
		units[0] = 0;

		for (const ModelEntry &m : kModels) {
			if (w == std::string("sym_") + m.name) {
				for (int i = 0; i < kCalls; i++) { m.call(in); }

				units[0] = kCalls;
			}
		}

	} else {
		units[0] = 0;
	}
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		static AlignedFilter filter;
		static AlignedFilter filter_200hz(0.005f);
		static FusionFilter fusion;
		g_fusion = &fusion;
		static AlignedFilter filter_1khz(0.001f);
		g_filter = &filter;
		g_filter_200hz = &filter_200hz;
		g_filter_1khz = &filter_1khz;
		inputs();
		size_t units[1] = {0};
		vyr_bench::start_counting();
		count_workload(argv[2], units);
		printf("units: call=%zu\n", units[0]);
		return units[0] > 0 ? 0 : 1;
	}

	for (const ModelEntry &m : kModels) {
		benchmark::RegisterBenchmark((std::string("BM_sym_") + m.name).c_str(), BM_model, m.call);
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
