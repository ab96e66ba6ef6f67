// The process table of top, rendered from a synthetic task table.

#include <vyr_platform/print_load.h>

#include "cpuload_test_support.h"

#include <support/stdout_capture.h>

#include <string>
#include <vector>

using namespace cpuload_test;

namespace
{

// print_load_buffer is given this one buffer for its whole run and calls collect through the user
// pointer once a line is ready. The line has to be copied into the vector at that moment, because
// the next line lands in the same buffer.
struct Lines {
	std::vector<std::string> lines;
	char buffer[140];
};

void collect(void *user)
{
	Lines *l = static_cast<Lines *>(user);
	l->lines.emplace_back(l->buffer);
}

std::vector<std::string> render(print_load_s *load)
{
	Lines l;
	print_load_buffer(l.buffer, sizeof(l.buffer), collect, &l, load);
	return l.lines;
}

using PrintLoadTest = CpuloadFixture;

TEST_F(PrintLoadTest, ListsEveryTaskWithItsLoadOverTheIntervalAndASummary)
{
	// The USED column is the stack size less the 250 and 1200 passed here: 3250 - 250 = 3000 and
	// 3700 - 1200 = 2500.
	add_task(12, "commander", 140, 3250, CPULOAD_TSTATE_RUNNING, 250, 4);
	add_task(17, "logger", 70, 3700, CPULOAD_TSTATE_WAIT_SEM, 1200, 9);
	vyr_test_clock_advance(5000000);
	print_load_s load;
	init_print_load(&load);

	// Of this 1 s interval, 250 ms go to task 12 and 500 ms to task 17. The 250 ms nobody claims
	// appear as the Idle Task's 25%.
	run_for(1000000, {{12, 250000}, {17, 500000}});
	const std::vector<std::string> lines = render(&load);

	// Uptime counts the 5 s before init_print_load plus the 1 s run, while the load columns cover
	// the run alone. The idle task is READY, so it counts as running next to commander.
	const std::vector<std::string> expected = {
		" PID COMMAND                   CPU(ms) CPU(%)  USED/STACK PRIO(BASE) STATE FD",
		"   0 Idle Task                     250 25.000     -/  768   0 (  0)  READY  -",
		"  12 commander                     250 25.000  3000/ 3250 140 (140)  RUN    4",
		"  17 logger                        500 50.000  2500/ 3700  70 ( 70)  w:sem  9",
		"",
		"Processes: 3 total, 2 running, 1 sleeping",
		"CPU usage: 75.00% tasks, 0.00% sched, 25.00% idle",
		"DMA Memory: 5120 total, 0 used 0 peak",
		"Uptime: 6.000s total, 0.250s idle",
	};
	EXPECT_EQ(lines, expected);

	// The next print covers only the time since this one.
	run_for(500000, {{17, 100000}});
	// CPU(ms) keeps adding up while CPU(%) starts afresh. Of 500 ms the logger takes 100, which is
	// 20%, and idle takes 400, so its total goes from 250 to 650.
	const std::vector<std::string> next = render(&load);
	ASSERT_GE(next.size(), 4u);
	EXPECT_EQ(next[1], "   0 Idle Task                     650 80.000     -/  768   0 (  0)  READY  -");
	EXPECT_EQ(next[2], "  12 commander                     250  0.000  3000/ 3250 140 (140)  RUN    4");
	EXPECT_EQ(next[3], "  17 logger                        600 20.000  2500/ 3700  70 ( 70)  w:sem  9");
	cpuload_monitor_stop();
}

TEST_F(PrintLoadTest, WithoutElapsedTimeThereIsNoHeaderNoSummaryAndNoDivisionByZero)
{
	add_task(12, "commander");
	print_load_s load;
	init_print_load(&load);
	const std::vector<std::string> lines = render(&load);
	// With no header the task is at index 1, not at index 2 as in the other tests.
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[1], "  12 commander                       0  0.000     -/ 2048 100 (100)  RUN    -");
	cpuload_monitor_stop();
}

TEST_F(PrintLoadTest, StateNamesAndTheRunningAndSleepingCounts)
{
	// The names are padded to five characters, as the column is. State 42 matches no known state,
	// so it must show as ERROR and count as sleeping.
	struct Case {
		uint8_t state;
		const char *name;
		bool running;
	} cases[] = {
		{CPULOAD_TSTATE_INIT, "init ", false},  {CPULOAD_TSTATE_PENDING, "PEND ", true},
		{CPULOAD_TSTATE_READY, "READY", true},  {CPULOAD_TSTATE_RUNNING, "RUN  ", true},
		{CPULOAD_TSTATE_INACTIVE, "inact", false}, {CPULOAD_TSTATE_WAIT_SEM, "w:sem", false},
		{CPULOAD_TSTATE_WAIT_SIG, "w:sig", false}, {42, "ERROR", false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Drops the task of the previous case, so that the total stays at 2: the idle task and
		// this one.
		table.count = 0;
		add_task(3, "t", 100, 2048, c.state);
		print_load_s load;
		init_print_load(&load);
		// Some time must pass, or the header and the summary checked at index 4 would not be
		// printed.
		vyr_test_clock_advance(1000);
		const std::vector<std::string> lines = render(&load);
		cpuload_monitor_stop();
		ASSERT_GE(lines.size(), 5u);
		EXPECT_NE(lines[2].find(std::string(")  ") + c.name), std::string::npos) << lines[2];
		EXPECT_EQ(lines[4], c.running ? "Processes: 2 total, 2 running, 0 sleeping" : "Processes: 2 total, 1 running, 1 sleeping");
	}
}

TEST_F(PrintLoadTest, OnStandardOutputTheCursorGoesHomeAndEachLineClearsItsRest)
{
	add_task(12, "commander");
	print_load_s load;
	init_print_load(&load);
	vyr_test_clock_advance(1000);
	vyr_test::StdoutCapture capture;
	print_load(VYR_STDOUT, &load);
	const std::string text = capture.text();
	cpuload_monitor_stop();
	// rfind with position 0 can match only at the very start, so this checks a prefix.
	EXPECT_EQ(text.rfind("\033[H\033[K PID COMMAND", 0), 0u) << text;
	EXPECT_NE(text.find("\n\033[K  12 commander"), std::string::npos);
	EXPECT_NE(text.find("\n\033[K\n"), std::string::npos) << "the empty line too";
}

} // namespace
