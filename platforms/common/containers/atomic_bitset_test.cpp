#include <vyr_common/atomic_bitset.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(AtomicBitset, SetClearAndCount)
{
	vyr::AtomicBitset<301> bits; // one per topic id, as the bus keeps them
	EXPECT_EQ(bits.size(), 301u);
	EXPECT_EQ(bits.count(), 0u);

	struct Case {
		size_t bit;
	};
	const Case cases[] = {{0}, {31}, {32}, {63}, {64}, {299}, {300}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.bit);
		bits.set(c.bit);

		for (size_t i = 0; i < bits.size(); i++) {
			ASSERT_EQ(bits[i], i == c.bit) << "bit " << i;
		}

		EXPECT_EQ(bits.count(), 1u);
		bits.set(c.bit, false);
		EXPECT_FALSE(bits[c.bit]);
		EXPECT_EQ(bits.count(), 0u);
	}
}

// Threads own interleaved bits, so every word is changed by all of them at once; a set built on
// a plain read-modify-write loses bits here.
TEST(AtomicBitset, ConcurrentChangesOfBitsInOneWordAreNotLost)
{
	constexpr size_t kBits = 301;
	constexpr int kThreads = 4;
	constexpr int kRounds = 200;
	vyr::AtomicBitset<kBits> bits;
	std::vector<std::thread> threads;

	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			for (int round = 0; round < kRounds; round++) {
				for (size_t i = static_cast<size_t>(t); i < kBits; i += kThreads) { bits.set(i); }

				for (size_t i = static_cast<size_t>(t); i < kBits; i += kThreads) { bits.set(i, false); }
			}

			// leave every bit that is not a multiple of 3 set
			for (size_t i = static_cast<size_t>(t); i < kBits; i += kThreads) {
				if (i % 3 != 0) { bits.set(i); }
			}
		});
	}

	for (auto &t : threads) { t.join(); }

	size_t expected = 0;

	for (size_t i = 0; i < kBits; i++) {
		EXPECT_EQ(bits[i], i % 3 != 0) << "bit " << i;
		expected += (i % 3 != 0) ? 1 : 0;
	}

	EXPECT_EQ(bits.count(), expected);
}
