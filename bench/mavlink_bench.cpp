/*
 * MAVLink message library costs (benchmark MAV-1):
 * - parsing a fixed 1 MiB corpus of HEARTBEAT, HIL_SENSOR, COMMAND_LONG and PARAM_VALUE frames,
 *   a fifth of them MAVLink 1, with noise bytes (a tenth of the corpus) between frames, byte by
 *   byte through a channel as the link's receive thread does: per byte and per message;
 * - packing, framing and checksumming one ATTITUDE (28-byte payload), HIL_ACTUATOR_CONTROLS
 *   (81 bytes) and STATUSTEXT (54 bytes) through the send path.
 *
 * Run plainly for times (Google Benchmark). `mavlink_bench --count <workload>` runs one workload
 * once inside the function count_workload() and prints its units, so that
 * Tools/bench/callgrind_budget.py can count its instructions with callgrind and hold them to the
 * budgets in bench/CMakeLists.txt. Workloads: parse, attitude, hil_actuator_controls, statustext.
 */

#include <lib/mavlink/mavlink.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace
{

// The transmit hooks: while building the corpus they keep the frames, otherwise they only count,
// as a link whose port takes everything would.
std::vector<uint8_t> *capture = nullptr;
size_t bytes_sent = 0;

} // namespace

void mavlink_start_uart_send(mavlink_channel_t chan, int length) {}

void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *buf, int length)
{
	if (capture != nullptr) {
		capture->insert(capture->end(), buf, buf + length);
	}

	bytes_sent += static_cast<size_t>(length);
}

int mavlink_end_uart_send(mavlink_channel_t chan, int length) { return 0; }

namespace
{

constexpr size_t kCorpusSize = 1u << 20;
constexpr mavlink_channel_t kSendChannel = MAVLINK_COMM_0;
constexpr uint8_t kParseChannel = MAVLINK_COMM_1;

std::vector<uint8_t> build_corpus()
{
	std::mt19937 random(20240601);
	std::uniform_real_distribution<float> value(-100.f, 100.f);
	std::vector<uint8_t> corpus;
	corpus.reserve(kCorpusSize + MAVLINK_MAX_PACKET_LEN);
	size_t noise = 0;
	capture = &corpus;

	while (corpus.size() < kCorpusSize) {
		// A tenth of all bytes are noise, in runs of 1 to 16 bytes between frames.
		if (noise * 10 < corpus.size()) {
			const size_t run = 1 + random() % 16;

			for (size_t i = 0; i < run; i++) {
				corpus.push_back(static_cast<uint8_t>(random()));
			}

			noise += run;
			continue;
		}

		mavlink_set_channel_mavlink1_output(kSendChannel, random() % 5 == 0);

		switch (random() % 4) {
		case 0: {
				mavlink_heartbeat_t m{};
				m.type = MAV_TYPE_GCS;
				m.custom_mode = random();
				m.system_status = MAV_STATE_ACTIVE;
				mavlink_msg_heartbeat_send_struct(kSendChannel, &m);
				break;
			}

		case 1: {
				mavlink_hil_sensor_t m{};
				m.time_usec = random();
				m.xacc = value(random);
				m.yacc = value(random);
				m.zacc = value(random);
				m.xgyro = value(random);
				m.ygyro = value(random);
				m.zgyro = value(random);
				m.xmag = value(random);
				m.abs_pressure = 1013.f;
				m.temperature = 20.f;
				m.fields_updated = 0x1FFF;
				m.id = 0;
				mavlink_msg_hil_sensor_send_struct(kSendChannel, &m);
				break;
			}

		case 2: {
				mavlink_command_long_t m{};
				m.command = MAV_CMD_REQUEST_MESSAGE;
				m.param1 = 33.f;
				m.target_system = 1;
				m.target_component = 1;
				mavlink_msg_command_long_send_struct(kSendChannel, &m);
				break;
			}

		default: {
				mavlink_param_value_t m{};
				snprintf(m.param_id, sizeof(m.param_id), "MC_ROLL_P%u", static_cast<unsigned>(random() % 100));
				m.param_value = value(random);
				m.param_type = 9;
				m.param_count = 900;
				m.param_index = static_cast<uint16_t>(random() % 900);
				mavlink_msg_param_value_send_struct(kSendChannel, &m);
				break;
			}
		}
	}

	capture = nullptr;
	mavlink_reset_channel(kSendChannel);
	return corpus;
}

const std::vector<uint8_t> &corpus()
{
	static const std::vector<uint8_t> c = build_corpus();
	return c;
}

// Parses the corpus as the receive thread would; returns the messages it gave.
size_t parse_corpus(const std::vector<uint8_t> &bytes)
{
	mavlink_reset_channel(kParseChannel);
	mavlink_message_t msg;
	mavlink_status_t status;
	size_t messages = 0;

	for (const uint8_t c : bytes) {
		if (mavlink_parse_char(kParseChannel, c, &msg, &status)) {
			messages++;

			while (mavlink_parse_pending(kParseChannel, &msg, &status)) {
				messages++;
			}
		}
	}

	benchmark::DoNotOptimize(msg);
	return messages;
}

mavlink_attitude_t attitude_sample()
{
	mavlink_attitude_t m{};
	m.time_boot_ms = 123456;
	m.roll = 0.1f;
	m.pitch = -0.2f;
	m.yaw = 1.5f;
	m.rollspeed = 0.01f;
	m.pitchspeed = 0.02f;
	m.yawspeed = -0.03f;
	return m;
}

mavlink_hil_actuator_controls_t hil_actuator_controls_sample()
{
	mavlink_hil_actuator_controls_t m{};
	m.time_usec = 1234567890;
	m.flags = 1;
	m.mode = 129;

	for (int i = 0; i < 16; i++) {
		m.controls[i] = (i < 8) ? 0.1f * static_cast<float>(i) - 0.4f : 0.f;
	}

	m.controls[15] = 1.f;  // the payload is not trimmed
	return m;
}

mavlink_statustext_t statustext_sample()
{
	mavlink_statustext_t m{};
	m.severity = 6;
	// A full text (no terminator on the wire) and a non-zero last byte: the whole 54-byte payload.
	static const char text[] = "Takeoff detected, climbing to 10 m above home pos.";
	static_assert(sizeof(text) == sizeof(m.text) + 1, "50 characters");
	memcpy(m.text, text, sizeof(m.text));
	m.id = 1;
	m.chunk_seq = 1;
	return m;
}

constexpr int kSends = 1000;

void BM_parse_corpus(benchmark::State &state)
{
	const std::vector<uint8_t> &bytes = corpus();
	size_t messages = 0;

	for (auto _ : state) {
		messages = parse_corpus(bytes);
	}

	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
	state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_parse_corpus)->Unit(benchmark::kMillisecond);

template<typename T, int (*Send)(mavlink_channel_t, const T *)>
void send_benchmark(benchmark::State &state, const T &message)
{
	for (auto _ : state) {
		Send(kSendChannel, &message);
	}

	state.SetItemsProcessed(state.iterations());
}

void BM_send_attitude(benchmark::State &state)
{
	send_benchmark<mavlink_attitude_t, mavlink_msg_attitude_send_struct>(state, attitude_sample());
}
BENCHMARK(BM_send_attitude);

void BM_send_hil_actuator_controls(benchmark::State &state)
{
	send_benchmark<mavlink_hil_actuator_controls_t, mavlink_msg_hil_actuator_controls_send_struct>(state,
			hil_actuator_controls_sample());
}
BENCHMARK(BM_send_hil_actuator_controls);

void BM_send_statustext(benchmark::State &state)
{
	send_benchmark<mavlink_statustext_t, mavlink_msg_statustext_send_struct>(state, statustext_sample());
}
BENCHMARK(BM_send_statustext);

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	const std::string w = workload;

	if (w == "parse") {
		units[0] = corpus().size();
		units[1] = parse_corpus(corpus());
		return;
	}

	if (w == "attitude") {
		const mavlink_attitude_t m = attitude_sample();

		for (int i = 0; i < kSends; i++) {
			mavlink_msg_attitude_send_struct(kSendChannel, &m);
		}

	} else if (w == "hil_actuator_controls") {
		const mavlink_hil_actuator_controls_t m = hil_actuator_controls_sample();

		for (int i = 0; i < kSends; i++) {
			mavlink_msg_hil_actuator_controls_send_struct(kSendChannel, &m);
		}

	} else if (w == "statustext") {
		const mavlink_statustext_t m = statustext_sample();

		for (int i = 0; i < kSends; i++) {
			mavlink_msg_statustext_send_struct(kSendChannel, &m);
		}
	}

	units[0] = kSends;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		const std::string w = argv[2];
		size_t units[2] = {0, 0};

		if (w == "parse") {
			corpus();  // built outside the counted function
		}

		vyr_bench::start_counting();
		count_workload(argv[2], units);

		if (w == "parse") {
			printf("units: byte=%zu message=%zu\n", units[0], units[1]);

		} else {
			printf("units: message=%zu\n", units[0]);
		}

		return units[0] > 0 ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
