/*
 * Runs the command's entry point in-process with a built argument list and checks its exit status,
 * its captured output and the requests it leaves on the actuator_test topic. Each test subscribes
 * and empties the topic first, so that what it drains after the run comes from that run alone. The
 * interactive case feeds Enter through a pipe, and the motor iteration runs in a second thread
 * while the test moves the clock.
 */
#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <support/wait_for.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_test.h>
#include <vyr/print.h>

#include <gtest/gtest.h>

#include <atomic>
#include <math.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" int actuator_test_main(int argc, char *argv[]);

VYR_TEST_PLATFORM_ENVIRONMENT(1000000);

namespace
{

struct Result {
	int status;
	std::string out;
};

// The pointers refer into the strings of args, so args must outlive the result and stay unchanged
// while it is in use.
std::vector<char *> argv_of(std::vector<std::string> &args)
{
	std::vector<char *> argv;

	for (std::string &a : args) {
		argv.push_back(a.data());
	}

	// The closing null follows the convention for main; run takes argc from args.size(), which
	// leaves it out.
	argv.push_back(nullptr);
	return argv;
}

Result run(std::vector<std::string> args)
{
	args.insert(args.begin(), "actuator_test");
	std::vector<char *> argv = argv_of(args);
	vyr_test::StdoutCapture capture;
	const int status = actuator_test_main(static_cast<int>(args.size()), argv.data());
	return {status, capture.text()};
}

// Takes the records not yet read, oldest first. Called before a run, it discards what earlier
// tests left behind.
std::vector<actuator_test_s> drain(vEDO::Subscription &sub)
{
	std::vector<actuator_test_s> records;
	actuator_test_s r;

	while (sub.update(&r)) {
		records.push_back(r);
	}

	return records;
}

TEST(ActuatorTestCommand, SetWithTimeoutPublishesOneRequest)
{
	vEDO::Subscription sub{ORB_ID(actuator_test)};
	sub.subscribe();
	drain(sub);

	const Result r = run({"set", "-m", "1", "-v", "0.5", "-t", "2"});
	EXPECT_EQ(r.status, 0) << r.out;

	const std::vector<actuator_test_s> records = drain(sub);
	ASSERT_EQ(records.size(), 1u);
	EXPECT_FLOAT_EQ(records[0].value, 0.5f);
	EXPECT_EQ(records[0].timeout_ms, 2000u);
	EXPECT_EQ(records[0].function, 101);
	EXPECT_EQ(records[0].action, actuator_test_s::ACTION_DO_CONTROL);
}

TEST(ActuatorTestCommand, FunctionsByMotorServoOrNumber)
{
	vEDO::Subscription sub{ORB_ID(actuator_test)};
	sub.subscribe();
	drain(sub);

	// Servo 3 is FUNCTION_SERVO1 - 1 + 3 = 203, and 0.25 s becomes 250 ms. The value -1 must be
	// read as the argument of -v, not as an option.
	EXPECT_EQ(run({"set", "-s", "3", "-v", "-1", "-t", "0.25"}).status, 0);
	EXPECT_EQ(run({"set", "-f", "0x1a", "-v", "1", "-t", "1"}).status, 0);

	const std::vector<actuator_test_s> records = drain(sub);
	ASSERT_EQ(records.size(), 2u);
	EXPECT_EQ(records[0].function, 203);
	EXPECT_EQ(records[0].timeout_ms, 250u);
	EXPECT_EQ(records[1].function, 26);
}

TEST(ActuatorTestCommand, WithoutTimeoutItHoldsUntilEnterThenReleases)
{
	vEDO::Subscription sub{ORB_ID(actuator_test)};
	sub.subscribe();
	drain(sub);

	int input[2];
	ASSERT_EQ(pipe(input), 0);
	// Enter is already in the pipe before the command starts, so its blocking read returns at once
	// and no second thread is needed.
	ASSERT_EQ(write(input[1], "\n", 1), 1);
	const int saved = dup(vyr_stdio_fd(VYR_STDIN));
	const int with_input[3] = {input[0], -1, -1};
	ASSERT_EQ(vyr_set_stdio(with_input), 0);

	const Result r = run({"set", "-m", "2", "-v", "0.2"});

	// Standard input is put back before the checks, so a failing ASSERT cannot leave later tests
	// reading from the pipe.
	const int restore[3] = {saved, -1, -1};
	vyr_set_stdio(restore);
	close(saved);
	close(input[0]);
	close(input[1]);

	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("Press Enter to stop\n"), std::string::npos) << r.out;

	const std::vector<actuator_test_s> records = drain(sub);
	ASSERT_EQ(records.size(), 2u);
	EXPECT_FLOAT_EQ(records[0].value, 0.2f);
	EXPECT_EQ(records[0].timeout_ms, 0u);
	EXPECT_EQ(records[0].action, actuator_test_s::ACTION_DO_CONTROL);
	EXPECT_TRUE(isnan(records[1].value));
	EXPECT_EQ(records[1].function, 102);
	EXPECT_EQ(records[1].action, actuator_test_s::ACTION_RELEASE_CONTROL);
}

TEST(ActuatorTestCommand, IterateMotorsRunsEachMotorInTurn)
{
	vEDO::Subscription sub{ORB_ID(actuator_test)};
	sub.subscribe();
	drain(sub);

	// -100 means still running; the command itself returns only 0 or 1.
	std::atomic<int> status{-100};
	std::string out;
	std::thread command([&] {
		const Result r = run({"iterate-motors"});
		out = r.out;
		status = r.status;
	});

	// The test clock moves on in 100 ms steps while the command waits between motors; whether
	// the command already sleeps when a step comes does not matter.
	std::vector<actuator_test_s> records;

	EXPECT_TRUE(vyr_test::wait_for([&] {
		// Records are collected on each poll, so they do not pile up in the topic's queue during
		// the run.
		for (const actuator_test_s &r : drain(sub)) { records.push_back(r); }

		if (status.load() == -100) {
			vyr_test_clock_advance(100000);
		}

		// The twelfth request is published before the last 600 ms sleep, so the record count alone
		// would stop the clock too early and leave join waiting.
		return records.size() == 12 && status.load() != -100;
	}, 20000)) << records.size() << " motors";

	command.join();
	EXPECT_EQ(status.load(), 0);
	ASSERT_EQ(records.size(), 12u);

	for (int i = 0; i < 12; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(records[i].function, 101 + i);
		EXPECT_FLOAT_EQ(records[i].value, 0.15f);
		EXPECT_EQ(records[i].timeout_ms, 400u);

		if (i > 0) {
			EXPECT_GE(records[i].timestamp - records[i - 1].timestamp, 600000u) << "each motor runs 600 ms";
		}
	}

	EXPECT_NE(out.find("INFO  [actuator_test] Motor 0 (15%)\n"), std::string::npos) << out;
	EXPECT_NE(out.find("INFO  [actuator_test] Motor 11 (15%)\n"), std::string::npos) << out;
}

TEST(ActuatorTestCommand, MistakesPublishNothing)
{
	vEDO::Subscription sub{ORB_ID(actuator_test)};
	sub.subscribe();
	drain(sub);

	struct Case {
		std::vector<std::string> args;
		int status;
		const char *message;
	};
	// Each case returns before the first publish. The text nan parses as a float but fails the
	// range check, 101 exceeds the 100 s limit, and a call without a verb is the one that exits
	// with 0.
	const Case cases[] = {
		{{"set", "-m", "1"}, 1, "ERROR [actuator_test] Missing argument: value"},
		{{"set", "-v", "0.5", "-t", "1"}, 1, "ERROR [actuator_test] Missing argument: function"},
		{{"set", "-m", "1", "-v", "1.5", "-t", "1"}, 1, "WARN  [actuator_test] value invalid"},
		{{"set", "-m", "1", "-v", "nan", "-t", "1"}, 1, "WARN  [actuator_test] value invalid"},
		{{"set", "-m", "1", "-v", "0.1", "-t", "101"}, 1, "Usage: actuator_test"},
		{{"set", "-q"}, 1, "Usage: actuator_test"},
		{{}, 0, "Usage: actuator_test"},
		{{"spin"}, 1, "Usage: actuator_test"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.message);
		const Result r = run(c.args);
		EXPECT_EQ(r.status, c.status);
		EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
	}

	EXPECT_TRUE(drain(sub).empty());
}

} // namespace
