// The tune_control command: what it publishes for each command line, and what it refuses.

#include <support/command.h>
#include <support/platform_environment.h>
#include <support/topic_watch.h>

#include <vEDO/topics/tune_control.h>

#include <gtest/gtest.h>

extern "C" int tune_control_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(2'000'000);

// Runs each command line through the real entry point and compares the exit status and the
// published record with the table.
TEST(TuneControlCommand, PublishesOneRequestPerValidCommandAndRefusesTheRest)
{
	// The last three columns count only where `published` is true.
	struct Case {
		const char *words;
		int status;
		bool published;
		uint8_t tune_id;
		uint8_t volume;
		bool tune_override;
	};
	// 20 is the volume expected when no -v is given. 256 and 101 lie one past the accepted limits,
	// and 20 as a tune id shows that only the uint8_t range is checked here.
	const Case cases[] = {
		{"play -t 2", 0, true, 2, 20, false},
		{"play -t 5 -v 100", 0, true, 5, 100, false},
		{"play -v 0 -t 1", 0, true, 1, 0, false},
		{"play -t 20", 0, true, 20, 20, false},   // left to the tone alarm to refuse
		{"stop", 0, true, 0, 0, true},
		{"play", 1, false, 0, 0, false},
		{"play -t", 1, false, 0, 0, false},
		{"play -t x", 1, false, 0, 0, false},
		{"play -t 2x", 1, false, 0, 0, false},
		{"play -t 256", 1, false, 0, 0, false},
		{"play -t 2 -v 101", 1, false, 0, 0, false},
		{"play -t 2 -q", 1, false, 0, 0, false},
		{"play -t 2 extra", 1, false, 0, 0, false},
		{"stop now", 1, false, 0, 0, false},
		{"", 1, false, 0, 0, false},
		{"sing", 1, false, 0, 0, false},
	};

	// Created before the first command, so that it sees every publication of the loop.
	vyr_test::TopicRecorder<tune_control_s> published{ORB_ID(tune_control)};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = vyr_test::run_entry(tune_control_main, "tune_control", c.words);
		EXPECT_EQ(r.status, c.status) << r.out;
		const std::vector<tune_control_s> records = published.take();

		if (!c.published) {
			EXPECT_TRUE(records.empty());
			EXPECT_NE(r.out.find("tune_control"), std::string::npos) << "the usage: " << r.out;
			continue;
		}

		// Ends the test on a wrong count, because records[0] is read below.
		ASSERT_EQ(records.size(), 1u);
		EXPECT_EQ(records[0].tune_id, c.tune_id);
		EXPECT_EQ(records[0].volume, c.volume);
		EXPECT_EQ(records[0].tune_override, c.tune_override);
		// Equality needs a clock that does not advance between the publication and this check.
		EXPECT_EQ(records[0].timestamp, hrt_absolute_time());
	}
}

} // namespace
