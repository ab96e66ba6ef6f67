/*
 * Costs of the parameter store's lookups on the host: param_get of a float (from the compiled
 * default, and from a user value one layer up) and param_find of a name (present, absent).
 * The binary search's cost grows with the log of the table size, which the figures depend on.
 */
#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/parameters/vyr_parameters.hpp>

#include "support/bench_main.h"

#include <benchmark/benchmark.h>

namespace
{

const param_t kFloat = vyr::param_handle(vyr::params::SYS_RGB_MAXBRT);

void BM_param_get_float_compiled_default(benchmark::State &state)
{
	param_reset_no_notification(kFloat);
	float value = 0.f;

	for (auto _ : state) {
		param_get(kFloat, &value);
		benchmark::DoNotOptimize(value);
	}
}
BENCHMARK(BM_param_get_float_compiled_default);

void BM_param_get_float_user_value(benchmark::State &state)
{
	const float user = 0.5f;
	param_set_no_notification(kFloat, &user);
	float value = 0.f;

	for (auto _ : state) {
		param_get(kFloat, &value);
		benchmark::DoNotOptimize(value);
	}

	param_reset_no_notification(kFloat);
}
BENCHMARK(BM_param_get_float_user_value);

void BM_param_find(benchmark::State &state, const char *name)
{
	for (auto _ : state) {
		benchmark::DoNotOptimize(param_find(name));
	}
}
BENCHMARK_CAPTURE(BM_param_find, present, "SYS_RGB_MAXBRT");
BENCHMARK_CAPTURE(BM_param_find, absent, "SYS_NOT_THERE");

} // namespace

int main(int argc, char **argv)
{
	hrt_init();
	param_init();

	return vyr_bench::run_benchmarks(argc, argv);
}
