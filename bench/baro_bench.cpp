/*
 * Cost of the BMP388's integer compensation of one sample (temperature, then pressure with its
 * term), on raw counts spread over the chip's range.
 *
 * Run plainly for times (Google Benchmark). `baro_bench --count bmp388_compensation` compensates
 * the sample set once inside the function count_workload() and prints the samples, so that
 * Tools/bench/callgrind_budget.py can count the instructions per sample with callgrind and hold
 * them to the budget in bench/CMakeLists.txt.
 */
#include <drivers/barometer/bmp388/bmp388_registers.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <vector>

namespace
{

// A typical coefficient set as the chip stores it.
constexpr uint8_t kCoefficients[21] = {
	0x80, 0x6A, 0x24, 0x4B, 0xF9, 0x9A, 0xF7, 0x34, 0xF4, 0x23, 0x02, 0xA8, 0x61, 0x94, 0x75,
	0x03, 0xF6, 0x16, 0x3F, 0x14, 0xC4
};

// Raw pressure and temperature counts from -40 to 85 degC and 30 to 125 kPa.
std::vector<bmp3_uncomp_data> samples()
{
	std::vector<bmp3_uncomp_data> s;

	for (uint32_t t = 4750000; t <= 11750000; t += 350000) {
		for (uint32_t p = 3500000; p <= 10400000; p += 345000) {
			s.push_back(bmp3_uncomp_data{p, t});
		}
	}

	return s;
}

uint64_t compensate_all(const std::vector<bmp3_uncomp_data> &set, bmp3_reg_calib_data *calib)
{
	uint64_t sum = 0;

	for (const bmp3_uncomp_data &u : set) {
		bmp3_data comp{};
		bmp3_compensate_data(u, calib, &comp);
		sum += comp.pressure + static_cast<uint64_t>(comp.temperature);
	}

	return sum;
}

void BM_bmp388_compensation(benchmark::State &state)
{
	const std::vector<bmp3_uncomp_data> set = samples();
	bmp3_reg_calib_data calib{};
	bmp3_parse_calib_data(kCoefficients, &calib);

	for (auto _ : state) {
		benchmark::DoNotOptimize(compensate_all(set, &calib));
	}

	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
}

BENCHMARK(BM_bmp388_compensation);

} // namespace

extern "C" __attribute__((noinline)) void count_workload(const std::vector<bmp3_uncomp_data> *set,
		bmp3_reg_calib_data *calib, uint64_t *sum)
{
	*sum = compensate_all(*set, calib);
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0 && strcmp(argv[2], "bmp388_compensation") == 0) {
		const std::vector<bmp3_uncomp_data> set = samples();
		bmp3_reg_calib_data calib{};
		bmp3_parse_calib_data(kCoefficients, &calib);
		uint64_t sum = 0;
		vyr_bench::start_counting();
		count_workload(&set, &calib, &sum);
		printf("units: sample=%zu\n", sum != 0 ? set.size() : 0);
		return sum != 0 ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
