/*
 * Checks a time-stamped ring buffer: overwriting when full, popping by time, and resizing or
 * clearing. The tests push samples in rising time order and then compare the entry count, the
 * oldest and newest samples and the popped one. One table of pop cases runs on a fresh ring per
 * case, because a pop consumes samples and would disturb the next case. Times are in microseconds.
 */
#include "RingBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace
{

struct Sample {
	uint64_t time_us{0};
	int value{-1};
};

// Stores the position in `times` as the value, so a popped sample shows which push it came from:
// 60000 out of {50000, 60000, 70000} comes back with value 1.
void fill(RingBuffer<Sample> &ring, const std::vector<uint64_t> &times)
{
	for (size_t i = 0; i < times.size(); i++) {
		ring.push(Sample{times[i], static_cast<int>(i)});
	}
}

TEST(RingBuffer, KeepsTheNewestSamplesAndOverwritesTheOldest)
{
	RingBuffer<Sample> ring(3);
	EXPECT_EQ(ring.entries(), 0);

	ring.push(Sample{10, 0});
	EXPECT_EQ(ring.entries(), 1);
	EXPECT_EQ(ring.get_oldest().time_us, 10u);
	EXPECT_EQ(ring.get_newest().time_us, 10u);

	// With 10 already stored, 20 and 30 fill the three slots, 40 overwrites 10 and 50 overwrites
	// 20, which leaves 30, 40 and 50.
	for (uint64_t t = 20; t <= 50; t += 10) {
		ring.push(Sample{t, 0});
	}

	EXPECT_EQ(ring.entries(), 3);
	EXPECT_EQ(ring.get_oldest().time_us, 30u);
	EXPECT_EQ(ring.get_newest().time_us, 50u);
	EXPECT_EQ(ring[ring.get_oldest_index()].time_us, 30u);
}

TEST(RingBuffer, PopTakesTheNewestSampleNotAfterTheTimeAndConsumesOlderOnes)
{
	const std::vector<uint64_t> times{1000000, 1020000, 1040000, 1060000};

	struct Case {
		const char *name;
		uint64_t t;
		bool found;
		uint64_t taken;
		int left;             // samples left afterwards
		uint64_t next_oldest; // oldest left (when any)
	};

	// The age limit excludes its own edge: at t = 1139999 the newest sample is 79999 us old and is
	// taken, at t = 1160000 it is exactly 100000 us old and is refused. A refused pop leaves all
	// four samples in place.
	const Case cases[] = {
		{"newest exactly at t empties the ring", 1060000, true, 1060000, 0, 0},
		{"between two samples takes the older", 1050000, true, 1040000, 1, 1060000},
		{"oldest exactly at t", 1000000, true, 1000000, 3, 1020000},
		{"up to 0.1 s older is taken", 1139999, true, 1060000, 0, 0},
		{"all older than t - 0.1 s", 1160000, false, 0, 4, 1000000},
		{"older than every sample", 999999, false, 0, 4, 1000000},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		RingBuffer<Sample> ring(5);
		fill(ring, times);
		Sample out{};
		ASSERT_EQ(ring.pop_first_older_than(c.t, &out), c.found);

		if (c.found) {
			EXPECT_EQ(out.time_us, c.taken);
		}

		EXPECT_EQ(ring.entries(), c.left);

		if (c.left > 0) {
			EXPECT_EQ(ring.get_oldest().time_us, c.next_oldest);
		}
	}
}

TEST(RingBuffer, ConsumedSamplesAreNeverTakenAgain)
{
	RingBuffer<Sample> ring(4);
	fill(ring, {50000, 60000, 70000});
	Sample out{};
	ASSERT_TRUE(ring.pop_first_older_than(60000, &out));
	EXPECT_EQ(out.value, 1);

	// The consumed slots hold time 0, which a time below 0.1 s would otherwise match.
	EXPECT_FALSE(ring.pop_first_older_than(65000, &out));
	ASSERT_TRUE(ring.pop_first_older_than(70000, &out));
	EXPECT_EQ(out.value, 2);
	EXPECT_FALSE(ring.pop_first_older_than(70000, &out));

	// An emptied ring fills again from its head.
	ring.push(Sample{80000, 7});
	EXPECT_EQ(ring.entries(), 1);
	ASSERT_TRUE(ring.pop_first_older_than(90000, &out));
	EXPECT_EQ(out.value, 7);
}

TEST(RingBuffer, AllocateKeepsAnEqualRingAndRefusesLengthsItCannotIndex)
{
	RingBuffer<Sample> ring(4);
	fill(ring, {1, 2, 3});

	EXPECT_TRUE(ring.allocate(4));
	EXPECT_EQ(ring.entries(), 3) << "same length: kept as it was";

	EXPECT_FALSE(ring.allocate(0));
	EXPECT_FALSE(ring.allocate(256));
	EXPECT_EQ(ring.get_length(), 4);
	EXPECT_EQ(ring.entries(), 3);

	EXPECT_TRUE(ring.allocate(255));
	EXPECT_EQ(ring.get_length(), 255);
	EXPECT_EQ(ring.entries(), 0);

	ring.push(Sample{9, 9});
	// After a reset the slots hold default samples again, so slot 0 reads time 0 and value -1
	// instead of 9 and 9.
	ring.reset();
	EXPECT_EQ(ring.entries(), 0);
	EXPECT_EQ(ring[0].time_us, 0u);
	EXPECT_EQ(ring[0].value, -1);
}

} // namespace
