/*
 * Benchmark of the magnetometer calibration's fit: a sphere fit, then an ellipsoid fit, on the
 * 240 points of a six-side calibration (an offset, soft iron and a little noise).
 *
 * Run plainly for times (Google Benchmark). `calibration_fit_bench --count lm_mag_fit` fits once
 * inside count_workload() and prints "units: fit=1", so that Tools/bench/callgrind_budget.py can
 * hold its instructions to a budget; it fails when the fit allocates or does not converge.
 */
#include <modules/commander/lm_fit.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"
#include "support/counting_allocator.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

constexpr unsigned kPoints = 240;

struct Points {
	float x[kPoints];
	float y[kPoints];
	float z[kPoints];
};

// Points on a spiral over the sphere of 0.45 gauss, through a soft-iron matrix, moved by an
// offset, with a small deterministic noise.
Points make_points()
{
	Points p{};

	for (unsigned k = 0; k < kPoints; k++) {
		const float h = -1.f + 2.f * (static_cast<float>(k) + 0.5f) / kPoints;
		const float theta = acosf(h);
		const float phi = 3.6f * sqrtf(static_cast<float>(kPoints)) * theta;
		const float cx = 0.45f * sinf(theta) * cosf(phi);
		const float cy = 0.45f * sinf(theta) * sinf(phi);
		const float cz = 0.45f * cosf(theta);
		const float noise = 0.002f * sinf(static_cast<float>(k) * 12.9898f);
		p.x[k] = 0.91f * cx - 0.02f * cy + 0.1f + noise;
		p.y[k] = -0.02f * cx + 1.08f * cy + 0.01f * cz - 0.05f - noise;
		p.z[k] = 0.01f * cy + 0.96f * cz + 0.2f + noise;
	}

	return p;
}

Points g_points;

// Sphere, then ellipsoid from the sphere's result, as the calibration does; 0 when both converge.
int fit(const Points &p, sphere_params &params)
{
	params = sphere_params{};
	params.radius = 0.2f;
	const int sphere = lm_mag_fit(p.x, p.y, p.z, kPoints, params, false);
	const int ellipsoid = lm_mag_fit(p.x, p.y, p.z, kPoints, params, true);
	return sphere | ellipsoid;
}

void BM_lm_mag_fit(benchmark::State &state)
{
	const Points p = make_points();

	for (auto _ : state) {
		sphere_params params;
		benchmark::DoNotOptimize(fit(p, params));
		benchmark::DoNotOptimize(params);
	}
}
BENCHMARK(BM_lm_mag_fit);

int g_result = -1;

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	units[0] = 0;

	if (strcmp(workload, "lm_mag_fit") == 0) {
		sphere_params params;
		g_result = fit(g_points, params);
		benchmark::DoNotOptimize(params);
		units[0] = 1;
	}
}

int main(int argc, char **argv)
{
	const char *workload = vyr_bench::count_argument(argc, argv);

	if (workload == nullptr) {
		return vyr_bench::run_benchmarks(argc, argv);
	}

	g_points = make_points();
	size_t units[1] = {0};
	vyr_bench::start_counting();
	vyr_bench::counting_allocator_start();
	count_workload(workload, units);
	const uint64_t allocations = vyr_bench::counting_allocator_stop();

	printf("units: fit=%zu\n", units[0]);
	printf("heap allocations in the fit: %llu\n", static_cast<unsigned long long>(allocations));

	if (g_result != 0) {
		fprintf(stderr, "the fit did not converge\n");
		return 1;
	}

	return (units[0] > 0 && allocations == 0) ? 0 : 1;
}
