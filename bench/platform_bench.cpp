/*
 * Costs of the platform's hottest calls on the host: reading the high-resolution time (every
 * sensor sample and publication does) and a critical section (every queue operation does).
 */
#include <drivers/drv_hrt.h>
#include <vyr/irq.h>

#include "support/bench_main.h"

#include <benchmark/benchmark.h>

namespace
{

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

} // namespace

int main(int argc, char **argv)
{
	hrt_init();
	return vyr_bench::run_benchmarks(argc, argv);
}
