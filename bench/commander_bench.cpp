/*
 * Cost of one commander cycle in which the health and arming checks do not run (they run every
 * 100 ms, the loop every 10 ms): a disarmed multicopter standing healthy in Position mode, its
 * inputs published before each cycle, outside the count.
 *
 * `commander_bench --count cycle` runs 1000 such cycles, each inside count_workload(), checks
 * that none of them allocated or ran the checks, and prints its units, so that
 * Tools/bench/callgrind_budget.py counts their instructions and holds them to the budget in
 * bench/CMakeLists.txt. The cycles with a check pass run between them, uncounted.
 */
#include "support/bench_main.h"
#include "support/count_start.h"
#include "support/counting_allocator.h"
#include "support/platform.h"

#include <modules/commander/Commander.hpp>
#include <modules/commander/healthy_vehicle_fixture.h>
#include <vyr/clock.h>

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

constexpr size_t kCycles = 1000;
constexpr hrt_abstime kCycle = 10'000;

class Fixture
{
public:
	Fixture()
	{
		vehicle.sticks.throttle = -1.f;
		vehicle.publish();
		vehicle.publishLandDetected(true);
		commander = new Commander();
		commander->start_up();

		for (int i = 0; i < 300; i++) { // the checks see 3 s of good data
			step();
			commander->cycle();
		}
	}

	~Fixture()
	{
		commander->shut_down();
		delete commander;
	}

	void step()
	{
		vyr_test_clock_advance(kCycle);
		vehicle.publish();
	}

	/* Moves on to the next cycle in which the checks are not due, running the one that is. */
	void next_cycle_without_checks()
	{
		step();

		while (hrt_absolute_time() >= commander->lastHealthAndArmingCheck() + 100'000) {
			commander->cycle();
			step();
		}
	}

	commander_test::Vehicle vehicle;
	Commander *commander{nullptr};
};

void BM_commander_cycle(benchmark::State &state)
{
	Fixture fixture;

	for (auto _ : state) {
		state.PauseTiming();
		fixture.next_cycle_without_checks();
		state.ResumeTiming();
		fixture.commander->cycle();
	}
}
BENCHMARK(BM_commander_cycle);

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noipa)) void count_workload(Commander *commander)
{
	commander->cycle();
	benchmark::ClobberMemory(); // not a tail call: the cycle runs inside this function
}

int main(int argc, char **argv)
{
	vyr_bench::start_platform(false);

	if (const char *workload = vyr_bench::count_argument(argc, argv)) {
		if (strcmp(workload, "cycle") != 0) {
			fprintf(stderr, "unknown workload %s\n", workload);
			return 1;
		}

		Fixture fixture;

		if (!fixture.commander->vehicleStatus().pre_flight_checks_pass) {
			fprintf(stderr, "the fixture's vehicle does not pass its checks\n");
			return 1;
		}

		uint64_t allocations = 0;

		vyr_bench::start_counting();

		for (size_t i = 0; i < kCycles; i++) {
			fixture.next_cycle_without_checks();
			const hrt_abstime last_check = fixture.commander->lastHealthAndArmingCheck();
			vyr_bench::counting_allocator_start();
			count_workload(fixture.commander);
			allocations += vyr_bench::counting_allocator_stop();

			if (fixture.commander->lastHealthAndArmingCheck() != last_check) {
				fprintf(stderr, "cycle %zu ran the checks\n", i);
				return 1;
			}
		}

		if (allocations != 0) {
			fprintf(stderr, "the cycles allocated %llu times\n", static_cast<unsigned long long>(allocations));
			return 1;
		}

		printf("units: cycle=%zu\n", kCycles);
		return 0;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
