/*
 * What the fuzzing targets' helper programs and replay tests share: writing a target's seeds into
 * a corpus folder, and a small deterministic generator of mutated and random inputs.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

namespace fuzz_support
{

using Input = std::vector<uint8_t>;

/* The seed writer's main: `PROGRAM DIR` writes each seed as DIR/seed_<n>. 0, 1 when a file
 * cannot be written or there are no seeds, 2 for a wrong command line. */
inline int write_seeds(int argc, char *argv[], const std::vector<Input> &seeds)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s DIR\n", argv[0]);
		return 2;
	}

	for (size_t i = 0; i < seeds.size(); i++) {
		char path[512];
		snprintf(path, sizeof(path), "%s/seed_%zu", argv[1], i);
		FILE *f = fopen(path, "wb");

		if (f == nullptr) {
			fprintf(stderr, "cannot write %s\n", path);
			return 1;
		}

		const bool written = fwrite(seeds[i].data(), 1, seeds[i].size(), f) == seeds[i].size();

		if (fclose(f) != 0 || !written) {
			fprintf(stderr, "cannot write %s\n", path);
			return 1;
		}
	}

	return seeds.empty() ? 1 : 0;
}

/* xorshift32: the same sequence in every run. */
class Random
{
public:
	uint32_t next()
	{
		_x ^= _x << 13;
		_x ^= _x >> 17;
		_x ^= _x << 5;
		return _x;
	}

	uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }

private:
	uint32_t _x{2463534242u};
};

/* One to four edits: a bit flipped, a byte replaced, removed or inserted. */
inline Input mutate(Input input, Random &r)
{
	const uint32_t edits = 1 + r.below(4);

	for (uint32_t e = 0; e < edits && !input.empty(); e++) {
		const size_t at = r.below(static_cast<uint32_t>(input.size()));

		switch (r.below(4)) {
		case 0: input[at] ^= static_cast<uint8_t>(1u << r.below(8)); break;

		case 1: input[at] = static_cast<uint8_t>(r.next()); break;

		case 2: input.erase(input.begin() + static_cast<long>(at)); break;

		default: input.insert(input.begin() + static_cast<long>(at), static_cast<uint8_t>(r.next())); break;
		}
	}

	return input;
}

} // namespace fuzz_support
