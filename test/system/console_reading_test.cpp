// The system tests' reading of console replies while other tasks log: a reply's end is found
// whatever log lines land between its pieces, in a transcript and from a process that prints
// them in that order.
#include "firmware_process.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using vyr_test::find_across_log_lines;
using vyr_test::FirmwareProcess;
using vyr_test::kTimeoutMs;
using vyr_test::without_log_lines;

constexpr size_t npos = std::string::npos;

TEST(ConsoleReading, AReplyIsFoundAcrossTheLogLinesOfOtherTasks)
{
	const std::string warn = "WARN  [health_and_arming_checks] Preflight Fail: Accel Sensor 0 missing\n";

	const struct Case {
		const char *name;
		std::string out;
		std::string text;
		size_t end; // the position after the text in out, npos: not there
	} cases[] = {
		{"log lines between the prompt and the echo", "nsh> " + warn + warn + "done7\n", "nsh> done7\n",
		 5 + 2 * warn.size() + 6},
		{"a log line inside a line of the reply", "    output: [INFO  [pwm_out] started\n1500.0, 900.0]\n",
		 "    output: [1500.0,", 44},
		{"every level that is printed", "a" "INFO  [x] 1\n" "b" "WARN  [x] 2\n" "c" "ERROR [x] 3\n" "d" "PANIC [x] 4\n" "e",
		 "abcde", 53},
		{"a log line cut off at the end hides nothing after it", "nsh> WARN  [commander] Pre", "nsh> ", 5},
		{"no reply", "nsh> " + warn, "nsh> done7\n", npos},
		{"a text only inside a log line is not a reply", "nsh> WARN  [x] done7\n", "done7\n", npos},
		{"a bracket that starts no log line is kept", "INFO  [not closed\ndone\n", "[not closed\ndone", 22},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(find_across_log_lines(c.out, c.text), c.end);
	}

	// A search from a position sees only what stands after it.
	const std::string twice = "nsh> done1\nnsh> " + warn + "done1\n";
	EXPECT_EQ(find_across_log_lines(twice, "nsh> done1\n", 1), twice.size());
	EXPECT_EQ(without_log_lines("x" + warn + "y\n"), "xy\n");
}

TEST(ConsoleReading, AProcessThatLogsBetweenAPromptAndItsAnswerGivesTheWholeReply)
{
	// The prompt, two other tasks' lines and the answer, each written on its own as the firmware's
	// tasks write them.
	FirmwareProcess fc({"/bin/sh", "-c",
			    "read line; printf 'nsh> '; printf 'WARN  [commander] Preflight Fail: ekf2 missing data\\n';"
			    "printf 'INFO  [gps] u-blox firmware version: HPG 1.32\\n'; printf 'done7\\n'; cat >/dev/null"});
	ASSERT_TRUE(fc.started());
	fc.send("echo done7\n");

	const size_t end = fc.wait_for_reply("nsh> done7\n", kTimeoutMs);
	ASSERT_NE(end, npos) << fc.output();
	EXPECT_EQ(end, fc.output().size());
	EXPECT_EQ(fc.output().find("nsh> done7\n"), npos) << "the pieces stand apart in the raw output";

	fc.close_input();
	EXPECT_EQ(fc.wait_exit(kTimeoutMs), 0);
}

} // namespace
