/*
 * Costs of the operator's input path, per cycle, on instances the program drives itself (off
 * their work queue):
 * - rc_update: one cycle on an 18-channel frame with the sticks, a flight-mode channel and
 *   switches mapped, a stick moving every frame (so the stick record is published every cycle);
 * - manual_control: one cycle on a new RC stick sample (selection, gestures, stick rates, the
 *   setpoint published).
 * The frame or sample is published before each cycle and not counted.
 *
 * `operator_input_bench --count rc_update|manual_control` runs 1000 cycles, each inside the
 * function count_workload(), and prints its units, so that Tools/bench/callgrind_budget.py counts
 * their instructions with callgrind and holds them to the budgets in bench/CMakeLists.txt.
 */
#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/manual_control/ManualControl.hpp>
#include <modules/rc_update/rc_update.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

constexpr size_t kCycles = 1000;

void set_int(const char *name, int32_t value)
{
	param_set(param_find(name), &value);
}

void map_channels()
{
	set_int("RC_MAP_ROLL", 1);
	set_int("RC_MAP_PITCH", 2);
	set_int("RC_MAP_THROTTLE", 3);
	set_int("RC_MAP_YAW", 4);
	set_int("RC_MAP_FLTMODE", 5);
	set_int("RC_MAP_KILL_SW", 6);
	set_int("RC_MAP_RETURN_SW", 7);
	set_int("RC_MAP_ARM_SW", 8);
	set_int("RC_MAP_AUX1", 9);
	set_int("RC_CHAN_CNT", 18);
}

// The receiver's frames, 18 channels, the roll stick moving by one step each frame.
class Receiver
{
public:
	void publish()
	{
		input_rc_s rc{};
		rc.timestamp = rc.timestamp_last_signal = hrt_absolute_time();
		rc.channel_count = 18;
		rc.input_source = input_rc_s::RC_INPUT_SOURCE_VYRFMU_SBUS;
		rc.rssi = 255;

		for (int i = 0; i < 18; i++) {
			rc.values[i] = 1500;
		}

		rc.values[0] = static_cast<uint16_t>(1400 + (_step++ % 200));
		rc.values[2] = 1000;
		_pub.publish(rc);
	}

private:
	unsigned _step{0};
	vEDO::Publication<input_rc_s> _pub{ORB_ID(input_rc)};
};

// A mapper past its signal-lost time, with the regular data begun.
rc_update::RCUpdate *ready_mapper(Receiver &receiver)
{
	map_channels();
	rc_update::RCUpdate *rc = new rc_update::RCUpdate();
	rc->Deinit();
	const hrt_abstime start = hrt_absolute_time();

	while (hrt_absolute_time() < start + 150000) {
		receiver.publish();
		rc->Run();
		vyr_usleep(2000);
	}

	return rc;
}

// RC sticks, moving a little each sample.
class Sticks
{
public:
	void publish()
	{
		manual_control_setpoint_s s{};
		s.timestamp = s.timestamp_sample = hrt_absolute_time();
		s.valid = true;
		s.data_source = manual_control_setpoint_s::SOURCE_RC;
		s.roll = 0.001f * static_cast<float>(_step++ % 100);
		s.throttle = -1.f;
		_pub.publish(s);
	}

private:
	unsigned _step{0};
	vEDO::PublicationMulti<manual_control_setpoint_s> _pub{ORB_ID(manual_control_input)};
};

manual_control::ManualControl *ready_selection(Sticks &sticks)
{
	manual_control::ManualControl *mc = new manual_control::ManualControl();
	mc->Deinit();
	sticks.publish();
	mc->Run();
	return mc;
}

Receiver g_receiver;
Sticks g_sticks;

void BM_rc_update_cycle_18_channels(benchmark::State &state)
{
	rc_update::RCUpdate *rc = ready_mapper(g_receiver);

	for (auto _ : state) {
		state.PauseTiming();
		g_receiver.publish();
		state.ResumeTiming();
		rc->Run();
	}

	delete rc;
}
BENCHMARK(BM_rc_update_cycle_18_channels);

void BM_manual_control_cycle(benchmark::State &state)
{
	manual_control::ManualControl *mc = ready_selection(g_sticks);

	for (auto _ : state) {
		state.PauseTiming();
		g_sticks.publish();
		state.ResumeTiming();
		mc->Run();
	}

	delete mc;
}
BENCHMARK(BM_manual_control_cycle);

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noipa)) void count_workload(vyr::WorkItem *item, void (*cycle)(vyr::WorkItem *))
{
	cycle(item);
	benchmark::ClobberMemory(); // not a tail call: the cycle runs inside this function
}

int main(int argc, char **argv)
{
	hrt_init();
	vedo_start();
	param_init();
	vyr::WorkQueueManagerStart();

	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		if (strcmp(argv[2], "rc_update") == 0) {
			rc_update::RCUpdate *rc = ready_mapper(g_receiver);
			vEDO::Subscription sticks_sub{ORB_ID(manual_control_input)};
			manual_control_setpoint_s s;

			vyr_bench::start_counting();

			for (size_t i = 0; i < kCycles; i++) {
				g_receiver.publish();
				count_workload(rc, [](vyr::WorkItem * item) { static_cast<rc_update::RCUpdate *>(item)->Run(); });
			}

			size_t published = 0;

			while (sticks_sub.update(&s)) {
				published++;
			}

			if (published == 0) {
				fprintf(stderr, "the mapper published no sticks\n");
				return 1;
			}

			printf("units: cycle=%zu\n", kCycles);
			return 0;
		}

		if (strcmp(argv[2], "manual_control") == 0) {
			manual_control::ManualControl *mc = ready_selection(g_sticks);
			vEDO::Subscription setpoint_sub{ORB_ID(manual_control_setpoint)};
			manual_control_setpoint_s s{};

			vyr_bench::start_counting();

			for (size_t i = 0; i < kCycles; i++) {
				g_sticks.publish();
				count_workload(mc, [](vyr::WorkItem * item) { static_cast<manual_control::ManualControl *>(item)->Run(); });
			}

			if (!setpoint_sub.update(&s) || !s.valid) {
				fprintf(stderr, "the selection published no valid setpoint\n");
				return 1;
			}

			printf("units: cycle=%zu\n", kCycles);
			return 0;
		}

		fprintf(stderr, "unknown workload %s\n", argv[2]);
		return 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
