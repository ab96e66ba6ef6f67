// The listener command: arguments, existing instances, waiting for records, keys.

#include "../../../platforms/common/vEDO/vEDO_test_support.h"
#include "../../../platforms/common/vEDO/command_test_support.h"

#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/orb_test.h>
#include <vEDO/topics/orb_test_large.h>
#include <vEDO/topics/sensor_accel.h>

#include <string>
#include <vector>

extern "C" int listener_main(int argc, char *argv[]);

using vedo_test::BusTest;
using vyr_test::StdoutCapture;
using vyr_test::ThreadedCommand;

namespace
{

int run_listener(std::vector<std::string> args, std::string *text)
{
	std::vector<char *> argv;

	for (std::string &arg : args) {
		argv.push_back(&arg[0]);
	}

	argv.push_back(nullptr);
	StdoutCapture console;
	const int ret = listener_main(static_cast<int>(args.size()), argv.data());
	*text = console.text();
	return ret;
}

orb_test_s test_record(int32_t val)
{
	orb_test_s record{};
	record.val = val;
	return record;
}

// orb_test records as the listener prints them (timestamp 0: no age).
std::string printed(int32_t val)
{
	return "    timestamp: 0\n    val: " + std::to_string(val) + "\n";
}

TEST_F(BusTest, ListenerArgumentsAndUnknownTopics)
{
	struct Case {
		const char *name;
		std::vector<std::string> args;
		int result;
		const char *text_start;
	} cases[] = {
		{"no topic", {"listener"}, 1, "Usage: listener [arguments...]\n"},
		{"only options", {"listener", "-n", "2"}, 1, "Usage: listener [arguments...]\n"},
		{"unknown option", {"listener", "orb_test", "-x"}, -1, "Usage: listener [arguments...]\n"},
		{"unknown topic", {"listener", "orb_tes"}, -1, "Topic orb_tes did not match any known topics\n"},
		{"record beyond the copy buffer", {"listener", "orb_test_large"}, -1,
			"ERROR [listener] topic orb_test_large too large (528 > 512)\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string text;
		EXPECT_EQ(run_listener(c.args, &text), c.result);
		EXPECT_EQ(text.rfind(c.text_start, 0), 0u) << text;
	}

	std::string usage;
	run_listener({"listener"}, &usage);
	EXPECT_NE(usage.find("vEDO topic name"), std::string::npos) << usage;
	EXPECT_NE(usage.find("Subscription rate (unlimited if 0)"), std::string::npos) << usage;
}

TEST_F(BusTest, ListenerWithoutInstanceShowsEveryExistingOne)
{
	std::string text;
	EXPECT_EQ(run_listener({"listener", "orb_test"}, &text), 0);
	EXPECT_EQ(text, "never published\n");

	// a node that only has a subscriber is not published either
	const int fd = orb_subscribe(ORB_ID(orb_test));
	EXPECT_EQ(run_listener({"listener", "orb_test"}, &text), 0);
	EXPECT_EQ(text, "never published\n");
	orb_unsubscribe(fd);

	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(test.publish(test_record(7)));
	EXPECT_EQ(run_listener({"listener", "orb_test"}, &text), 0);
	EXPECT_EQ(text, "\nTOPIC: orb_test\n" + printed(7));

	vEDO::PublicationMulti<orb_test_s> second{ORB_ID(orb_test)};
	ASSERT_TRUE(second.publish(test_record(8)));
	EXPECT_EQ(run_listener({"listener", "orb_test"}, &text), 0);
	EXPECT_EQ(text, "\nTOPIC: orb_test 2 instances\n"
		  "\nInstance 0:\n" + printed(7) +
		  "\nInstance 1:\n" + printed(8));
}

TEST_F(BusTest, ListenerShowsTheOneInstanceThereIsEvenIfNotTheFirst)
{
	sensor_accel_s record{};
	int instance = -1;
	record.samples = 5;
	orb_advert_t accel0 = orb_advertise_multi(ORB_ID(sensor_accel), &record, &instance);
	ASSERT_EQ(instance, 0);
	record.samples = 9;
	orb_advert_t accel1 = orb_advertise_multi(ORB_ID(sensor_accel), &record, &instance);
	ASSERT_EQ(instance, 1);
	ASSERT_NE(accel1, nullptr);
	ASSERT_EQ(orb_unadvertise(accel0), 0);

	std::string text;
	EXPECT_EQ(run_listener({"listener", "sensor_accel"}, &text), 0);
	EXPECT_EQ(text.rfind("\nTOPIC: sensor_accel\n", 0), 0u) << text;
	EXPECT_NE(text.find("    samples: 9\n"), std::string::npos) << text;
	orb_unadvertise(accel1);
}

TEST_F(BusTest, ListenerOfAnInstanceNeverPublished)
{
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(test.publish(test_record(1)));
	std::string text;
	EXPECT_EQ(run_listener({"listener", "orb_test", "-i", "1"}, &text), 0);
	EXPECT_EQ(text, "never published\n");

	EXPECT_EQ(run_listener({"listener", "-i", "0", "orb_test"}, &text), 0);
	EXPECT_EQ(text, "\nTOPIC: orb_test instance 0 #1\n" + printed(1));
}

TEST_F(BusTest, ListenerPrintsRecordsAsTheyComeAndGivesUpAfterTwoSeconds)
{
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(test.publish(test_record(1)));

	ThreadedCommand listener(listener_main, {"listener", "orb_test", "-n", "3"});
	// the latest record counts as new for the listener's subscription; the next one is only
	// published once that one has been copied and printed
	ASSERT_TRUE(listener.wait_for_output("#1\n" + printed(1)));
	ASSERT_TRUE(test.publish(test_record(2)));
	ASSERT_TRUE(listener.wait_for_output("#2\n" + printed(2)));

	listener.advance_until_done(100000, 10000000);
	ASSERT_TRUE(listener.done());
	EXPECT_EQ(listener.result(), 0);
	EXPECT_EQ(listener.output(),
		  "\33[2J\n\33[H\nTOPIC: orb_test instance 0 #1\n" + printed(1) +
		  "\33[2J\n\33[H\nTOPIC: orb_test instance 0 #2\n" + printed(2) +
		  "Waited for 2.0 seconds without a message. Giving up.\n");
}

TEST_F(BusTest, ListenerTakesOnlyAStopKeyFromTheConsoleInput)
{
	struct Case {
		const char *name;
		std::string typed;
		bool stops;
		std::string left; // for the shell
	};

	// The console input of a script or a ground station's shell: a pipe that may hold the next
	// commands already.
	const Case cases[] = {
		{"q", "q", true, ""},
		{"q line", "q\n", true, ""},
		{"q line, then a command", "q\necho a\n", true, "echo a\n"},
		{"Escape", "\x1b", true, ""},
		{"Ctrl-C, then a command", "\x03" "echo a\n", true, "echo a\n"},
		{"a command", "echo a\n", false, "echo a\n"},
		{"a command beginning with q", "quit\n", false, "quit\n"},
	};

	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(test.publish(test_record(1)));
		ThreadedCommand listener(listener_main, {"listener", "orb_test", "-n", "2"});
		ASSERT_TRUE(listener.wait_for_output("#1\n" + printed(1)));
		listener.type(c.typed);

		if (c.stops) {
			ASSERT_TRUE(vyr_test::wait_for([&] { return listener.done(); }));
			EXPECT_EQ(listener.output().find("#2"), std::string::npos);

		} else {
			// Still listening, to its count.
			ASSERT_TRUE(test.publish(test_record(2)));
			ASSERT_TRUE(listener.wait_for_output("#2\n" + printed(2)));
			ASSERT_TRUE(vyr_test::wait_for([&] { return listener.done(); }));
		}

		EXPECT_EQ(listener.output().find("Waited"), std::string::npos);
		EXPECT_EQ(listener.unread_input(), c.left);
	}
}

TEST_F(BusTest, AListenerThatPrintsOnceLeavesTheConsoleInputAlone)
{
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(test.publish(test_record(1)));

	for (const char *words : {"-i 0", "-n 1"}) {
		SCOPED_TRACE(words);
		std::vector<std::string> args{"listener", "orb_test"};
		args.push_back(std::string(words).substr(0, 2));
		args.push_back(std::string(words).substr(3));
		ThreadedCommand listener(listener_main, args);
		listener.type("q\n"); // even a stop key is the next command's
		ASSERT_TRUE(listener.wait_for_output(printed(1)));
		ASSERT_TRUE(vyr_test::wait_for([&] { return listener.done(); }));
		EXPECT_EQ(listener.unread_input(), "q\n");
	}
}

TEST_F(BusTest, ListenerRateSetsTheIntervalAndTheDefaultCount)
{
	// Well after the start of the clock: within the first interval not even a first record
	// would be due.
	vyr_test_clock_advance(1000000);
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(test.publish(test_record(1)));

	// -r 2: at most one record per 500 ms on average (and 60 of them unless a key ends it).
	// After the first record the next is due at once; the one after that 500 ms later. Records
	// published before then do not wake the listener; the first publication after it is due is
	// shown, and the ones in between never are.
	// The clock moves only while the listener waits in its poll: a listener still on its way
	// there would find record 4 due at once.
	orb_advert_t node = vEDO::ManagerTestAccess::master()->getDeviceNode(ORB_ID(orb_test), 0);
	ASSERT_NE(node, nullptr);
	ThreadedCommand listener(listener_main, {"listener", "orb_test", "-r", "2"});
	ASSERT_TRUE(listener.wait_for_output("#1\n" + printed(1)));
	ASSERT_TRUE(test.publish(test_record(2)));
	ASSERT_TRUE(listener.wait_for_output("#2\n" + printed(2)));
	ASSERT_TRUE(vyr_test::wait_for([&] { return vEDO::DeviceNodeTestAccess::poll_waiters(node) == 1; }));
	ASSERT_TRUE(test.publish(test_record(3)));
	ASSERT_TRUE(test.publish(test_record(4)));
	vyr_test_clock_advance(600000);
	ASSERT_TRUE(test.publish(test_record(5)));
	ASSERT_TRUE(listener.wait_for_output("#3\n" + printed(5))) << listener.output();
	EXPECT_EQ(listener.output().find(printed(3)), std::string::npos);
	EXPECT_EQ(listener.output().find(printed(4)), std::string::npos);
	EXPECT_FALSE(listener.done());
	listener.type('q');
	ASSERT_TRUE(vyr_test::wait_for([&] { return listener.done(); }));
}

} // namespace
