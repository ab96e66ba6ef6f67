/*
 * Runs one GNSS parser fuzzing target in the ordinary (sanitized) build: its seeds, which must
 * reach decoding, then 100,000 generated inputs (mutated seeds and random bytes). A broken
 * contract stops the program (the target traps); the exit status is 0 otherwise. (ctest gives
 * each run 30 s.)
 *   gps_fuzz_replay <parser>
 */
#include "gps_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

#include <stdio.h>
#include <time.h>

namespace
{

constexpr int kGeneratedInputs = 100000;

using fuzz_support::Random;

std::vector<uint8_t> mutate_stream(std::vector<uint8_t> input, Random &r)
{
	const uint32_t edits = 1 + r.below(8);

	for (uint32_t e = 0; e < edits && !input.empty(); e++) {
		const size_t at = r.below(static_cast<uint32_t>(input.size()));

		switch (r.below(5)) {
		case 0: input[at] ^= static_cast<uint8_t>(1u << r.below(8)); break;

		case 1: input[at] = static_cast<uint8_t>(r.next()); break;

		case 2: input.erase(input.begin() + static_cast<long>(at)); break;

		case 3: input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(r.next())); break;

		default: {
				// A run of the input again elsewhere (frames glued to frames).
				const size_t from = r.below(static_cast<uint32_t>(input.size()));
				const size_t len = 1 + r.below(64);

				for (size_t i = 0; i < len && from + i < input.size() && input.size() < 8192; i++) {
					input.insert(input.begin() + static_cast<long>(at), input[from + i]);
				}

				break;
			}
		}
	}

	// Half of them only the beginning (the set-up choice stays in front).
	if (r.below(2) == 0 && input.size() > 64) {
		input.resize(64 + r.below(static_cast<uint32_t>(input.size() - 64 < 320 ? input.size() - 64 : 320)));
	}

	return input;
}

double seconds_since(const timespec &start)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 2 || gps_fuzz_target(argv[1]) == nullptr) {
		fprintf(stderr, "usage: %s ubx|nmea|unicore|ashtech|erb|femtomes|mtk|rtcm3\n", argv[0]);
		return 2;
	}

	int (*const target)(const uint8_t *, size_t) = gps_fuzz_target(argv[1]);
	const std::vector<std::vector<uint8_t>> seeds = gps_fuzz_seeds(argv[1]);
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);

	for (size_t i = 0; i < seeds.size(); i++) {
		const unsigned before = gps_fuzz_decodes;
		target(seeds[i].data(), seeds[i].size());

		if (gps_fuzz_decodes == before) {
			fprintf(stderr, "%s: seed %zu reaches no decoding\n", argv[1], i);
			return 1;
		}
	}

	Random random;

	for (int i = 0; i < kGeneratedInputs; i++) {
		std::vector<uint8_t> input;

		if (i % 2 == 1) {
			input.resize(random.below(512));

			for (uint8_t &b : input) {
				b = static_cast<uint8_t>(random.next());
			}

		} else {
			input = mutate_stream(seeds[random.below(static_cast<uint32_t>(seeds.size()))], random);
		}

		target(input.data(), input.size());
	}

	printf("%s: %zu seeds and %d generated inputs in %.1f s, %u messages decoded\n", argv[1], seeds.size(),
	       kGeneratedInputs, seconds_since(start), gps_fuzz_decodes);
	return 0;
}
