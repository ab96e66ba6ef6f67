/*
 * DDS bridge costs: one vehicle_local_position sample (216 bytes) serialised into a best-effort
 * XRCE message and framed with its CRC-16 for the serial line (the line itself discards it), and
 * one pass of the client's connected loop with nothing to send or receive.
 *
 * Run plainly for times (Google Benchmark). `uxrce_dds_bench --count sample` runs 20000 samples
 * inside count_workload() and prints "units: sample=N"; `uxrce_dds_bench --count cycle` starts
 * the client on a serial port with the agent stand-in at its far end, lets it run idle for a few
 * seconds and prints "units: cycle=N" (callgrind collects inside the loop pass,
 * Tools/bench/callgrind_budget.py --collect).
 */

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/xrce_dds/test_support/xrce_test_agent.hpp>
#include <lib/xrce_dds/xrce_session.hpp>
#include <modules/uxrce_dds_client/uxrce_dds_client.hpp>
#include <uxrce_dds_types.hpp>
#include <vEDO/vEDO.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/serial.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>

extern "C" int uxrce_dds_client_main(int argc, char *argv[]);

namespace
{

constexpr int kSamples = 20000;

// A line that takes every frame and hears nothing.
class DiscardPort : public xrce::SerialPort
{
public:
	ssize_t read(uint8_t *, size_t) override { return 0; }
	ssize_t write(const uint8_t *, size_t size) override { return static_cast<ssize_t>(size); }
	bool wait(bool for_write, int) override { return for_write; }
};

class FixedClock : public xrce::Clock
{
public:
	int64_t now_ms() override { return 1000; }
	int64_t now_ns() override { return 1'000'000'000; }
};

struct Sender {
	Sender()
	{
		session.init(transport, 1);
		stream = session.create_output_best_effort_stream(buffer, sizeof(buffer));
		position.timestamp = 123456;
		position.x = 1.0f;
		position.vz = -0.5f;
		position.ref_lat = 47.39;
	}

	void send()
	{
		xrce::CdrBuffer out(nullptr, 0);

		if (session.prepare_output_stream(stream, xrce::make_object_id(290, xrce::OBJK_DATAWRITER),
						  ucdr_topic_size_vehicle_local_position(), out) != 0) {
			ucdr_serialize_vehicle_local_position(&position, out, 1'700'000'000'000'000);
			session.flush_output_streams();
		}
	}

	DiscardPort port;
	FixedClock clock;
	xrce::SerialTransport transport{port, clock};
	xrce::Session session{clock};
	uint8_t buffer[2048];
	uint8_t stream{0};
	vehicle_local_position_s position{};
};

void BM_local_position_sample(benchmark::State &state)
{
	Sender sender;

	for (auto _ : state) {
		sender.send();
	}
}
BENCHMARK(BM_local_position_sample);

int run_client_idle()
{
	vyr_tim2_reset();
	hrt_init();
	vedo_start();
	param_init();
	vyr_log_initialize();
	char folder[] = "/tmp/vyr_uxrce_bench_XXXXXX";

	if (mkdtemp(folder) == nullptr || vyr_fs_set_root(folder) != 0 || vyr_serial_port_create("/dev/ttyS1") != 0) {
		return -1;
	}

	int32_t off = 0;
	param_set(param_find("UXRCE_DDS_SYNCT"), &off);
	param_set(param_find("UXRCE_DDS_TX_TO"), &off);
	xrce_test::TestAgent agent;
	agent.clock_ns = [] { return static_cast<int64_t>(hrt_absolute_time()) * 1000; };
	xrce_test::PtyAgent pty{agent};
	char peer[PATH_MAX];

	if (vyr_serial_port_peer("/dev/ttyS1", peer, sizeof(peer)) != 0 || pty.open(peer) != 0) {
		return -1;
	}

	char a0[] = "uxrce_dds_client", a1[] = "start", a2[] = "-d", a3[] = "/dev/ttyS1";
	char *argv[] = {a0, a1, a2, a3, nullptr};
	// Every cycle of the client's task is counted, from its start on.
	vyr_bench::start_counting();

	if (uxrce_dds_client_main(4, argv) != 0) {
		return -1;
	}

	// Connected once the replier is there (under callgrind the set-up takes a while).
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);

	while (agent.entities_of_kind(xrce::OBJK_REPLIER).empty()) {
		if (std::chrono::steady_clock::now() > deadline) {
			return -1;
		}

		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}

	uxrce_dds::UxrceddsClient *client = uxrce_dds::UxrceddsClient::get_instance();
	const uint64_t before = client->cycles();
	std::this_thread::sleep_for(std::chrono::seconds(3));
	const uint64_t cycles = client->cycles() - before;
	char s0[] = "uxrce_dds_client", s1[] = "stop";
	char *stop[] = {s0, s1, nullptr};
	uxrce_dds_client_main(2, stop);
	pty.close();
	vyr_serial_port_remove("/dev/ttyS1");
	vyr_fs_set_root(nullptr);
	std::error_code ec;
	std::filesystem::remove_all(folder, ec);
	return static_cast<int>(cycles);
}

} // namespace

// The one function callgrind counts for the samples (--toggle-collect).
extern "C" __attribute__((noinline)) void count_workload(Sender *sender, size_t *units)
{
	for (int i = 0; i < kSamples; i++) {
		sender->send();
	}

	units[0] = kSamples;
}

int main(int argc, char **argv)
{
	const char *workload = vyr_bench::count_argument(argc, argv);

	if (workload != nullptr && strcmp(workload, "sample") == 0) {
		Sender sender;
		size_t units[1] = {0};
		vyr_bench::start_counting();
		count_workload(&sender, units);
		printf("units: sample=%zu\n", units[0]);
		return 0;
	}

	if (workload != nullptr && strcmp(workload, "cycle") == 0) {
		// The cycles are counted where they run, on the client's task (--collect).
		const int cycles = run_client_idle();
		printf("units: cycle=%d\n", cycles);
		return cycles > 0 ? 0 : 1;
	}

	if (workload != nullptr) {
		fprintf(stderr, "unknown workload %s\n", workload);
		return 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
