// The RC decoder fuzz targets run as a unit test: their seeds reach decoding, and mutated and
// random inputs keep every contract the targets check (a broken one stops the program).

#include <lib/fuzz/fuzz_support.h>
#include "rc_fuzz.h"

#include <gtest/gtest.h>

#include <stdint.h>

namespace
{

struct Target {
	const char *name;
	int (*run)(const uint8_t *data, size_t size);
};

const Target kTargets[] = {
	{"sbus", rc_fuzz_sbus}, {"dsm", rc_fuzz_dsm}, {"st24", rc_fuzz_st24},
	{"sumd", rc_fuzz_sumd}, {"crsf", rc_fuzz_crsf}, {"ghst", rc_fuzz_ghst},
};

TEST(RcFuzzTargets, SeedsDecodeAndMutatedOrRandomInputsKeepTheContracts)
{
	fuzz_support::Random random;

	for (const Target &t : kTargets) {
		SCOPED_TRACE(t.name);
		const std::vector<std::vector<uint8_t>> seeds = rc_fuzz_seeds(t.name);
		ASSERT_FALSE(seeds.empty());

		for (const std::vector<uint8_t> &seed : seeds) {
			const unsigned before = rc_fuzz_decodes;
			EXPECT_EQ(t.run(seed.data(), seed.size()), 0);
			EXPECT_GT(rc_fuzz_decodes, before) << "a seed reaches the decoder's output";

			for (int i = 0; i < 500; i++) {
				const std::vector<uint8_t> m = fuzz_support::mutate(seed, random);
				t.run(m.data(), m.size());
			}
		}

		for (int i = 0; i < 500; i++) {
			std::vector<uint8_t> input(random.below(400));

			for (uint8_t &b : input) {
				b = static_cast<uint8_t>(random.next());
			}

			t.run(input.data(), input.size());
		}
	}

	EXPECT_TRUE(rc_fuzz_seeds("nothing").empty());
}

} // namespace
