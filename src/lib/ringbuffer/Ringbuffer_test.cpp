/*
 * These tests drive the byte FIFO through its public calls and check contents, order and free
 * space after pushes and pops. Fixed cases cover the capacity limit, wrapping and refused
 * arguments; a seeded random run then compares the buffer with a std::deque. The helpers produce
 * counting byte patterns, so a lost, repeated or swapped byte shows up as a mismatch.
 */
#include "Ringbuffer.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace
{

std::vector<uint8_t> bytes(size_t n, uint8_t first)
{
	std::vector<uint8_t> v(n);

	for (size_t i = 0; i < n; i++) { v[i] = static_cast<uint8_t>(first + i); }

	return v;
}

// Pops through a vector one byte longer than max_len, whose last byte is a 0xEE guard that a
// correct pop leaves alone. The extra byte also keeps data() non-null for max_len 0, so that case
// tests the zero length and not the null check.
std::vector<uint8_t> pop(Ringbuffer &rb, size_t max_len)
{
	std::vector<uint8_t> out(max_len + 1, 0xEE);
	const size_t n = rb.pop_front(out.data(), max_len);
	EXPECT_EQ(out[max_len], 0xEE) << "wrote past max_len";
	out.resize(n);
	return out;
}

TEST(Ringbuffer, HoldsOneByteLessThanItsSizeAndRefusesWhatDoesNotFit)
{
	Ringbuffer rb;
	ASSERT_TRUE(rb.allocate(16));
	EXPECT_EQ(rb.space_available(), 15u);

	// An oversized push stores nothing at all.
	const auto too_long = bytes(16, 0);
	EXPECT_FALSE(rb.push_back(too_long.data(), too_long.size()));
	EXPECT_EQ(rb.space_available(), 15u);
	EXPECT_TRUE(pop(rb, 16).empty());

	const auto full = bytes(15, 1);
	EXPECT_TRUE(rb.push_back(full.data(), full.size()));
	EXPECT_EQ(rb.space_available(), 0u);

	const uint8_t one = 0x55;
	EXPECT_FALSE(rb.push_back(&one, 1));

	EXPECT_EQ(pop(rb, 32), full);
	EXPECT_EQ(rb.space_available(), 15u);
	EXPECT_TRUE(pop(rb, 32).empty());
}

TEST(Ringbuffer, WrapsAroundTheEndInBothDirections)
{
	Ringbuffer rb;
	ASSERT_TRUE(rb.allocate(16));

	// Move both indexes to 10, so the next 12 bytes run over the end of the buffer.
	const auto first = bytes(10, 0);
	ASSERT_TRUE(rb.push_back(first.data(), first.size()));
	ASSERT_EQ(pop(rb, 10), first);

	// Six bytes land at 10..15 and six at 0..5, leaving the write index at (10 + 12) % 16 = 6. The
	// pops below then move the read index from 10 to 14, across the end to 3, and finally to 6.
	const auto wrapped = bytes(12, 100);
	ASSERT_TRUE(rb.push_back(wrapped.data(), wrapped.size()));
	EXPECT_EQ(rb.space_available(), 3u);

	// A partial pop, then one that crosses the end, then the rest.
	EXPECT_EQ(pop(rb, 4), std::vector<uint8_t>(wrapped.begin(), wrapped.begin() + 4));
	EXPECT_EQ(pop(rb, 5), std::vector<uint8_t>(wrapped.begin() + 4, wrapped.begin() + 9));
	EXPECT_EQ(pop(rb, 100), std::vector<uint8_t>(wrapped.begin() + 9, wrapped.end()));
	EXPECT_EQ(rb.space_available(), 15u);
}

TEST(Ringbuffer, RejectsNullEmptyAndUnallocatedUse)
{
	Ringbuffer rb;
	const uint8_t data[4] = {1, 2, 3, 4};
	uint8_t out[4] = {};

	// Not allocated yet.
	EXPECT_EQ(rb.space_available(), 0u);
	EXPECT_FALSE(rb.push_back(data, sizeof(data)));
	EXPECT_EQ(rb.pop_front(out, sizeof(out)), 0u);
	EXPECT_FALSE(rb.allocate(0));

	ASSERT_TRUE(rb.allocate(8));
	EXPECT_FALSE(rb.push_back(nullptr, 4));
	EXPECT_FALSE(rb.push_back(data, 0));
	EXPECT_EQ(rb.space_available(), 7u);

	ASSERT_TRUE(rb.push_back(data, sizeof(data)));
	EXPECT_EQ(rb.pop_front(nullptr, 4), 0u);
	EXPECT_EQ(rb.pop_front(out, 0), 0u);
	EXPECT_EQ(rb.space_available(), 3u) << "a refused pop takes nothing";

	// A new allocation starts empty; after deallocate nothing fits.
	ASSERT_TRUE(rb.allocate(8));
	EXPECT_EQ(rb.space_available(), 7u);
	EXPECT_EQ(rb.pop_front(out, sizeof(out)), 0u);
	rb.deallocate();
	EXPECT_FALSE(rb.push_back(data, 1));
}

TEST(Ringbuffer, KeepsByteOrderOverManyRandomPushesAndPops)
{
	// Against a plain queue as reference: every wrap position and fill level is met.
	Ringbuffer rb;
	ASSERT_TRUE(rb.allocate(37));
	std::deque<uint8_t> reference;
	// The fixed seed makes a failing step repeatable.
	std::mt19937 rng(1234);
	// Runs on from one accepted push to the next, wrapping at 256, so neighbouring pushes hold
	// different bytes. A refused push does not advance it.
	uint8_t next = 0;

	for (int step = 0; step < 20000; step++) {
		SCOPED_TRACE(step);

		if (rng() % 2 == 0) {
			const size_t len = 1 + rng() % 20;
			const auto data = bytes(len, next);
			// Size 37 leaves 36 usable bytes, and the reference never exceeds that, so the
			// unsigned subtraction cannot wrap.
			const bool fits = len <= 36 - reference.size();
			ASSERT_EQ(rb.push_back(data.data(), len), fits);

			if (fits) {
				reference.insert(reference.end(), data.begin(), data.end());
				next = static_cast<uint8_t>(next + len);
			}

		} else {
			// Can be 0 or more than is stored, so empty and short pops are compared as well.
			const size_t max_len = rng() % 20;
			const auto got = pop(rb, max_len);
			const size_t expected_len = std::min(max_len, reference.size());
			ASSERT_EQ(got, std::vector<uint8_t>(reference.begin(), reference.begin() + expected_len));
			reference.erase(reference.begin(), reference.begin() + expected_len);
		}

		ASSERT_EQ(rb.space_available(), 36 - reference.size());
	}
}

} // namespace
