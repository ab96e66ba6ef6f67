// top: the process table of the running tasks, once or until a key ends it.

#include <vyr_platform/cpuload.h>

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/sem.h>
#include <vyr/shell.h>
#include <vyr/tasks.h>

#include <support/command.h>
#include <support/stack_use.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

// Runs the top command of the command table with the given input; returns its exit status.
int run_top(const char *arg, const std::string &input, std::string *output)
{
	std::vector<const char *> args;

	if (arg != nullptr) {
		args.push_back(arg);
	}

	const vyr_test::CommandResult result = vyr_test::run_builtin("top", args, input);
	*output = result.out;
	return result.status;
}

std::atomic<bool> stop_busy{false};

int busy_main(int argc, char *argv[])
{
	volatile uint64_t x = 0;

	while (!stop_busy.load()) {
		for (int i = 0; i < 100000; i++) {
			x = x + static_cast<uint64_t>(i);
		}

		vyr_task_cancel_point();
	}

	return 0;
}

vyr_sem_t sleeper_sem;

// The sleeper first writes a 64 KiB local buffer, so its stack use is known to be at least that.
constexpr int kSleeperStackUse = 64 * 1024;

int sleeper_main(int argc, char *argv[])
{
	vyr_test::use_stack(kSleeperStackUse);
	vyr_sem_wait(&sleeper_sem);
	return 0;
}

class TopTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		hrt_init();
		cpuload_initialize_once();
	}
};

// The line of a task: pid, name, total ms, load in %, stack used/size, priorities, state, fds.
// Captures the load, the stack used, the stack size and the descriptor count.
std::smatch task_line(const std::string &text, const std::string &name, const std::string &prio)
{
	std::smatch m;
	const std::regex re("\n\033\\[K *[0-9]+ " + name + " +[0-9]+ +([0-9]+\\.[0-9]{3}) +([0-9]+)/([0-9]+) " + prio +
			    " \\(" + prio + "\\)  RUN +([0-9]+)\n");
	std::regex_search(text, m, re);
	return m;
}

TEST_F(TopTest, OnceListsTheTasksWithTheirPrioritiesAndLoad)
{
	stop_busy = false;
	vyr_sem_init(&sleeper_sem, 0);
	const vyr_task_t busy = vyr_task_spawn_cmd("busy_worker", SCHED_DEFAULT, 120, 2048, busy_main, nullptr);
	const vyr_task_t sleeper = vyr_task_spawn_cmd("sleeper", SCHED_DEFAULT, 45, 2048, sleeper_main, nullptr);
	ASSERT_GT(busy, 0);
	ASSERT_GT(sleeper, 0);

	std::string out;
	EXPECT_EQ(run_top("once", "", &out), 0);
	stop_busy = true;
	vyr_sem_post(&sleeper_sem);
	vyr_task_wait(busy, nullptr, vyr_clock_us() + 5000000);
	vyr_task_wait(sleeper, nullptr, vyr_clock_us() + 5000000);

	EXPECT_EQ(out.rfind("\033[2J\n\033[H\033[K PID COMMAND                   CPU(ms) CPU(%)  USED/STACK PRIO(BASE) STATE FD\n", 0), 0u)
			<< out;
	EXPECT_NE(out.find("\033[K   0 Idle Task  "), std::string::npos) << out;
	const std::smatch b = task_line(out, "busy_worker", "120");
	const std::smatch s = task_line(out, "sleeper", " 45");
	ASSERT_FALSE(b.empty()) << out;
	ASSERT_FALSE(s.empty()) << out;
	// The busy task spun through the whole second; even on a crowded machine it gets a share.
	EXPECT_GT(std::stod(b[1]), 1.0) << out;
	EXPECT_LT(std::stod(s[1]), std::stod(b[1])) << out;
	// Stacks as the host measures them: used (high-water mark) of the stack the thread has;
	// the descriptors are each task's standard streams.
	EXPECT_GE(std::stoi(s[2]), kSleeperStackUse) << out;
	EXPECT_LT(std::stoi(b[2]), std::stoi(s[2])) << out;
	EXPECT_EQ(std::stoi(s[3]), VYR_TASK_HOST_STACK_MIN) << out;
	EXPECT_EQ(s[4], "3") << out;
	EXPECT_EQ(b[4], "3") << out;
	EXPECT_NE(out.find("\033[KProcesses: "), std::string::npos);
	EXPECT_NE(out.find("\033[KCPU usage: "), std::string::npos);
	EXPECT_NE(out.find("\033[KUptime: "), std::string::npos);
	EXPECT_EQ(cpuload_monitor_count(), 0) << "monitoring ends with the command";
}

TEST_F(TopTest, AnotherArgumentPrintsTheUsageAndEndsMonitoring)
{
	std::string out;
	EXPECT_EQ(run_top("sometimes", "", &out), 0);
	EXPECT_NE(out.find("Usage: top"), std::string::npos) << out;
	EXPECT_NE(out.find("print load only once"), std::string::npos) << out;
	EXPECT_EQ(out.find("PID COMMAND"), std::string::npos);
	EXPECT_EQ(cpuload_monitor_count(), 0);
}

TEST_F(TopTest, TheLiveViewEndsOnItsKeysAndFailsWhenTheInputEnds)
{
	struct Case {
		const char *name;
		std::string input;
		int status;
	} cases[] = {
		{"q", "q", 0},
		{"c", "c", 0},
		{"ctrl-c", "\x03", 0},
		{"escape", "\x1b", 0},
		{"end of input", "", 1},
		{"other keys are ignored", "x", 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string out;
		EXPECT_EQ(run_top(nullptr, c.input, &out), c.status);
		EXPECT_NE(out.find("PID COMMAND"), std::string::npos) << "printed before looking at the keys";
		EXPECT_EQ(cpuload_monitor_count(), 0);
	}
}

} // namespace
