/*
 * Frames through the FDCAN1 driver on the host's models: tx = send, the frame on the model bus,
 * the transmit-complete interrupt handler, and a library test node taking it; rx = the test node
 * sending, the receive interrupt handler draining the controller's FIFO into the ring, and
 * receive(). The test clock moves the bus (one 8-byte extended frame takes 131 us at 1 Mbit/s),
 * so everything runs in the benchmark's thread.
 *
 * Run plainly for frames per second (Google Benchmark). `can_bench --count <workload>` runs
 * 2000 frames once inside count_workload() and prints its units, so that
 * Tools/bench/callgrind_budget.py can count its instructions per frame and hold them to the
 * budgets in bench/CMakeLists.txt. Workloads: tx, rx.
 */
#include <board_config.h>
#include <can/fdcan_model.hpp>
#include <drivers/uavcan/stm32h7/can.hpp>
#include <drivers/uavcan/stm32h7/clock.hpp>
#include <support/can_host_node.hpp>
#include <vyr/clock.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

using namespace uavcan_stm32h7;

constexpr uint64_t kFarDeadlineUs = 1ull << 50;
constexpr uint64_t kFrameStepUs = 200;

struct Setup {
	Setup()
	{
		static uint64_t start_us = 1000000;
		start_us += 1000000000;
		vyr_test_clock_enable(start_us);
		resetDriverForTests();
		const ClockTimer timer = BOARD_CAN_CLOCK_TIMER;

		if (clock::reinitForTests(timer) != 0 || can.init(1000000) != 0) {
			abort();
		}

		iface = static_cast<CanIface *>(can.driver.getIface(0));
		vyr_test_clock_advance(100);
	}

	~Setup()
	{
		resetDriverForTests();
		vyr_test_clock_disable();
	}

	CanInitHelper<21> can{7};
	vyr::can::HostClock node_clock;
	vyr::can::HostNodeDriver node{vyr::can::host_can_bus(), node_clock, 1000000};
	CanIface *iface{nullptr};
	uavcan::CanFrame frame{0x1234567 | uavcan::CanFrame::FlagEFF, reinterpret_cast<const uint8_t *>("01234567"), 8};
};

bool take(uavcan::CanIface &i)
{
	uavcan::CanFrame f;
	uavcan::MonotonicTime mono;
	uavcan::UtcTime utc;
	uavcan::CanIOFlags flags;
	return i.receive(f, mono, utc, flags) == 1;
}

bool txOnce(Setup &s)
{
	if (s.iface->send(s.frame, uavcan::MonotonicTime::fromUSec(kFarDeadlineUs), 0) != 1) {
		return false;
	}

	vyr_test_clock_advance(kFrameStepUs);
	return take(s.node);
}

bool rxOnce(Setup &s)
{
	if (s.node.send(s.frame, uavcan::MonotonicTime::fromUSec(kFarDeadlineUs), 0) != 1) {
		return false;
	}

	vyr_test_clock_advance(kFrameStepUs);
	return take(*s.iface);
}

void BM_FdcanTx(benchmark::State &state)
{
	Setup s;

	for (auto _ : state) {
		if (!txOnce(s)) {
			state.SkipWithError("frame lost");
			break;
		}
	}

	state.SetItemsProcessed(int64_t(state.iterations())); // frames per second
}
BENCHMARK(BM_FdcanTx);

void BM_FdcanRx(benchmark::State &state)
{
	Setup s;

	for (auto _ : state) {
		if (!rxOnce(s)) {
			state.SkipWithError("frame lost");
			break;
		}
	}

	state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FdcanRx);

constexpr unsigned kCountFrames = 2000;
Setup *counted = nullptr;

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included, the
// interrupt handlers too (the test clock runs them in this thread). Set up before, outside it.
extern "C" __attribute__((noinline)) unsigned count_workload(const char *workload)
{
	bool (*once)(Setup &) = strcmp(workload, "tx") == 0 ? txOnce : rxOnce;
	unsigned frames = 0;

	for (unsigned i = 0; i < kCountFrames; i++) {
		frames += once(*counted) ? 1 : 0;
	}

	return frames;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		if (strcmp(argv[2], "tx") != 0 && strcmp(argv[2], "rx") != 0) {
			fprintf(stderr, "unknown workload %s (tx, rx)\n", argv[2]);
			return 2;
		}

		Setup s;
		counted = &s;
		// One frame each way first: the counted frames find everything set up.
		txOnce(s);
		rxOnce(s);
		vyr_bench::start_counting();
		const unsigned frames = count_workload(argv[2]);

		if (frames != kCountFrames) {
			fprintf(stderr, "%u of %u frames arrived\n", frames, kCountFrames);
			return 1;
		}

		printf("units: frame=%u\n", frames);
		return 0;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
