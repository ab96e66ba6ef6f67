/*
 * Costs of the platform's hottest calls on the host: reading the high-resolution time (every
 * sensor sample and publication does) and a critical section (every queue operation does).
 *
 * Run plainly for their times (Google Benchmark). `platform_bench --count <workload>` runs one
 * workload inside count_workload() and prints its units, so that Tools/bench/callgrind_budget.py
 * can count its instructions with callgrind and hold them to the budgets in bench/CMakeLists.txt:
 * clock_read (hrt_absolute_time() on the test clock, as the other benchmarks and the unit tests
 * run it), clock_read_host (on the host's clock) and critical_section (an enter and a leave).
 */
#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/irq.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

constexpr int kCountedCalls = 100000;

void BM_hrt_absolute_time(benchmark::State &state)
{
	for (auto _ : state) {
		benchmark::DoNotOptimize(hrt_absolute_time());
	}
}
BENCHMARK(BM_hrt_absolute_time);

void BM_critical_section_enter_leave(benchmark::State &state)
{
	for (auto _ : state) {
		const irqstate_t flags = vyr_enter_critical_section();
		benchmark::ClobberMemory();
		vyr_leave_critical_section(flags);
	}
}
BENCHMARK(BM_critical_section_enter_leave);

// The one function callgrind counts (--toggle-collect); returns the units done.
extern "C" __attribute__((noinline)) int count_workload(const char *workload)
{
	if (strcmp(workload, "critical_section") == 0) {
		for (int i = 0; i < kCountedCalls; i++) {
			const irqstate_t flags = vyr_enter_critical_section();
			benchmark::ClobberMemory();
			vyr_leave_critical_section(flags);
		}

		return kCountedCalls;
	}

	uint64_t sum = 0;

	for (int i = 0; i < kCountedCalls; i++) {
		sum += hrt_absolute_time();
	}

	benchmark::DoNotOptimize(sum);
	return kCountedCalls;
}

} // namespace

int main(int argc, char **argv)
{
	const char *workload = vyr_bench::count_argument(argc, argv);

	if (workload != nullptr) {
		const bool read = strcmp(workload, "clock_read") == 0 || strcmp(workload, "clock_read_host") == 0;

		if (!read && strcmp(workload, "critical_section") != 0) {
			fprintf(stderr, "unknown workload %s\n", workload);
			return 1;
		}

		if (strcmp(workload, "clock_read") == 0) {
			vyr_test_clock_enable(1000);
		}

		hrt_init();
		vyr_bench::start_counting();
		const int calls = count_workload(workload);
		printf("units: %s=%d\n", read ? "read" : "section", calls);
		return 0;
	}

	hrt_init();
	return vyr_bench::run_benchmarks(argc, argv);
}
