// Checks both ends of the logging calls: the text written to the console, caught by a
// ConsoleCapture, and the records published on log_message, read through a Subscription. The
// fixture starts the bus and the logging once for all tests, so the topic carries records over
// from one test to the next. Tests that count records therefore empty their subscription with
// drain() first and read it again after logging.
#define MODULE_NAME "log_test"

#include <vyr_common/log.h>

#include <drivers/drv_hrt.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/log_message.h>
#include <vEDO/vEDO.h>

#include "test_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

class ConsoleLog : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// The bus has to run before vyr_log_initialize() advertises on it; until that call has
		// stored its publisher, lines are printed but not published.
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		vyr_log_initialize();
	}

	// Every log_message record not read yet.
	static std::vector<log_message_s> drain(vEDO::Subscription &sub)
	{
		std::vector<log_message_s> out;
		log_message_s msg;

		while (sub.update(&msg)) {
			out.push_back(msg);
		}

		return out;
	}
};

TEST_F(ConsoleLog, EachLevelPrintsItsWordAndPublishesItsSeverity)
{

	struct Case {
		const char *name;
		int level;
		const char *printed;
		int severity;  // -1: nothing published
	};

	// The level word is padded to five characters, hence two spaces after INFO and WARN. The level
	// -3 must be dropped before any table lookup, since clamp_level() bounds only the upper end.
	const Case cases[] = {
		{"debug", VYR_LOG_LEVEL_DEBUG, "", -1},
		{"info", VYR_LOG_LEVEL_INFO, "INFO  [log_test] value 42\n", 6},
		{"warn", VYR_LOG_LEVEL_WARN, "WARN  [log_test] value 42\n", 4},
		{"error", VYR_LOG_LEVEL_ERROR, "ERROR [log_test] value 42\n", 3},
		{"panic", VYR_LOG_LEVEL_PANIC, "PANIC [log_test] value 42\n", 0},
		{"below debug", -3, "", -1},
	};

	vEDO::Subscription sub{ORB_ID(log_message)};
	// Discards what initialising and earlier tests published, so that the counts below belong to
	// this test.
	drain(sub);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::ConsoleCapture console;
		const hrt_abstime before = hrt_absolute_time();
		vyr_log_modulename(c.level, MODULE_NAME, "value %d", 42);
		EXPECT_EQ(console.text(), c.printed);

		const std::vector<log_message_s> msgs = drain(sub);

		if (c.severity < 0) {
			EXPECT_TRUE(msgs.empty());

		} else {
			ASSERT_EQ(msgs.size(), 1u);
			EXPECT_EQ(msgs[0].severity, c.severity);
			EXPECT_STREQ(msgs[0].text, "[log_test] value 42");
			EXPECT_GE(msgs[0].timestamp, before);
		}
	}
}

TEST_F(ConsoleLog, MacrosCarryTheModuleName)
{
	vEDO::Subscription sub{ORB_ID(log_message)};
	drain(sub);

	vyr_test::ConsoleCapture console;
	VYR_DEBUG("hidden");
	VYR_INFO("a");
	VYR_WARN("b");
	VYR_ERR("c");
	VYR_PANIC("d");
	EXPECT_EQ(console.text(), "INFO  [log_test] a\nWARN  [log_test] b\nERROR [log_test] c\nPANIC [log_test] d\n");

	// The four records are read in one go only here, so one more published line above would push
	// "a" out of the topic's queue.
	const std::vector<log_message_s> msgs = drain(sub);
	ASSERT_EQ(msgs.size(), 4u) << "the topic keeps the last 4 lines";
	EXPECT_STREQ(msgs[0].text, "[log_test] a");
	EXPECT_STREQ(msgs[3].text, "[log_test] d");
}

TEST_F(ConsoleLog, LongLinesAreCutToOneBufferWithTheirNewline)
{
	vEDO::Subscription sub{ORB_ID(log_message)};
	drain(sub);

	struct Case {
		const char *name;
		size_t text_length;
		size_t printed_length;    // newline included
		size_t published_length;
	};

	// "ERROR [log_test] " is 17 characters, "[log_test] " 11.
	const Case cases[] = {
		{"fits exactly", 109, 127, 120},
		{"one over", 110, 127, 121},
		{"200 characters", 200, 127, 126},
		{"published text fits exactly", 115, 127, 126},
	};

	// The console line holds 127 characters with its newline, so 126 remain for text: 17 + 109 =
	// 126 fits, while with 110 the newline replaces the last 'x'. The published text has no level
	// word and no newline and holds up to 126 characters: 11 + 109 = 120 and 11 + 115 = 126 fit,
	// and 200 is cut to 126.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string text(c.text_length, 'x');
		vyr_test::ConsoleCapture console;
		VYR_ERR("%s", text.c_str());
		const std::string out = console.text();

		ASSERT_EQ(out.size(), c.printed_length);
		EXPECT_EQ(out.back(), '\n');
		EXPECT_EQ(out.substr(0, 17), "ERROR [log_test] ");
		EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";

		const std::vector<log_message_s> msgs = drain(sub);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(strlen(msgs[0].text), c.published_length);
	}
}

TEST_F(ConsoleLog, RawTextIsPrintedAsItIsAndNotPublished)
{
	vEDO::Subscription sub{ORB_ID(log_message)};
	drain(sub);

	struct Case {
		const char *name;
		size_t n;               // characters of text
		bool newline;           // the format ends with a newline
		size_t expected_length;
		char expected_last;
	};

	// With 200 characters and a newline vsnprintf reports 201, so the length is cut to 127 and the
	// last kept character, at index 126, is overwritten with the newline. 126 characters plus a
	// newline make exactly 127 and need no cut.
	const Case cases[] = {
		{"short, no newline", 5, false, 5, 'y'},
		{"short with newline", 5, true, 6, '\n'},
		{"127 characters fit", 126, true, 127, '\n'},
		{"cut, newline kept", 200, true, 127, '\n'},
		{"cut without newline", 200, false, 127, 'y'},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string text(c.n, 'y');
		vyr_test::ConsoleCapture console;
		// The newline belongs in the format and not in the argument, because vyr_log_raw() looks
		// at the last character of the format to decide whether a cut text keeps its line ending.
		vyr_log_raw(VYR_LOG_LEVEL_INFO, c.newline ? "%s\n" : "%s", text.c_str());
		const std::string out = console.text();
		ASSERT_EQ(out.size(), c.expected_length);
		EXPECT_EQ(out.back(), c.expected_last);
		EXPECT_EQ(out.find('\n'), c.expected_last == '\n' ? out.size() - 1 : std::string::npos);
	}

	vyr_test::ConsoleCapture console;
	vyr_log_raw(VYR_LOG_LEVEL_DEBUG, "hidden\n");
	EXPECT_EQ(console.text(), "");
	// Nothing drained the subscription since the start of the test, so this covers the raw lines
	// of the loop as well as the debug one.
	EXPECT_TRUE(drain(sub).empty());
}

TEST_F(ConsoleLog, LongModuleNameIsCutLikeTheText)
{
	vyr_test::ConsoleCapture console;
	// "INFO  " takes 6 characters and the cut module part the other 121, which fills all 127. The
	// message is then skipped, and the newline replaces the last character.
	const std::string module(150, 'm');
	vyr_log_modulename(VYR_LOG_LEVEL_INFO, module.c_str(), "text");
	const std::string out = console.text();
	ASSERT_EQ(out.size(), 127u);
	EXPECT_EQ(out.substr(0, 7), "INFO  [");
	EXPECT_EQ(out.back(), '\n');
}

} // namespace
