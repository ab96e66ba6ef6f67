// The vedo command: start, status, top and its rate table.

#include "vEDO_test_support.h"
#include "command_test_support.h"

#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/orb_test.h>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/vEDOTop.hpp>

#include <string>
#include <vector>

extern "C" int vedo_main(int argc, char *argv[]);

using vedo_test::BusTest;
using vyr_test::StdoutCapture;
using vyr_test::ThreadedCommand;

namespace
{

// Runs the command on the calling thread, stores what it printed in *text and returns its exit
// code. It blocks until the command ends, so a top without -1 needs a ThreadedCommand instead.
int run_vedo(std::vector<std::string> args, std::string *text)
{
	// These pointers lead into the strings of args, which is taken by value: the characters are
	// writable and stay alive during the call.
	std::vector<char *> argv;

	for (std::string &arg : args) {
		argv.push_back(&arg[0]);
	}

	// The closing null is not counted, since argc comes from args.size().
	argv.push_back(nullptr);
	StdoutCapture console;
	const int ret = vedo_main(static_cast<int>(args.size()), argv.data());
	*text = console.text();
	return ret;
}

const char *const kUsage =
	"Usage: vedo <command> [arguments...]\n"
	" Commands:\n";

TEST(VedoCommand, BeforeTheBusStartsStatusAndTopSayItIsNotRunning)
{
	// This test has no fixture, so it tears the bus down itself, here and again at the end.
	vEDO::ManagerTestAccess::reset();
	std::string text;

	EXPECT_EQ(run_vedo({"vedo", "status"}, &text), -1);
	EXPECT_EQ(text, "INFO  [vEDO] vedo is not running\n");
	EXPECT_EQ(run_vedo({"vedo", "top", "-1"}, &text), -1);
	EXPECT_EQ(text, "INFO  [vEDO] vedo is not running\n");

	EXPECT_EQ(run_vedo({"vedo", "start"}, &text), 0);
	EXPECT_EQ(text, "");
	// A second start also returns 0; only the warning shows that the bus was already up.
	EXPECT_EQ(run_vedo({"vedo", "start"}, &text), 0);
	EXPECT_EQ(text, "WARN  [vEDO] already loaded\n");
	vEDO::ManagerTestAccess::reset();
}

TEST(VedoCommand, UsageWithoutOrWithAnUnknownVerb)
{
	std::string text;
	EXPECT_EQ(run_vedo({"vedo"}, &text), -1);
	// rfind from position 0 can match only at the very start, which makes this a prefix check.
	EXPECT_EQ(text.rfind(kUsage, 0), 0u) << text;
	EXPECT_NE(text.find("status"), std::string::npos);
	EXPECT_NE(text.find("Print topic statistics"), std::string::npos);
	EXPECT_NE(text.find("Monitor topic publication rates"), std::string::npos);
	EXPECT_NE(text.find("run only once, then exit"), std::string::npos);
	EXPECT_NE(text.find("topic(s) to match (implies -a)"), std::string::npos);

	std::string other;
	EXPECT_EQ(run_vedo({"vedo", "bogus"}, &other), 0);
	EXPECT_EQ(other, text);
}

TEST_F(BusTest, VedoStatusPrintsTheAdvertisedTopics)
{
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(test.publish(orb_test_s{}));
	std::string text;
	EXPECT_EQ(run_vedo({"vedo", "status"}, &text), 0);
	EXPECT_EQ(text,
		  "TOPIC NAME INST #SUB #Q SIZE PATH\n"
		  "orb_test  0    0  1   16 /obj/orb_test0\n");
}

TEST_F(BusTest, TopViewTurnsGenerationStepsIntoRates)
{
	vEDO::PublicationMulti<sensor_accel_s> accel{ORB_ID(sensor_accel)};
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(accel.publish(sensor_accel_s{}));
	ASSERT_TRUE(test.publish(orb_test_s{}));
	// Gives sensor_accel the one subscriber it needs to get a row in the default table; orb_test
	// stays without.
	vEDO::Subscription accel_sub{ORB_ID(sensor_accel)};
	ASSERT_TRUE(accel_sub.subscribe());

	vEDO::TopView view(false, nullptr, 0);
	// Takes the starting generation of both nodes, so the two publishes above do not count towards
	// the rates. Counting them would turn orb_test's 10 in 2 s into 11, and 5/s into 6/s.
	EXPECT_EQ(view.addNewDeviceNodes(*vEDO::ManagerTestAccess::master()), 2);

	for (int i = 0; i < 3; i++) { ASSERT_TRUE(accel.publish(sensor_accel_s{})); }

	for (int i = 0; i < 10; i++) { ASSERT_TRUE(test.publish(orb_test_s{})); }

	// a node that appears during the period counts from its generation when it is found
	vEDO::Publication<sensor_gps_s> gps{ORB_ID(sensor_gps)};
	// Published before the view finds the node, so it is left out; only the publish after the two
	// looks counts, 1 in 2 s.
	ASSERT_TRUE(gps.publish(sensor_gps_s{}));
	EXPECT_EQ(view.addNewDeviceNodes(*vEDO::ManagerTestAccess::master()), 1);
	// A node already in the view is not added twice, so a second look reports nothing new.
	EXPECT_EQ(view.addNewDeviceNodes(*vEDO::ManagerTestAccess::master()), 0);
	ASSERT_TRUE(gps.publish(sensor_gps_s{}));

	// The period is handed over in microseconds, so the rates are exact without moving the test
	// clock.
	view.countPublications(2000000);

	// 3 in 2 s rounds to 2/s; orb_test (5/s) has no subscriber and is only counted in the totals:
	// 2 + 5 + 1 (sensor_gps: 0.5/s rounds up) publications, (2 * 48 + 5 * 16 + 1 * 152) bytes/s
	StdoutCapture console;
	// The sum is 96 + 80 + 152 = 328 bytes/s, printed as 0.3 kB/s. With false the table lacks the
	// cursor-home sequence \33[H that the second view prints first.
	view.print(false);
	EXPECT_EQ(console.text(),
		  "\33[Kupdate: 1s, topics: 3, total publications: 8, 0.3 kB/s\n"
		  "\33[KTOPIC NAME INST #SUB RATE #Q SIZE\n"
		  "\33[Ksensor_accel  0    1    2  8   48 \n"
		  "\33[0J");

	// with all topics, in path order, each with its rate
	vEDO::TopView all(true, nullptr, 0);
	// A new view starts from the present generations: the earlier publishes are gone and the
	// single one below is the whole total.
	all.addNewDeviceNodes(*vEDO::ManagerTestAccess::master());
	ASSERT_TRUE(test.publish(orb_test_s{}));
	all.countPublications(1000000);
	StdoutCapture all_console;
	all.print(true);
	EXPECT_EQ(all_console.text(),
		  "\33[H"
		  "\33[Kupdate: 1s, topics: 3, total publications: 1, 0.0 kB/s\n"
		  "\33[KTOPIC NAME INST #SUB RATE #Q SIZE\n"
		  "\33[Korb_test      0    0    1  1   16 \n"
		  "\33[Ksensor_accel  0    1    0  8   48 \n"
		  "\33[Ksensor_gps    0    0    0  1  152 \n"
		  "\33[0J");
}

TEST_F(BusTest, TopOnceWaitsTwoSecondsAndPrintsOneTable)
{
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	vEDO::PublicationMulti<sensor_accel_s> accel{ORB_ID(sensor_accel)};
	ASSERT_TRUE(test.publish(orb_test_s{}));
	ASSERT_TRUE(accel.publish(sensor_accel_s{}));

	// Nothing is subscribed or published during the period, so the default table has no rows, yet
	// its header still counts both topics. A filter lowers that count as well, from 2 to 1.
	struct Case {
		const char *name;
		std::vector<std::string> args;
		std::string table;
	} cases[] = {
		{"published with subscribers only", {"vedo", "top", "-1"},
			"\33[Kupdate: 1s, topics: 2, total publications: 0, 0.0 kB/s\n"
			"\33[KTOPIC NAME INST #SUB RATE #Q SIZE\n"},
		{"all", {"vedo", "top", "-1", "-a"},
			"\33[Kupdate: 1s, topics: 2, total publications: 0, 0.0 kB/s\n"
			"\33[KTOPIC NAME INST #SUB RATE #Q SIZE\n"
			"\33[Korb_test      0    0    0  1   16 \n"
			"\33[Ksensor_accel  0    0    0  8   48 \n"},
		{"a filter implies all", {"vedo", "top", "accel", "-1"},
			"\33[Kupdate: 1s, topics: 1, total publications: 0, 0.0 kB/s\n"
			"\33[KTOPIC NAME INST #SUB RATE #Q SIZE\n"
			"\33[Ksensor_accel  0    0    0  8   48 \n"},
		{"-a ignores the filters", {"vedo", "top", "-a", "accel", "-1"},
			"\33[Kupdate: 1s, topics: 2, total publications: 0, 0.0 kB/s\n"
			"\33[KTOPIC NAME INST #SUB RATE #Q SIZE\n"
			"\33[Korb_test      0    0    0  1   16 \n"
			"\33[Ksensor_accel  0    0    0  8   48 \n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ThreadedCommand top(vedo_main, c.args);
		// The command waits on the test clock, so it gets on only while this thread advances it.
		// The time used must cover the full 2 s measuring period.
		const uint64_t advanced = top.advance_until_done(100000, 10000000);
		ASSERT_TRUE(top.done());
		EXPECT_GE(advanced, 2000000u);
		EXPECT_EQ(top.result(), 0);
		// The screen is cleared once, and the closing \33[0J erases whatever is left below the
		// table.
		EXPECT_EQ(top.output(), "\33[2J\n" + c.table + "\33[0J");
	}
}

TEST_F(BusTest, TopWithoutTopicsOrFilterMatches)
{
	std::string text;
	// Runs on this thread with nothing advancing the clock, so the command has to give up before
	// its measuring period.
	EXPECT_EQ(run_vedo({"vedo", "top", "-1"}, &text), 0);
	EXPECT_EQ(text, "INFO  [vEDO] no active topics\n");

	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(test.publish(orb_test_s{}));
	// A topic exists this time, but the filter matches none, which gives the same message and
	// result as an empty bus.
	EXPECT_EQ(run_vedo({"vedo", "top", "-1", "gyro"}, &text), 0);
	EXPECT_EQ(text, "INFO  [vEDO] no active topics\n");
}

TEST_F(BusTest, TopRunsUntilAKeyIsPressed)
{
	vEDO::Publication<orb_test_s> test{ORB_ID(orb_test)};
	ASSERT_TRUE(test.publish(orb_test_s{}));

	ThreadedCommand top(vedo_main, {"vedo", "top", "-a"});
	// Once the cleared screen is out the command is running, and the clock may start to move.
	ASSERT_TRUE(top.wait_for_output("\33[2J\n"));

	// a period is 7 looks at the console 200 ms apart
	for (int i = 0; i < 100 && top.output().find("\33[0J") == std::string::npos; i++) {
		// Half a look per step, so one period takes about 14 steps; the 100 rounds cap the loop at
		// 10 s of test time. The short wait after it lets the command's thread print, so the loop
		// stops at the first table.
		vyr_test_clock_advance(100000);
		top.wait_for_output("\33[0J", 20);
	}

	// Without -1 the table begins with \33[H, so the next one is drawn over it instead of
	// scrolling.
	EXPECT_EQ(top.output(),
		  "\33[2J\n\33[H"
		  "\33[Kupdate: 1s, topics: 1, total publications: 0, 0.0 kB/s\n"
		  "\33[KTOPIC NAME INST #SUB RATE #Q SIZE\n"
		  "\33[Korb_test  0    0    0  1   16 \n"
		  "\33[0J");
	// Printing a table does not end the command; it takes the key below.
	EXPECT_FALSE(top.done());

	top.type('x');
	ASSERT_TRUE(vyr_test::wait_for([&] { return top.done(); }));
	EXPECT_EQ(top.result(), 0);
}

} // namespace
