/*
 * Benchmarks of the magnetometer compensations: one BMM150 sample (x, y, z with the hall
 * resistance) and one BMM350 sample (x, y, z and temperature), with a chip's calibration.
 *
 * Run plainly for times (Google Benchmark). `magnetometer_bench --count <workload>` runs one
 * workload inside count_workload() and prints the samples it compensated, so that
 * Tools/bench/callgrind_budget.py can hold its instructions per sample to a budget.
 */
#include <drivers/magnetometer/bmm150/bmm150_compensation.hpp>
#include <drivers/magnetometer/bmm350/bmm350_compensation.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

constexpr int kSamples = 10000;

// A chip's trim coefficients and calibration words (typical values).
constexpr Bosch_BMM150::trim_registers kTrim{3, -2, 26, 27, 24747, 763, -60, 12, 29, -3, 6615};

Bosch_BMM350::mag_compensate_vals bmm350_calibration()
{
	uint16_t words[32] {};
	words[13] = 0xFD05;
	words[14] = 0x1FDD;
	words[15] = 0x0414;
	words[16] = 0x04F4;
	words[17] = 0x06FD;
	words[18] = 0x140A;
	words[19] = 0xF1F8;
	words[20] = 0x0905;
	words[21] = 0xFA08;
	words[22] = 0xFB04;
	words[24] = 0x0400;
	return Bosch_BMM350::decode_otp(words);
}

// Raw values that change from sample to sample, so nothing is computed once for all.
int16_t raw_xy(int i) { return static_cast<int16_t>(-1200 + (i % 2400)); }
int16_t raw_z(int i) { return static_cast<int16_t>(-3000 + (i % 6000)); }
uint16_t rhall(int i) { return static_cast<uint16_t>(6500 + (i % 400)); }

void bmm150_sample(int i, float out[3])
{
	out[0] = Bosch_BMM150::compensate_x(kTrim, raw_xy(i), rhall(i));
	out[1] = Bosch_BMM150::compensate_y(kTrim, raw_xy(i + 7), rhall(i));
	out[2] = Bosch_BMM150::compensate_z(kTrim, raw_z(i), rhall(i));
}

void bmm350_sample(const Bosch_BMM350::mag_compensate_vals &c, int i, float out[4])
{
	const float raw[4] {0.1f * raw_xy(i), 0.1f * raw_xy(i + 7), 0.1f * raw_z(i), 20.f + 0.001f * (i % 1000)};
	Bosch_BMM350::compensate(c, raw, out);
}

void BM_bmm150_compensation(benchmark::State &state)
{
	int i = 0;

	for (auto _ : state) {
		float out[3];
		bmm150_sample(i++, out);
		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_bmm150_compensation);

void BM_bmm350_compensation(benchmark::State &state)
{
	const Bosch_BMM350::mag_compensate_vals c = bmm350_calibration();
	int i = 0;

	for (auto _ : state) {
		float out[4];
		bmm350_sample(c, i++, out);
		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_bmm350_compensation);

Bosch_BMM350::mag_compensate_vals g_bmm350;

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	const std::string w = workload;
	units[0] = kSamples;

	if (w == "bmm150_compensation") {
		for (int i = 0; i < kSamples; i++) {
			float out[3];
			bmm150_sample(i, out);
			benchmark::DoNotOptimize(out);
		}

	} else if (w == "bmm350_compensation") {
		for (int i = 0; i < kSamples; i++) {
			float out[4];
			bmm350_sample(g_bmm350, i, out);
			benchmark::DoNotOptimize(out);
		}

	} else {
		units[0] = 0;
	}
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		g_bmm350 = bmm350_calibration();
		size_t units[1] = {0};
		vyr_bench::start_counting();
		count_workload(argv[2], units);
		printf("units: sample=%zu\n", units[0]);
		return units[0] > 0 ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
