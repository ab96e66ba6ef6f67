/*
 * MAVLink link loop cost (benchmark MAV-2): the streams' part of one pass of a link's loop (the
 * rate multiplier, then every stream of the list) for a link in ONBOARD mode with its default
 * streams, no new record on any topic.
 *
 * The link has no port and no channel of its own (it is not started), so what it sends is framed
 * and dropped by the transmit hooks, and the streams that first ask the port for room find none:
 * the passes measure the scheduling of every stream, the topic checks that find nothing new, and
 * the few constant streams that go out when due. The passes run 1.5 ms apart (a USB link's loop)
 * for 3 s of link time.
 *
 * Run plainly for times (Google Benchmark); `mavlink_link_bench --count pass` runs the passes once
 * inside count_workload() and prints "units: pass=N" for Tools/bench/callgrind_budget.py.
 */

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/mavlink/mavlink_command_sender.h>
#include <modules/mavlink/mavlink_main.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include "support/bench_main.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

constexpr hrt_abstime kLoopPeriodUs = 1500;
constexpr int kPasses = 2000;

void platform_start()
{
	static bool started = false;

	if (!started) {
		vyr_tim2_reset();
		vyr_test_clock_enable(1000000);
		hrt_init();
		vedo_start();
		param_init();
		MavlinkCommandSender::initialize(); // as the first `mavlink start` does
		started = true;
	}
}

struct OnboardLink {
	OnboardLink()
	{
		link.set_data_rate(100000);
		link.set_mode(MAVLINK_MODE_ONBOARD);
		link.configure_initial_streams();
		t = hrt_absolute_time();
	}

	void passes(int n)
	{
		for (int i = 0; i < n; i++) {
			t += kLoopPeriodUs;
			link.update_streams(t);
		}
	}

	Mavlink link;
	hrt_abstime t{0};
};

void BM_link_pass_onboard(benchmark::State &state)
{
	platform_start();
	OnboardLink l;

	for (auto _ : state) {
		l.passes(1);
	}

	state.counters["streams"] = static_cast<double>(l.link.streams().size());
}
BENCHMARK(BM_link_pass_onboard);

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(OnboardLink *l, size_t *units)
{
	l->passes(kPasses);
	units[0] = kPasses;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0 && strcmp(argv[2], "pass") == 0) {
		platform_start();
		OnboardLink l; // built outside the counted function
		l.passes(1);   // the first pass sends what is due right away
		size_t units[1] = {0};
		count_workload(&l, units);
		printf("streams: %zu\n", l.link.streams().size());
		printf("units: pass=%zu\n", units[0]);
		return units[0] > 0 ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
