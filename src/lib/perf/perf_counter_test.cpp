/*
 * Checks the performance counters by driving them through their public functions and comparing the
 * exact text they print. A fixture puts the timer on a clock that the tests advance by hand, so
 * elapsed times and intervals have known values, and it records the counters it allocates so that
 * they are freed after each test. The cases feed known samples, then compare console lines, buffer
 * lines or event counts with figures worked out beforehand. The counters share one global list and
 * the latency histogram is global too, so what one test leaves behind could show up in another.
 */
#include <lib/perf/perf_counter.h>

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/irq.h>
#include <vyr/tim.h>

#include "../../../platforms/common/module/test_console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

// Timer on the test clock, so begin/end measure exactly what the test advances.
class PerfCounter : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		// A start time of 0 means "not started": begin measurements after the timer's start.
		vyr_test_clock_advance(1000);
	}

	void TearDown() override
	{
		// Freeing here also covers counters a test leaves allocated. A leftover one would stay in
		// the global list and add a line to the exact text expected of perf_print_all.
		for (perf_counter_t c : _counters) {
			perf_free(c);
		}

		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}

	perf_counter_t alloc(perf_counter_type type, const char *name)
	{
		perf_counter_t c = perf_alloc(type, name);
		// EXPECT_NE does not stop the test, so a null handle may be stored too; perf_free ignores
		// it in TearDown.
		EXPECT_NE(c, nullptr);
		_counters.push_back(c);
		return c;
	}

	void free_counter(perf_counter_t c)
	{
		perf_free(c);

		// Forgets the handle, since TearDown would otherwise free it a second time. The loop must
		// stop after erase, which invalidates the iterator.
		for (auto it = _counters.begin(); it != _counters.end(); ++it) {
			if (*it == c) {
				_counters.erase(it);
				break;
			}
		}
	}

	static std::string printed(perf_counter_t c)
	{
		vyr_test::ConsoleCapture console;
		perf_print_counter(c);
		return console.text();
	}

	std::vector<perf_counter_t> _counters;
};

TEST_F(PerfCounter, PrintsOneLinePerKindWithItsStatistics)
{
	struct Case {
		const char *name;
		perf_counter_type type;
		std::function<void(perf_counter_t)> feed;
		const char *expected;
	};

	// The feeds pass explicit times, so the clock plays no part here. The sample order 100, 300,
	// 200 moves the mean from 100 to 200 and leaves it there: M2 becomes 200 * 100 = 20000 us^2,
	// and 20000 / 2 gives a deviation of 100.
	const Case cases[] = {
		{"count with events", PC_COUNT, [](perf_counter_t c) { perf_count(c); perf_count(c); perf_count(c); },
		 "ctr: 3 events\n"},
		{"count without events", PC_COUNT, [](perf_counter_t) {}, "ctr: 0 events\n"},
		// Samples 100, 200, 300 us: mean 200, sample standard deviation 100.
		{"elapsed with events", PC_ELAPSED,
		 [](perf_counter_t c) { perf_set_elapsed(c, 100); perf_set_elapsed(c, 300); perf_set_elapsed(c, 200); },
		 "ctr: 3 events, 600us elapsed, 200.00us avg, min 100us max 300us 100.000us rms\n"},
		{"elapsed without events", PC_ELAPSED, [](perf_counter_t) {},
		 "ctr: 0 events, 0us elapsed, 0.00us avg, min 0us max 0us 0.000us rms\n"},
		// One sample has no spread: the deviation prints as 0, not as a division by zero.
		{"elapsed with one event", PC_ELAPSED, [](perf_counter_t c) { perf_set_elapsed(c, 42); },
		 "ctr: 1 events, 42us elapsed, 42.00us avg, min 42us max 42us 0.000us rms\n"},
		// Events at 1000, 2000, 3500 us: intervals 1000 and 1500, mean 1250; M2 = 2 * 250^2 us^2
		// over the 2 events minus one gives 250.
		{"interval with events", PC_INTERVAL,
		 [](perf_counter_t c) { perf_count_interval(c, 1000); perf_count_interval(c, 2000); perf_count_interval(c, 3500); },
		 "ctr: 3 events, 1250.00us avg, min 1000us max 1500us 250.000us rms\n"},
		{"interval without events", PC_INTERVAL, [](perf_counter_t) {},
		 "ctr: 0 events, 0.00us avg, min 0us max 0us 0.000us rms\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		perf_counter_t ctr = alloc(c.type, "ctr");
		c.feed(ctr);
		EXPECT_EQ(printed(ctr), c.expected);
		free_counter(ctr);
	}
}

TEST_F(PerfCounter, BufferLinesHaveNoNewlineAndIntervalAverageHasNoUnit)
{
	perf_counter_t count = alloc(PC_COUNT, "cnt");
	perf_counter_t elapsed = alloc(PC_ELAPSED, "el");
	perf_counter_t interval = alloc(PC_INTERVAL, "iv");
	perf_count(count);
	perf_set_elapsed(elapsed, 10);
	perf_set_elapsed(elapsed, 30);
	perf_count_interval(interval, 500);
	perf_count_interval(interval, 700);

	char buf[128];
	EXPECT_EQ(perf_print_counter_buffer(buf, sizeof(buf), count), (int)strlen("cnt: 1 events"));
	EXPECT_STREQ(buf, "cnt: 1 events");

	perf_print_counter_buffer(buf, sizeof(buf), elapsed);
	// Samples 10 and 30: deviation sqrt(200 / 1) = 14.142 us.
	EXPECT_STREQ(buf, "el: 2 events, 40us elapsed, 20.00us avg, min 10us max 30us 14.142us rms");

	perf_print_counter_buffer(buf, sizeof(buf), interval);
	EXPECT_STREQ(buf, "iv: 2 events, 200.00 avg, min 200us max 200us 0.000us rms");

	// A short buffer is cut and terminated; the result tells the full length.
	char small[8];
	// Filled with a non-zero byte so that the terminator found below must have been written by the
	// call.
	memset(small, 'x', sizeof(small));
	EXPECT_EQ(perf_print_counter_buffer(small, sizeof(small), count), (int)strlen("cnt: 1 events"));
	// Seven characters and the terminator fill the 8 bytes, while the returned length is still 13.
	EXPECT_STREQ(small, "cnt: 1 ");
}

TEST_F(PerfCounter, ElapsedMeasuresBetweenBeginAndEndOnly)
{
	perf_counter_t c = alloc(PC_ELAPSED, "section");

	// End without begin changes nothing.
	perf_end(c);
	EXPECT_EQ(perf_event_count(c), 0u);

	perf_begin(c);
	vyr_test_clock_advance(250);
	perf_end(c);
	perf_begin(c);
	vyr_test_clock_advance(50);
	perf_end(c);

	// A second end without a new begin is not another measurement.
	perf_end(c);
	// Samples 250 and 50 lie 100 either side of the mean 150, so the deviation is sqrt(20000 / 1)
	// = 141.421 us.
	EXPECT_EQ(printed(c), "section: 2 events, 300us elapsed, 150.00us avg, min 50us max 250us 141.421us rms\n");

	// A begin at a time the caller read measures from that time.
	perf_begin_at(c, hrt_absolute_time() - 100);
	vyr_test_clock_advance(20);
	perf_end(c);
	// The third sample is 100 + 20 = 120 us. Around the mean 140 the squares are 12100 + 8100 +
	// 400 = 20600, and sqrt(20600 / 2) = 101.489 us.
	EXPECT_EQ(printed(c), "section: 3 events, 420us elapsed, 140.00us avg, min 50us max 250us 101.489us rms\n");

	// A cancelled measurement is dropped.
	perf_begin(c);
	vyr_test_clock_advance(1000);
	perf_cancel(c);
	// perf_cancel set the start time to 0, which makes this perf_end return without recording the
	// 1000 us.
	perf_end(c);
	EXPECT_EQ(perf_event_count(c), 3u);

	// A negative time is ignored.
	perf_set_elapsed(c, -5);
	EXPECT_EQ(perf_event_count(c), 3u);
}

TEST_F(PerfCounter, FirstIntervalEventOnlyRecordsTheTime)
{
	perf_counter_t c = alloc(PC_INTERVAL, "iv");

	perf_count_interval(c, 5000);
	EXPECT_EQ(printed(c), "iv: 1 events, 0.00us avg, min 0us max 0us 0.000us rms\n");

	perf_count_interval(c, 5300);
	EXPECT_EQ(printed(c), "iv: 2 events, 300.00us avg, min 300us max 300us 0.000us rms\n");

	// perf_count on an interval counter takes the timer's time.
	vyr_test_clock_advance(9000);
	// The test clock does not advance between this read and the one inside perf_count, so both
	// give the same time.
	const hrt_abstime before = hrt_absolute_time();
	perf_count(c);
	const uint64_t interval = before - 5300;
	char expected[128];
	// The average is the span from the first event at 5000 over two intervals. The deviation is
	// left out, so only the start of the line is compared.
	snprintf(expected, sizeof(expected), "iv: 3 events, %.2f avg, min 300us max %lluus",
		 (double)(before - 5000) / 2.0, (unsigned long long)interval);
	char buf[128];
	perf_print_counter_buffer(buf, sizeof(buf), c);
	// rfind with position 0 can match only at the start, which makes this a prefix test.
	EXPECT_EQ(std::string(buf).rfind(expected, 0), 0u) << buf;
}

TEST_F(PerfCounter, ResetZeroesStatisticsOfEachKind)
{
	perf_counter_t count = alloc(PC_COUNT, "c");
	perf_counter_t elapsed = alloc(PC_ELAPSED, "e");
	perf_counter_t interval = alloc(PC_INTERVAL, "i");
	perf_count(count);
	perf_set_elapsed(elapsed, 7);
	perf_set_elapsed(elapsed, 9);
	perf_count_interval(interval, 10);
	perf_count_interval(interval, 30);

	perf_reset(count);
	perf_reset(elapsed);
	perf_reset(interval);

	EXPECT_EQ(printed(count), "c: 0 events\n");
	EXPECT_EQ(printed(elapsed), "e: 0 events, 0us elapsed, 0.00us avg, min 0us max 0us 0.000us rms\n");
	EXPECT_EQ(printed(interval), "i: 0 events, 0.00us avg, min 0us max 0us 0.000us rms\n");

	// After a reset the first interval event starts over.
	perf_count_interval(interval, 1000);
	// Had the count survived the reset, the event at 1000 would have been measured from the one at
	// 30, as an interval of 970 us.
	perf_count_interval(interval, 1400);
	EXPECT_EQ(printed(interval), "i: 2 events, 400.00us avg, min 400us max 400us 0.000us rms\n");
}

TEST_F(PerfCounter, ListPrintsNewestFirstAndForgetsFreedCounters)
{
	perf_counter_t a = alloc(PC_COUNT, "first");
	perf_counter_t b = alloc(PC_COUNT, "second");
	perf_counter_t c = alloc(PC_COUNT, "third");
	perf_count(b);

	{
		vyr_test::ConsoleCapture console;
		perf_print_all();
		EXPECT_EQ(console.text(), "third: 0 events\nsecond: 1 events\nfirst: 0 events\n");
	}

	// The second counter sits between the other two, so this unlinks through a neighbour's link
	// and not through the list head.
	free_counter(b);

	std::vector<std::string> names;
	// The callback is a plain function pointer, so the lambda cannot capture and gets the vector
	// through user. It runs with the list lock held and only formats.
	perf_iterate_all([](perf_counter_t h, void *user) {
		char buf[64];
		perf_print_counter_buffer(buf, sizeof(buf), h);
		static_cast<std::vector<std::string> *>(user)->push_back(buf);
	}, &names);
	EXPECT_EQ(names, (std::vector<std::string> {"third: 0 events", "first: 0 events"}));

	perf_count(a);
	perf_count(c);
	perf_reset_all();
	EXPECT_EQ(perf_event_count(a), 0u);
	EXPECT_EQ(perf_event_count(c), 0u);
}

TEST_F(PerfCounter, OnlyKnownKindsAreAllocatedAndNullIsIgnored)
{
	// The enumerators 0 to 2 need two bits, so 3 is still a valid value of the enum type and
	// reaches the default case of perf_alloc.
	EXPECT_EQ(perf_alloc(static_cast<perf_counter_type>(3), "bad"), nullptr);

	// None of these may touch memory.
	perf_count(nullptr);
	perf_begin(nullptr);
	perf_begin_at(nullptr, 1);
	perf_end(nullptr);
	perf_set_elapsed(nullptr, 1);
	perf_reset(nullptr);
	perf_free(nullptr);
	EXPECT_EQ(perf_event_count(nullptr), 0u);

	// Operations of another kind leave a counter alone.
	perf_counter_t count = alloc(PC_COUNT, "c");
	// A count counter is allocated smaller than an elapsed one, so without the kind check this
	// would write past its end.
	perf_set_elapsed(count, 10);
	perf_begin(count);
	perf_begin_at(count, 5);
	perf_end(count);
	EXPECT_EQ(printed(count), "c: 0 events\n");
}

TEST_F(PerfCounter, LatencyHistogramPrintsEveryBucketAndIsZeroedByResetAll)
{
	{
		vyr::IrqGuard irq;

		for (unsigned i = 0; i <= latency_bucket_count; i++) {
			// Each bucket gets a different, non-zero value, so a swapped or skipped bucket shows
			// in the print and the later zeroing is visible.
			latency_counters[i] = i * 10 + 1;
		}
	}

	{
		vyr_test::ConsoleCapture console;
		perf_print_latency();
		EXPECT_EQ(console.text(),
			  "bucket [us] : events\n"
			  "          1 : 1\n"
			  "          2 : 11\n"
			  "          5 : 21\n"
			  "         10 : 31\n"
			  "         20 : 41\n"
			  "         50 : 51\n"
			  "        100 : 61\n"
			  "       1000 : 71\n"
			  " >1000 : 81\n");
	}

	perf_reset_all();

	for (unsigned i = 0; i <= latency_bucket_count; i++) {
		EXPECT_EQ(latency_counters[i], 0u) << "bucket " << i;
	}
}

TEST_F(PerfCounter, LongNameIsCutToOneConsoleLineThatStillEnds)
{
	// The counter keeps only a pointer to this text, which is destroyed before TearDown frees the
	// counter; perf_free does not read the name.
	const std::string name(200, 'n');
	perf_counter_t c = alloc(PC_COUNT, name.c_str());
	const std::string out = printed(c);
	// Stops the test on a wrong size, because back() on an empty string is undefined. The 127
	// characters are 126 of the name and the newline.
	ASSERT_EQ(out.size(), 127u);
	EXPECT_EQ(out.back(), '\n');
	EXPECT_EQ(out.substr(0, 126), std::string(126, 'n'));
}

} // namespace
