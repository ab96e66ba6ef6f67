/*
 * GNSS protocol parsing costs:
 * - u-blox: a recorded stream of 100 epochs of the ZED-F9P model set up as the driver sets it up
 *   (NAV-PVT, NAV-HPPOSLLH, NAV-DOP, NAV-STATUS, MON-RF, every 10th NAV-SAT of 16 satellites),
 *   parsed by a configured driver through receive(), per byte; and 1 MiB of noise between frames
 *   (random bytes, no frame start), per byte;
 * - NMEA: 100 epochs of the NMEA model (GGA, GSA, GST, RMC, four GSV), per byte;
 * - the RTCM 3 splitter: frames of 19, 300, 580 and 1023 payload bytes, per byte.
 *
 * Run plainly for times (Google Benchmark). `gps_bench --count <workload>` runs one workload once
 * inside count_workload() and prints its units for Tools/bench/callgrind_budget.py (budgets in
 * bench/CMakeLists.txt). Workloads: ubx_epochs, ubx_noise, nmea, rtcm3.
 */

#include <drivers/gps/devices/gnss_test_link.h>
#include <drivers/gps/devices/nmea.h>
#include <drivers/gps/devices/rtcm.h>
#include <drivers/gps/devices/ubx.h>
#include <sim/chips/nmea_receiver_model.hpp>
#include <sim/chips/ublox_model.hpp>
#include <sim/world.hpp>
#include <vyr/clock.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// The port of the measured runs: hands out a recorded stream in reads of 150 bytes; its clock
// moves only when the stream is used up, so receive() ends then.
struct Replay {
	const Bytes *stream{nullptr};
	size_t pos{0};
	gnss_test::Link *link{nullptr};   // while a driver is being set up
};

uint64_t g_replay_now_us = 0;

int replay_callback(GPSCallbackType type, void *data1, int data2, void *user)
{
	Replay &r = *static_cast<Replay *>(user);

	if (r.link != nullptr) {
		return gnss_test::Link::callback(type, data1, data2, r.link);
	}

	if (type != GPSCallbackType::readDeviceData) {
		return type == GPSCallbackType::writeDeviceData ? data2 : 0;
	}

	const size_t left = r.stream->size() - r.pos;
	const size_t n = left < static_cast<size_t>(data2) ? left : static_cast<size_t>(data2);

	if (n == 0) {
		g_replay_now_us += 100000;
		return 0;
	}

	memcpy(data1, r.stream->data() + r.pos, n);
	r.pos += n;
	return static_cast<int>(n);
}

void install_replay_platform()
{
	GPSPlatform p{};
	p.now_us = [] { return g_replay_now_us; };
	p.sleep_us = [](uint32_t us) { g_replay_now_us += us; };
	p.log = [](int, const char *) {};
	gps_platform_install(p);
}

// A u-blox driver set up by the ZED-F9P model, and 100 epochs of the model as set up.
struct UbxSetup {
	vyr::sim::UbloxModel model;
	gnss_test::Link link{&model};
	Replay replay;
	sensor_gps_s gps{};
	satellite_info_s sat{};
	std::unique_ptr<GPSDriverUBX> driver;
	Bytes epochs;

	UbxSetup()
	{
		gnss_test::install_test_platform();
		vyr::sim::world().set_noise(false);
		replay.link = &link;
		driver.reset(new GPSDriverUBX(GPSHelper::Interface::UART, replay_callback, &replay, &gps, &sat));
		unsigned baud = 0;
		const GPSHelper::GPSConfig config{GPSHelper::OutputMode::GPS, GPSHelper::RECEIVER_DEFAULTS,
						  GPSHelper::ALL_DISABLED, false};

		if (driver->configure(baud, config) != 0) {
			fprintf(stderr, "the driver did not set the model up\n");
			return;
		}

		// What the model sends now, one epoch after the other.
		vyr::BusModelLock lock;
		uint8_t buf[4096];

		while (model.transmit(buf, sizeof(buf), vyr_clock_us()) > 0) {}

		for (int i = 0; i < 100; i++) {
			vyr_test_clock_advance(200000);
			size_t n;

			while ((n = model.transmit(buf, sizeof(buf), vyr_clock_us())) > 0) {
				epochs.insert(epochs.end(), buf, buf + n);
			}
		}

		replay.link = nullptr;
		install_replay_platform();
	}
};

UbxSetup &ubx_setup()
{
	static UbxSetup setup;
	return setup;
}

const Bytes &ubx_noise()
{
	static const Bytes noise = [] {
		std::mt19937 rng(7);
		Bytes b(1 << 20);

		for (uint8_t &v : b) {
			do {
				v = static_cast<uint8_t>(rng());
			} while (v == 0xB5);
		}

		return b;
	}();
	return noise;
}

const Bytes &nmea_stream()
{
	static const Bytes stream = [] {
		vyr::sim::NmeaReceiverModel model(9600);
		Bytes b;
		uint8_t buf[4096];
		vyr::BusModelLock lock;
		uint64_t now = 1000000;
		model.transmit(buf, sizeof(buf), now);

		for (int i = 0; i < 100; i++) {
			now += 200000;
			size_t n;

			while ((n = model.transmit(buf, sizeof(buf), now)) > 0) {
				b.insert(b.end(), buf, buf + n);
			}
		}

		return b;
	}();
	return stream;
}

Bytes rtcm_frame(uint16_t message, uint16_t length)
{
	Bytes f(length + 6u, 0);
	f[0] = 0xD3;
	f[1] = static_cast<uint8_t>(length >> 8);
	f[2] = static_cast<uint8_t>(length & 0xFF);
	f[3] = static_cast<uint8_t>(message >> 4);
	f[4] = static_cast<uint8_t>((message & 0x0F) << 4);

	for (uint16_t i = 2; i < length; i++) {
		f[3 + i] = static_cast<uint8_t>(i * 13);
	}

	const uint32_t crc = crc24(f.data(), length + 3u);
	f[length + 3u] = static_cast<uint8_t>(crc >> 16);
	f[length + 4u] = static_cast<uint8_t>(crc >> 8);
	f[length + 5u] = static_cast<uint8_t>(crc);
	return f;
}

const Bytes &rtcm_stream()
{
	static const Bytes stream = [] {
		Bytes b;

		for (int i = 0; i < 100; i++) {
			for (const Bytes &f : {rtcm_frame(1005, 19), rtcm_frame(1077, 580), rtcm_frame(1087, 300), rtcm_frame(1230, 1023)}) {
				b.insert(b.end(), f.begin(), f.end());
			}
		}

		return b;
	}();
	return stream;
}

// Parses a stream with a configured u-blox driver; the solutions completed.
size_t parse_ubx(const Bytes &stream)
{
	UbxSetup &s = ubx_setup();
	s.replay.stream = &stream;
	s.replay.pos = 0;
	size_t solutions = 0;

	while (s.replay.pos < stream.size()) {
		if (s.driver->receive(500) > 0) {
			solutions++;
		}
	}

	return solutions;
}

size_t parse_nmea(const Bytes &stream)
{
	static sensor_gps_s gps{};
	static satellite_info_s sat{};
	Replay replay;
	replay.stream = &stream;
	GPSDriverNMEA driver(replay_callback, &replay, &gps, &sat);
	size_t solutions = 0;

	while (replay.pos < stream.size()) {
		if (driver.receive(500) > 0) {
			solutions++;
		}
	}

	return solutions;
}

size_t split_rtcm(const Bytes &stream)
{
	static RTCMParsing parser;
	size_t frames = 0;

	for (uint8_t b : stream) {
		if (parser.addByte(b)) {
			frames++;
			parser.reset();
		}
	}

	return frames;
}

void BM_ubx_epochs(benchmark::State &state)
{
	const Bytes &stream = ubx_setup().epochs;

	for (auto _ : state) {
		benchmark::DoNotOptimize(parse_ubx(stream));
	}

	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ubx_epochs);

void BM_ubx_noise(benchmark::State &state)
{
	ubx_setup();

	for (auto _ : state) {
		benchmark::DoNotOptimize(parse_ubx(ubx_noise()));
	}

	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ubx_noise().size()));
}
BENCHMARK(BM_ubx_noise);

void BM_nmea(benchmark::State &state)
{
	for (auto _ : state) {
		benchmark::DoNotOptimize(parse_nmea(nmea_stream()));
	}

	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nmea_stream().size()));
}
BENCHMARK(BM_nmea);

void BM_rtcm3(benchmark::State &state)
{
	for (auto _ : state) {
		benchmark::DoNotOptimize(split_rtcm(rtcm_stream()));
	}

	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rtcm_stream().size()));
}
BENCHMARK(BM_rtcm3);

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	const std::string w = workload;

	if (w == "ubx_epochs") {
		const Bytes &stream = ubx_setup().epochs;
		units[1] = parse_ubx(stream);
		units[0] = stream.size();

	} else if (w == "ubx_noise") {
		units[1] = parse_ubx(ubx_noise());
		units[0] = ubx_noise().size();

	} else if (w == "nmea") {
		units[1] = parse_nmea(nmea_stream());
		units[0] = nmea_stream().size();

	} else if (w == "rtcm3") {
		units[1] = split_rtcm(rtcm_stream());
		units[0] = rtcm_stream().size();
	}
}

int main(int argc, char **argv)
{
	vyr_test_clock_enable(1000000);

	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		const std::string w = argv[2];
		size_t units[2] = {0, 0};

		// Streams and set-up are made outside the counted function.
		if (w == "ubx_epochs" || w == "ubx_noise") {
			ubx_setup();
			ubx_noise();

		} else if (w == "nmea") {
			nmea_stream();

		} else if (w == "rtcm3") {
			rtcm_stream();
		}

		vyr_bench::start_counting();
		count_workload(argv[2], units);
		printf("units: byte=%zu message=%zu\n", units[0], units[1]);
		// Every workload but the noise completes messages.
		return units[0] > 0 && (units[1] > 0 || w == "ubx_noise") ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
