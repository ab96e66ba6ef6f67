/*
 * Cost of one cycle of the commander's failsafe state machine (Failsafe::update) with all 8
 * action slots in use: an armed vehicle in Position mode that lost manual control and the ground
 * link, breached the geofence and its flight time limit, has a navigator failure, an unhealthy
 * and low battery and an imbalanced propeller, well past the Hold delay.
 *
 * `failsafe_bench --count update` runs 1000 cycles, each inside the function count_workload(),
 * checks that none of them allocated and that the expected action is selected, and prints its
 * units, so that Tools/bench/callgrind_budget.py counts their instructions and holds them to the
 * budget in bench/CMakeLists.txt.
 */
#include "support/bench_main.h"
#include "support/count_start.h"
#include "support/counting_allocator.h"
#include "support/platform.h"

#include <drivers/drv_hrt.h>
#include <lib/mode_util/mode_util.hpp>
#include <lib/parameters/param.h>
#include <modules/commander/failsafe/failsafe.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/vEDO.h>

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

using vs = vehicle_status_s;

constexpr size_t kCycles = 1000;
constexpr hrt_abstime kCycle = 10'000;

void set_int(const char *name, int32_t value) { param_set_no_notification(param_find(name), &value); }

class Fixture
{
public:
	Fixture()
	{
		set_int("NAV_DLL_ACT", 2);
		set_int("GF_ACTION", 2);
		set_int("COM_IMB_PROP_ACT", 0);
		failsafe.updateParams();

		mode_util::getModeRequirements(vs::VEHICLE_TYPE_ROTARY_WING, flags);
		state.vehicle_type = vs::VEHICLE_TYPE_ROTARY_WING;
		state.user_intended_mode = vs::NAVIGATION_STATE_POSCTL;
		state.armed = true;
		run(2'000'000); // past the spool-up window

		flags.manual_control_signal_lost = true;
		flags.gcs_connection_lost = true;
		flags.geofence_breached = true;
		flags.flight_time_limit_exceeded = true;
		flags.navigator_failure = true;
		flags.battery_unhealthy = true;
		flags.battery_warning = battery_status_s::WARNING_LOW;
		flags.fd_imbalanced_prop = true;
		run(10'000'000); // past the Hold delay
	}

	void cycle()
	{
		now += kCycle;
		state.user_intended_mode = failsafe.update(now, state, false, false, flags);
	}

	Failsafe failsafe{nullptr};
	FailsafeBase::State state{};
	failsafe_flags_s flags{};
	hrt_abstime now{1'000'000};

private:
	void run(hrt_abstime duration)
	{
		for (hrt_abstime t = 0; t < duration; t += kCycle) {
			cycle();
		}
	}
};

void BM_failsafe_update(benchmark::State &state)
{
	Fixture fixture;

	for (auto _ : state) {
		fixture.cycle();
	}
}
BENCHMARK(BM_failsafe_update);

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noipa)) void count_workload(Fixture *fixture)
{
	fixture->cycle();
	benchmark::ClobberMemory(); // not a tail call: the cycle runs inside this function
}

int main(int argc, char **argv)
{
	// The state machine takes its time as an argument; events and texts use the test clock.
	vyr_bench::start_platform(false);

	if (const char *workload = vyr_bench::count_argument(argc, argv)) {
		if (strcmp(workload, "update") != 0) {
			fprintf(stderr, "unknown workload %s\n", workload);
			return 1;
		}

		Fixture fixture;
		uint64_t allocations = 0;

		vyr_bench::start_counting();

		for (size_t i = 0; i < kCycles; i++) {
			vyr_bench::counting_allocator_start();
			count_workload(&fixture);
			allocations += vyr_bench::counting_allocator_stop();
		}

		if (allocations != 0) {
			fprintf(stderr, "the cycles allocated %llu times\n", static_cast<unsigned long long>(allocations));
			return 1;
		}

		// Eight actions at once, the most severe of them a return.
		if (fixture.failsafe.selectedAction() != FailsafeBase::Action::RTL) {
			fprintf(stderr, "the fixture selects action %d, not a return\n", int(fixture.failsafe.selectedAction()));
			return 1;
		}

		printf("units: update=%zu\n", kCycles);
		return 0;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
