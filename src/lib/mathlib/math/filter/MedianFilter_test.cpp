/*
 * Feeds known samples through insert() and compares median() with a middle value worked out by
 * hand. Apart from the overwrite test, each filter gets exactly one window of samples, so the
 * initial zeros cannot affect the result. The overwrite test carries one filter's state from step
 * to step, so its inserts must stay in order.
 */
#include <gtest/gtest.h>

#include <lib/mathlib/math/filter/MedianFilter.hpp>

#include <algorithm>

namespace
{

TEST(MedianFilter, ReturnsTheMiddleOfNineInAnyOrder)
{
	struct Case {
		const char *name;
		float samples[9];
		float expected;
	};
	const Case cases[] = {
		{"ascending", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 5},
		{"descending", {9, 8, 7, 6, 5, 4, 3, 2, 1}, 5},
		{"shuffled with outliers", {3.5f, -1e6f, 2.f, 1e6f, 0.f, 7.f, -2.f, 1.f, 4.f}, 2.f},
		{"duplicates around the middle", {5, 1, 5, 9, 5, 0, 5, 2, 8}, 5},
		{"all equal", {4, 4, 4, 4, 4, 4, 4, 4, 4}, 4},
		{"majority of one value", {-1, 3, -1, -1, 7, -1, 3, -1, 9}, -1},
		{"negative values", {-9, -8, -7, -6, -5, -4, -3, -2, -1}, -5},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		math::MedianFilter<float, 9> filter;

		for (float s : c.samples) {
			filter.insert(s);
		}

		EXPECT_EQ(filter.median(), c.expected);
		// The buffer itself is not reordered: asking twice gives the same answer.
		EXPECT_EQ(filter.median(), c.expected);
	}
}

TEST(MedianFilter, EveryOrderOfFiveSamplesGivesTheSameMedian)
{
	float samples[5] = {-3.f, 0.5f, 2.f, 2.f, 10.f};
	// next_permutation() stops after the last ascending order, so only a sorted start visits them
	// all: 60 distinct orders, as 2 appears twice.
	std::sort(samples, samples + 5);

	do {
		math::MedianFilter<float, 5> filter;

		for (float s : samples) {
			filter.insert(s);
		}

		ASSERT_EQ(filter.median(), 2.f);
	} while (std::next_permutation(samples, samples + 5));
}

TEST(MedianFilter, OldestSampleIsOverwrittenFirst)
{
	math::MedianFilter<float, 7> filter;

	// Before the window is full the remaining slots are zero.
	filter.insert(10.f);
	filter.insert(20.f);
	filter.insert(30.f);
	EXPECT_EQ(filter.median(), 0.f); // 0 0 0 0 10 20 30
	filter.insert(40.f);
	EXPECT_EQ(filter.median(), 10.f); // 0 0 0 10 20 30 40

	// These fill the seventh slot and wrap the write position back to the slot holding 10.
	for (float s : {50.f, 60.f, 70.f}) {
		filter.insert(s);
	}

	EXPECT_EQ(filter.median(), 40.f); // 10 .. 70

	// The eighth sample replaces the first (10).
	filter.insert(-100.f);
	EXPECT_EQ(filter.median(), 40.f); // -100 20 30 40 50 60 70
	filter.insert(-100.f);           // replaces 20
	filter.insert(-100.f);           // replaces 30
	EXPECT_EQ(filter.median(), 40.f); // -100 -100 -100 40 50 60 70
	filter.insert(-100.f);           // replaces 40
	// Sorted index 7 / 2 = 3 now holds the fourth -100; three outliers could not move the median.
	EXPECT_EQ(filter.median(), -100.f); // -100 x4, 50 60 70
}

TEST(MedianFilter, WorksOnIntegers)
{
	math::MedianFilter<int, 3> filter;
	filter.insert(7);
	filter.insert(-2);
	filter.insert(100);
	// Insertion order has -2 in the middle, so an unsorted read would fail here.
	EXPECT_EQ(filter.median(), 7);
}

} // namespace
