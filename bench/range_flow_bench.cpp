/*
 * Serial range-finder and flow parsing costs, per byte received: TFmini frames, LightWare text
 * lines, uLanding radar buffers of 18 bytes (the driver's read size) and ThoneFlow frames, each a
 * stream of 4096 frames with one broken frame in eight.
 *
 * Run plainly for times (Google Benchmark). `range_flow_bench --count <workload>` runs one
 * workload once inside count_workload() and prints its units for Tools/bench/callgrind_budget.py
 * (budgets in bench/CMakeLists.txt). Workloads: tfmini, lightware_text, ulanding, thoneflow.
 */

#include <drivers/distance_sensor/parsers/range_parsers.h>
#include <drivers/optical_flow/thoneflow/thoneflow_parser.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
// A multiple of 8, so the i % 8 == 7 test in the generators picks exactly 512 frames of a stream.
constexpr int kFrames = 4096;

Bytes tfmini_stream()
{
	Bytes s;

	for (int i = 0; i < kFrames; i++) {
		const uint16_t cm = static_cast<uint16_t>(100 + i % 1000);
		uint8_t f[9] = {0x59, 0x59, static_cast<uint8_t>(cm & 0xff), static_cast<uint8_t>(cm >> 8), 0x10, 0x02, 0, 5, 0};
		unsigned sum = 0;

		for (int k = 0; k < 8; k++) {
			sum += f[k];
		}

		// The checksum is the low byte of the sum of the first eight bytes. For i = 0, cm is 100
		// and the sum 301, which gives 45; every eighth frame gets one more and no longer matches.
		f[8] = static_cast<uint8_t>(sum + (i % 8 == 7 ? 1 : 0));
		s.insert(s.end(), f, f + 9);
	}

	return s;
}

Bytes lightware_stream()
{
	std::string s = "\n";

	for (int i = 0; i < kFrames; i++) {
		// Both numbers stay below 100, so the longest line is seven characters and the terminator.
		char line[32];
		snprintf(line, sizeof(line), i % 8 == 7 ? "%d.%d\r\n" : "%d.%02d\r\n", i % 100, (i * 7) % 100);
		s += line;
	}

	return Bytes(s.begin(), s.end());
}

Bytes ulanding_stream()
{
	Bytes s;

	for (int i = 0; i < kFrames; i++) {
		// With 4096 frames the modulo never wraps: the distances run from 31 to 4126, so the high
		// byte takes part too.
		const uint16_t cm = static_cast<uint16_t>(31 + i % 5000);
		const uint8_t lo = static_cast<uint8_t>(cm & 0xff);
		const uint8_t hi = static_cast<uint8_t>(cm >> 8);
		// The checksum leaves out the leading 0xFE. For i = 300, cm is 331 (lo 75, hi 1) and the
		// sum 2 + 75 + 1 = 78.
		const uint8_t f[6] = {0xFE, 0x02, lo, hi, 0x00, static_cast<uint8_t>(0x02 + lo + hi + (i % 8 == 7 ? 1 : 0))};
		s.insert(s.end(), f, f + 6);
	}

	return s;
}

Bytes thoneflow_stream()
{
	Bytes s;

	for (int i = 0; i < kFrames; i++) {
		const int16_t x = static_cast<int16_t>(i % 200 - 100);
		const int16_t y = static_cast<int16_t>(50 - i % 100);
		// Both motions go low byte first in two's complement: x = -100 becomes 0x9C, 0xFF. The
		// checksum slot stays 0 until the bytes it covers are in place.
		uint8_t f[9] = {0xFE, 0x04, static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>((x >> 8) & 0xff),
				static_cast<uint8_t>(y & 0xff), static_cast<uint8_t>((y >> 8) & 0xff), 0, 100, 0xAA
			       };
		// Only the four motion bytes are summed. For i = 0 they are 156 + 255 + 50 + 0 = 461,
		// stored as 205.
		f[6] = static_cast<uint8_t>(f[2] + f[3] + f[4] + f[5] + (i % 8 == 7 ? 1 : 0));
		s.insert(s.end(), f, f + 9);
	}

	return s;
}

// Each returns the frames it completed.
__attribute__((noinline)) size_t parse_tfmini(const Bytes &s)
{
	// The buffer, index and state outlive each call, because a frame is spread over nine calls of
	// one byte each.
	uint8_t buf[10];
	unsigned index = 0;
	TFMINI_PARSE_STATE state = STATE0_UNSYNC;
	size_t frames = 0;

	for (uint8_t b : s) {
		float d = -1.f;
		frames += tfmini_parse(b, buf, &index, &state, &d) == 0;
	}

	return frames;
}

__attribute__((noinline)) size_t parse_lightware(const Bytes &s)
{
	char buf[10];
	unsigned index = 0;
	LW_PARSE_STATE state = LW_PARSE_STATE0_UNSYNC;
	size_t frames = 0;

	for (uint8_t b : s) {
		float d = -1.f;
		frames += lightware_parser(static_cast<char>(b), buf, &index, &state, &d) == 0;
	}

	return frames;
}

__attribute__((noinline)) size_t parse_ulanding(const Bytes &s)
{
	size_t frames = 0;

	// Steps by buffer, not by frame: 18 bytes hold three 6-byte frames, so each buffer starts on a
	// frame boundary. The 24576 bytes make 1365 full buffers and a last one of 6 bytes, and the
	// count can't exceed 1366.
	for (size_t at = 0; at < s.size(); at += 18) {
		float d = -1.f;
		const size_t n = s.size() - at < 18 ? s.size() - at : 18;
		frames += ulanding_parse(s.data() + at, n, &d) == 0;
	}

	return frames;
}

__attribute__((noinline)) size_t parse_thoneflow(const Bytes &s)
{
	uint8_t buf[5];
	unsigned index = 0;
	THONEFLOW_PARSE_STATE state = THONEFLOW_PARSE_STATE0_UNSYNC;
	sensor_optical_flow_s report{};
	size_t frames = 0;

	for (uint8_t b : s) {
		// The parser's result is added as it is, whereas the other three parsers signal a
		// completed reading with 0.
		frames += thoneflow_parse(b, buf, &index, &state, &report);
	}

	return frames;
}

// The first call builds all four streams, whichever is asked for; later calls only pick one.
// Callers that measure must therefore call it once beforehand.
const Bytes &stream_of(const std::string &w)
{
	static const Bytes tfmini = tfmini_stream();
	static const Bytes lightware = lightware_stream();
	static const Bytes ulanding = ulanding_stream();
	static const Bytes thoneflow = thoneflow_stream();
	return w == "tfmini" ? tfmini : w == "lightware_text" ? lightware : w == "ulanding" ? ulanding : thoneflow;
}

// Must map names as stream_of() does, including thoneflow for any other name, or a stream would
// reach the wrong parser.
size_t parse(const std::string &w, const Bytes &s)
{
	return w == "tfmini" ? parse_tfmini(s) : w == "lightware_text" ? parse_lightware(s) : w == "ulanding" ?
	       parse_ulanding(s) : parse_thoneflow(s);
}

void BM_Parse(benchmark::State &state, const char *workload)
{
	const Bytes &s = stream_of(workload);

	for (auto _ : state) {
		benchmark::DoNotOptimize(parse(workload, s));
	}

	// Bytes per pass times passes, from which the library reports a throughput.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.size()));
}

BENCHMARK_CAPTURE(BM_Parse, tfmini, "tfmini");
BENCHMARK_CAPTURE(BM_Parse, lightware_text, "lightware_text");
BENCHMARK_CAPTURE(BM_Parse, ulanding, "ulanding");
BENCHMARK_CAPTURE(BM_Parse, thoneflow, "thoneflow");

} // namespace

// C linkage and noinline keep a plain symbol that callgrind can find by name. It fills units[0]
// with bytes and units[1] with frames.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, size_t *units)
{
	const std::string w = workload;
	units[1] = parse(w, stream_of(w));
	units[0] = stream_of(w).size();
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		stream_of(argv[2]); // made outside the counted function
		size_t units[2] = {0, 0};
		vyr_bench::start_counting();
		count_workload(argv[2], units);
		printf("units: byte=%zu frame=%zu\n", units[0], units[1]);
		// A run in which the parser completed nothing fails, since its cost would not be that of
		// parsing frames.
		return units[0] > 0 && units[1] > 0 ? 0 : 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
