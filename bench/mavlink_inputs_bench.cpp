/*
 * MAVLink input handling cost: one HIL_SENSOR with every field (accelerometer, gyroscope,
 * magnetometer, barometer and differential pressure published, and the simulated battery) and one
 * MANUAL_CONTROL, each handed to a link's receiver as a parsed message: the dispatch, the handler
 * with its publications, the services' look at the message, forwarding and the receive counters.
 *
 * The link is not started (no port, no task); hardware in the loop is switched on directly. Time
 * is the test clock, standing still (moving it would count the clock model's work too).
 *
 * Run plainly for times (Google Benchmark); `mavlink_inputs_bench --count hil_sensor` (or
 * manual_control) handles the messages once inside count_workload() and prints
 * "units: message=N" for Tools/bench/callgrind_budget.py.
 */

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/mavlink/mavlink_command_sender.h>
#include <modules/mavlink/mavlink_main.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

namespace
{

constexpr int kMessages = 2000;

void platform_start()
{
	static bool started = false;

	if (!started) {
		vyr_tim2_reset();
		vyr_test_clock_enable(1000000);
		hrt_init();
		vedo_start();
		param_init();
		int32_t cells = 4;
		param_set(param_find("BAT1_N_CELLS"), &cells);
		MavlinkCommandSender::initialize(); // as the first `mavlink start` does
		started = true;
	}
}

mavlink_message_t hil_sensor_message()
{
	mavlink_hil_sensor_t s{};
	s.xacc = 0.1f;
	s.yacc = -0.2f;
	s.zacc = -9.8f;
	s.xgyro = 0.01f;
	s.ygyro = 0.02f;
	s.zgyro = 0.03f;
	s.xmag = 0.2f;
	s.ymag = 0.01f;
	s.zmag = 0.4f;
	s.abs_pressure = 1013.25f;
	s.diff_pressure = 0.3f;
	s.pressure_alt = 10.f;
	s.temperature = 21.f;
	s.fields_updated = 0x1FFF;
	mavlink_message_t msg{};
	mavlink_msg_hil_sensor_encode(255, 190, &msg, &s);
	return msg;
}

mavlink_message_t manual_control_message()
{
	mavlink_manual_control_t m{};
	m.target = 1;
	m.x = 120;
	m.y = -300;
	m.z = 650;
	m.r = 40;
	m.buttons = 1;
	m.enabled_extensions = 0x0C;
	m.aux1 = 500;
	m.aux2 = -500;
	mavlink_message_t msg{};
	mavlink_msg_manual_control_encode(255, 190, &msg, &m);
	return msg;
}

struct Receiving {
	explicit Receiving(const mavlink_message_t &message) : msg(message)
	{
		link.set_data_rate(100000);
		link.set_hil_enabled(true);
	}

	void messages(int n)
	{
		for (int i = 0; i < n; i++) {
			msg.seq++;
			link.receiver().process_message(msg);
		}
	}

	Mavlink link;
	mavlink_message_t msg;
};

void BM_hil_sensor(benchmark::State &state)
{
	platform_start();
	Receiving r(hil_sensor_message());

	for (auto _ : state) {
		r.messages(1);
	}
}
BENCHMARK(BM_hil_sensor);

void BM_manual_control(benchmark::State &state)
{
	platform_start();
	Receiving r(manual_control_message());

	for (auto _ : state) {
		r.messages(1);
	}
}
BENCHMARK(BM_manual_control);

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(Receiving *r, size_t *units)
{
	r->messages(kMessages);
	units[0] = kMessages;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		const bool hil = strcmp(argv[2], "hil_sensor") == 0;

		if (!hil && strcmp(argv[2], "manual_control") != 0) {
			fprintf(stderr, "unknown workload %s\n", argv[2]);
			return 1;
		}

		platform_start();
		Receiving r(hil ? hil_sensor_message() : manual_control_message());
		r.messages(1); // the first message creates the sensors and advertises the topics
		size_t units[1] = {0};
		vyr_bench::start_counting();
		count_workload(&r, units);
		printf("units: message=%zu\n", units[0]);
		return units[0] > 0 ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
