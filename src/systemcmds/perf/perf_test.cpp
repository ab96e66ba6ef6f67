/*
 * Runs perf_main() as the shell would and compares its console output, character for character,
 * with the expected text. The fixture gives every test the same two counters with known events, so
 * the printouts and event counts are predictable. The latency test works on the global histogram
 * instead, which the live timer also writes, so it fills the histogram, prints it and tries again
 * if it was disturbed.
 */
#include <lib/perf/perf_counter.h>

#include <drivers/drv_hrt.h>
#include <vyr/irq.h>

#include "../../../platforms/common/module/test_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int perf_main(int argc, char *argv[]);

namespace
{

int run_perf(std::initializer_list<const char *> args)
{
	// The strings own writable copies for argv to point into; storage must not grow once those
	// pointers are taken.
	std::vector<std::string> storage(args.begin(), args.end());
	std::vector<char *> argv;

	for (std::string &s : storage) {
		argv.push_back(&s[0]);
	}

	// The closing null is not counted in argc, which comes from storage.
	argv.push_back(nullptr);
	return perf_main(static_cast<int>(storage.size()), argv.data());
}

class PerfCommand : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { hrt_init(); }

	void SetUp() override
	{
		_count = perf_alloc(PC_COUNT, "cmd: count");
		_interval = perf_alloc(PC_INTERVAL, "cmd: interval");
		perf_count(_count);
		perf_count(_count);
		// Two time stamps, 100 and 300, span a single 200 us interval: average, minimum and
		// maximum are all 200 although two events are counted.
		perf_count_interval(_interval, 100);
		perf_count_interval(_interval, 300);
	}

	void TearDown() override
	{
		// A counter left allocated would turn up in the next test's exact printout.
		perf_free(_count);
		perf_free(_interval);
	}

	perf_counter_t _count{nullptr};
	perf_counter_t _interval{nullptr};
};

TEST_F(PerfCommand, WithoutArgumentsPrintsAllCountersNewestFirst)
{
	vyr_test::ConsoleCapture console;
	EXPECT_EQ(run_perf({"perf"}), 0);
	EXPECT_EQ(console.text(),
		  "cmd: interval: 2 events, 200.00us avg, min 200us max 200us 0.000us rms\n"
		  "cmd: count: 2 events\n");
}

TEST_F(PerfCommand, ResetZeroesAllCountersAndPrintsNothing)
{
	vyr_test::ConsoleCapture console;
	EXPECT_EQ(run_perf({"perf", "reset"}), 0);
	EXPECT_EQ(console.text(), "");
	EXPECT_EQ(perf_event_count(_count), 0u);
	EXPECT_EQ(perf_event_count(_interval), 0u);
}

TEST_F(PerfCommand, LatencyPrintsTheTimerHistogram)
{
	// The running timer adds its own latencies to the histogram (a late one on a busy host): the
	// printout is only judged when the histogram was still the one set here after it.
	const auto set = [] {
		vyr::IrqGuard irq;

		// The bound is inclusive because one extra slot follows the regular buckets; it is printed
		// as the >1000 row.
		for (unsigned i = 0; i <= latency_bucket_count; i++) {
			latency_counters[i] = 0;
		}

		latency_counters[2] = 5;
		latency_counters[latency_bucket_count] = 2;
	};
	const auto unchanged = [] {
		vyr::IrqGuard irq;
		uint32_t total = 0;

		for (unsigned i = 0; i <= latency_bucket_count; i++) {
			total += latency_counters[i];
		}

		// The total of 7 is 5 + 2, so an event landing in a bucket that was set to zero is noticed
		// too.
		return total == 7 && latency_counters[2] == 5 && latency_counters[latency_bucket_count] == 2;
	};

	std::string text;
	bool judged = false;

	for (int attempt = 0; attempt < 20 && !judged; attempt++) {
		set();
		vyr_test::ConsoleCapture console;
		EXPECT_EQ(run_perf({"perf", "latency"}), 0);
		text = console.text();
		judged = unchanged();
	}

	ASSERT_TRUE(judged) << "the timer changed the histogram during every printout";
	EXPECT_EQ(text,
		  "bucket [us] : events\n"
		  "          1 : 0\n"
		  "          2 : 0\n"
		  "          5 : 5\n"
		  "         10 : 0\n"
		  "         20 : 0\n"
		  "         50 : 0\n"
		  "        100 : 0\n"
		  "       1000 : 0\n"
		  " >1000 : 2\n");
}

TEST_F(PerfCommand, AnyOtherArgumentPrintsTheUsageAndFails)
{
	vyr_test::ConsoleCapture console;
	EXPECT_EQ(run_perf({"perf", "all"}), -1);
	EXPECT_EQ(console.text(),
		  "Usage: perf [arguments...]\n"
		  "\n"
		  "   reset         Reset all counters\n"
		  "\n"
		  "   latency       Print HRT timer latency histogram\n"
		  "\n"
		  " Prints all performance counters if no arguments given\n");
	EXPECT_EQ(perf_event_count(_count), 2u) << "nothing was reset";
}

} // namespace
