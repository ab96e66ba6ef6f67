/*
 * Runs system_time_main() on a test clock that moves only when a test advances it, so times can be
 * compared to the exact second. Commands go through run_system_time(), which returns the exit
 * status with the captured output. The tests cover setting and reading back, arguments that must
 * leave the clock as it was, and values the clock itself refuses.
 */
#include <drivers/drv_hrt.h>
#include <support/command.h>
#include <support/stdout_capture.h>
#include <vyr/clock.h>
#include <vyr/realtime.h>
#include <vyr/tim.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" int system_time_main(int argc, char *argv[]);

namespace
{

using Result = vyr_test::CommandResult;

Result run_system_time(std::vector<std::string> args)
{
	args.insert(args.begin(), "system_time");
	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(a.data());
	}

	argv.push_back(nullptr);
	vyr_test::StdoutCapture capture;
	const int status = system_time_main(static_cast<int>(args.size()), argv.data());
	return {status, capture.text()};
}

class SystemTime : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The test clock is at 0 before hrt_init() starts the timer on it, so uptime counts from 0
		// in each test.
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
	}

	void TearDown() override
	{
		vyr_tim2_reset();
		vyr_test_clock_disable();
		// Started again on the normal clock, for whatever runs next in this process.
		hrt_init();
	}
};

TEST_F(SystemTime, SetThenGetShowsTheTimeSetPlusTheTimeElapsed)
{
	// Five seconds pass before the set and three after it: the epoch time gains only the three,
	// while the uptime shows all 8.
	vyr_test_clock_advance(5000000);
	Result r = run_system_time({"set", "1700000000"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("INFO  [system_time] Successfully set system time"), std::string::npos) << r.out;

	vyr_test_clock_advance(3000000);
	r = run_system_time({"get"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("Unix epoch time: 1700000003\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("System time: Tue 2023-11-14 22:13:23 GMT\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Uptime (since boot): 8 s\n"), std::string::npos) << r.out;
}

TEST_F(SystemTime, WrongArgumentsLeaveTheClockAlone)
{
	// A known start value, so the check at the end can tell whether a refused command moved the
	// clock.
	ASSERT_EQ(run_system_time({"set", "1600000000"}).status, 0);

	struct Case {
		std::vector<std::string> args;
		const char *message; // null: only the usage
	};
	// An empty list still passes the command name, giving argc 1. "set" alone and "set 1 2" fail
	// on the argument count; the last three reach set_time() and fail in its number check.
	const Case cases[] = {
		{{}, "system_time: not enough arguments"},
		{{"stop"}, "system_time: Unknown subcommand"},
		{{"set"}, nullptr},
		{{"set", "1", "2"}, nullptr},
		{{"set", "soon"}, nullptr},
		{{"set", "17e8"}, nullptr},
		{{"set", "-5"}, nullptr},
	};

	for (const Case &c : cases) {
		// back() must not be called on the empty list of the first case.
		SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
		const Result r = run_system_time(c.args);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.out.find("Usage: system_time"), std::string::npos) << r.out;

		if (c.message != nullptr) {
			EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
		}
	}

	struct timespec ts {};
	ASSERT_EQ(vyr_realtime_get(&ts), 0);
	// Equal to the second because nothing advanced the test clock.
	EXPECT_EQ(ts.tv_sec, 1600000000);
}

TEST_F(SystemTime, ClockRefusesTimesItCannotHold)
{
	const struct timespec before_epoch {-1, 0};
	// One more than the largest valid nanosecond count, 999999999.
	const struct timespec bad_ns {100, 1000000000};
	EXPECT_EQ(vyr_realtime_set(&before_epoch), -EINVAL);
	EXPECT_EQ(vyr_realtime_set(&bad_ns), -EINVAL);
	EXPECT_EQ(vyr_realtime_set(nullptr), -EINVAL);
	EXPECT_EQ(vyr_realtime_get(nullptr), -EINVAL);

	// Small enough for strtoll(), so the refusal comes from the clock; -22 is -EINVAL.
	const Result r = run_system_time({"set", "99999999999999"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("Failed to set system time (-22)"), std::string::npos) << r.out;
}

} // namespace
