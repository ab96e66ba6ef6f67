/*
 * Exercises the task layer through its public calls: spawning, listing, waiting, deleting,
 * renaming, priorities, standard streams and stack reuse. Most tests spawn a small entry function
 * that posts g_probe.started once it is in a known state and then blocks on g_probe.release, so
 * the test can inspect it while it stands still. What a task saw comes back through g_probe, its
 * exit status or a pipe. The usual order is spawn, await_started, check, post release, join. The
 * join matters because TearDown destroys the semaphores that a held task still waits on.
 */
#include <vyr/tasks.h>
#include <vyr/print.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/sem.h>

#include "test_streams.h"

#include <support/stack_use.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using vyr_test::Pipe;
using vyr_test::read_to_end;

namespace
{

// Bound for anything a task is expected to finish; generous for slow sanitizer runs.
constexpr uint64_t kWaitUs = 10000000;

// The result is an absolute time, worked out anew at each call, so each wait gets its own full 10
// seconds rather than a share of one budget for the test.
uint64_t deadline()
{
	return vyr_clock_us() + kWaitUs;
}

// Task entries take no context but argv, so they share this with the test.
struct Probe {
	// Posted by a task to tell the test it has reached a known point; the waiting side is
	// await_started().
	vyr_sem_t started;
	// Posted by the test, once for each wait in a task. An entry that holds twice, such as
	// report_and_hold, needs two posts.
	vyr_sem_t release;
	// Usually the argument count a task received, but rename_and_hold stores the result of
	// vyr_task_set_name here.
	int argc;
	char argv[4][64];
	char name[64];
	vyr_task_t pid;
	// Set by entries just after the point where a deletion has to end them, so a value still false
	// after the join shows that the task stopped earlier.
	std::atomic<bool> reached_end;
};

// A single instance serves all tests, so a task left running by one test or table row would write
// into the probe of the next.
Probe g_probe;

class TasksTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Both semaphores start at 0, so the first wait on either one blocks until the other side
		// posts.
		ASSERT_EQ(vyr_sem_init(&g_probe.started, 0), 0);
		ASSERT_EQ(vyr_sem_init(&g_probe.release, 0), 0);
		g_probe.argc = 0;
		memset(g_probe.argv, 0, sizeof(g_probe.argv));
		memset(g_probe.name, 0, sizeof(g_probe.name));
		g_probe.pid = 0;
		g_probe.reached_end = false;
	}

	void TearDown() override
	{
		vyr_sem_destroy(&g_probe.started);
		vyr_sem_destroy(&g_probe.release);
	}

	// Fresh probe for the next row of a table.
	void reset()
	{
		// Destroying and creating the semaphores also drops posts that the previous row left over.
		// No task may still be waiting on them, so the previous row's task has to be joined first.
		TearDown();
		SetUp();
	}

	static void await_started()
	{
		// A failed ASSERT returns from this helper only; the calling test records the failure and
		// carries on with its next line.
		ASSERT_EQ(vyr_sem_wait_until(&g_probe.started, deadline()), 0) << "task did not start";
	}

	// Waits for the task to end and gives its exit status.
	static int join(vyr_task_t id)
	{
		// Stays in place when the wait fails, since a wait that times out leaves the status alone.
		// It matches no exit status the tests expect, so the caller's own comparison fails as
		// well.
		int status = -1000;
		EXPECT_EQ(vyr_task_wait(id, &status, deadline()), 0) << "task " << id << " did not end";
		return status;
	}

	// Searches a fresh snapshot of the live tasks. When the id is not among them, out keeps its
	// old content, so callers must test the result before they read it.
	static bool find(vyr_task_t id, vyr_task_info &out)
	{
		vyr_task_info all[VYR_TASK_MAX];
		const int n = vyr_task_list(all, VYR_TASK_MAX);

		// The list call returns the number of live tasks even when that is more than it copied, so
		// the loop is bounded by the array size too.
		for (int i = 0; i < n && i < VYR_TASK_MAX; i++) {
			if (all[i].id == id) {
				out = all[i];
				return true;
			}
		}

		return false;
	}
};

// Waits to be let go (so the caller can spoil its own argv first), records what it sees of
// itself, then holds until let go again.
int report_and_hold(int argc, char *argv[])
{
	vyr_sem_wait(&g_probe.release);
	g_probe.argc = argc;

	// Stops at the four rows the probe has; longer arguments are cut to 63 characters by snprintf.
	for (int i = 0; i < argc && i < 4; i++) {
		snprintf(g_probe.argv[i], sizeof(g_probe.argv[i]), "%s", argv[i]);
	}

	snprintf(g_probe.name, sizeof(g_probe.name), "%s", vyr_get_taskname());
	g_probe.pid = vyr_getpid();
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	return 42;
}

// The exit status is the argument count, with the task name as argv[0] included: a null argv gives
// 1, and 31 arguments give 32.
int return_argc(int argc, char *argv[])
{
	return argc;
}

// Each task parked here uses up one post of release, so a test that holds several tasks must post
// once for each of them.
int hold(int argc, char *argv[])
{
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	return 0;
}

TEST_F(TasksTest, RecordKeepsNamePriorityStackSizeAndACopyOfTheArguments)
{
	struct Row {
		const char *label;
		const char *name;
		// What remains of the name: at most 24 characters, so the 30-character row loses its last
		// six, "yz0123".
		const char *kept;
	} rows[] = {
		{"short name", "att_est", "att_est"},
		{"name of the longest kept length", "abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx"},
		{"longer name is cut", "abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
		{"empty name", "", ""},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		reset();
		char verb[] = "start";
		char flag[] = "-v";
		char *argv[] = {verb, flag, nullptr};

		const vyr_task_t id = vyr_task_spawn_cmd(row.name, SCHED_DEFAULT, 150, 3000, report_and_hold, argv);
		ASSERT_GT(id, 0);

		// The caller's argument storage may change or go away once the call returned.
		strcpy(verb, "XXXXX");
		argv[1] = nullptr;

		vyr_task_info info{};
		ASSERT_TRUE(find(id, info));
		EXPECT_STREQ(info.name, row.kept);
		EXPECT_EQ(info.priority, 150);
		EXPECT_EQ(info.stack_size, 3000);
		EXPECT_EQ(info.state, VYR_TASK_RUNNING);

		// First of two posts. The task reads its arguments only now, after the caller's storage
		// was overwritten, so correct values prove that the spawn made a copy.
		vyr_sem_post(&g_probe.release);
		await_started();
		// The name comes first, then "start" and "-v", which makes 3.
		EXPECT_EQ(g_probe.argc, 3);
		EXPECT_STREQ(g_probe.argv[0], row.kept);
		EXPECT_STREQ(g_probe.argv[1], "start");
		EXPECT_STREQ(g_probe.argv[2], "-v");
		EXPECT_STREQ(g_probe.name, row.kept);
		EXPECT_EQ(g_probe.pid, id);

		vyr_sem_post(&g_probe.release);
		EXPECT_EQ(join(id), 42);
		EXPECT_FALSE(find(id, info)) << "an ended task is still listed";
	}
}

TEST_F(TasksTest, APriorityChangeIsRecordedAndListedUntilTheTaskEnds)
{
	const vyr_task_t id = vyr_task_spawn_cmd("prio", SCHED_DEFAULT, 60, 2048, hold, nullptr);
	ASSERT_GT(id, 0);
	await_started();
	EXPECT_EQ(vyr_task_get_priority(id), 60);

	struct Row {
		const char *label;
		int priority;
		int result;
		int recorded;
	} rows[] = {
		{"raised", 234, 0, 234},
		{"below the range", SCHED_PRIORITY_MIN - 1, -EINVAL, 234},
		{"above the range", SCHED_PRIORITY_MAX + 1, -EINVAL, 234},
		{"back", 60, 0, 60},
	};

	// The rows depend on their order: both rejected changes expect the 234 left by the first row,
	// which shows that a refused call leaves the recorded priority alone.
	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		EXPECT_EQ(vyr_task_set_priority(id, row.priority), row.result);
		EXPECT_EQ(vyr_task_get_priority(id), row.recorded);
		vyr_task_info info{};
		ASSERT_TRUE(find(id, info));
		EXPECT_EQ(info.priority, row.recorded);
	}

	vyr_sem_post(&g_probe.release);
	EXPECT_EQ(join(id), 0);
	// The id is refused as soon as the task has ended, although its record can still be waited
	// for.
	EXPECT_EQ(vyr_task_get_priority(id), -ESRCH) << "an ended task";
	EXPECT_EQ(vyr_task_set_priority(id, 100), -ESRCH);
	EXPECT_EQ(vyr_task_get_priority(0), -ESRCH) << "no task has id 0";
}

// The host's scheduling of the calling thread, and whether the host lets it take a real-time
// priority at all (asked from a thread of its own, which ends with the answer).
struct HostSched {
	int policy;
	int priority;
};

// Takes a kernel thread id, not a vyr task id, which lets one thread read the scheduling of
// another. The other thread must still exist.
HostSched host_sched(pid_t tid)
{
	sched_param param{};
	sched_getparam(tid, &param);
	return {sched_getscheduler(tid), param.sched_priority};
}

bool host_allows_real_time()
{
	bool allowed = false;
	// A successful trial leaves its thread at SCHED_FIFO, so it must not be made on the caller.
	// The join makes the result ready to read.
	std::thread([&allowed] {
		sched_param param{};
		param.sched_priority = 1;
		allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
	}).join();
	return allowed;
}

// Kernel thread ids of the held tasks, indexed by the digit each one receives as its argument.
std::atomic<pid_t> g_hold_tid[4];

int hold_with_tid(int argc, char *argv[])
{
	// argv[0] is the task name, so the index is in argv[1]. The id is stored before started is
	// posted, so whoever has waited on started can read it.
	g_hold_tid[atoi(argv[1])].store(static_cast<pid_t>(syscall(SYS_gettid)));
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	return 0;
}

// Run in a process of its own (the switch is for the whole process and cannot be undone), after
// the fixture's set-up: what
// goes wrong is written to stderr, and the exit code is the number of faults.
int check_host_priorities()
{
	int faults = 0;
	const auto fault = [&faults](const std::string &what) {
		fprintf(stderr, "%s\n", what.c_str());
		faults++;
	};

	const bool allowed = host_allows_real_time();

	struct Row {
		const char *label;
		int scheduler;
		int priority;
		bool after_switch;
	} rows[] = {
		{"before the switch", SCHED_FIFO, 200, false},
		{"low", SCHED_FIFO, 60, true},
		{"high, round-robin", SCHED_RR, 234, true},
		{"normal scheduler", SCHED_OTHER, 250, true},
	};
	vyr_task_t ids[4]{};

	for (int i = 0; i < 4; i++) {
		// The switch happens once, between row 0 and row 1. Row 0 has after_switch false, so the
		// short-circuit keeps rows[-1] from being read; a first row with true would break that.
		if (rows[i].after_switch && !rows[i - 1].after_switch) {
			vyr_tasks_use_host_priorities();
		}

		// One character is enough for the indexes 0 to 3. The buffer lives for one pass of the
		// loop only, which is enough because the spawn copies its arguments.
		char index[2] = {static_cast<char>('0' + i), '\0'};
		char *argv[] = {index, nullptr};
		ids[i] = vyr_task_spawn_cmd("sched", rows[i].scheduler, rows[i].priority, 2048, hold_with_tid, argv);

		// Waiting for each task before spawning the next ensures that its slot in g_hold_tid is
		// filled. After a failure the later checks would have no thread to look at, so the
		// function returns at once.
		if (ids[i] <= 0 || vyr_sem_wait_until(&g_probe.started, deadline()) != 0) {
			fault(std::string(rows[i].label) + ": the task did not start");
			return faults;
		}
	}

	// All four tasks are still held here, so their kernel thread ids are valid for these reads.
	const HostSched before = host_sched(g_hold_tid[0]);
	const HostSched low = host_sched(g_hold_tid[1]);
	const HostSched high = host_sched(g_hold_tid[2]);
	const HostSched other = host_sched(g_hold_tid[3]);

	// Row 0 asked for SCHED_FIFO at 200 but came before the switch, and row 3 asked for
	// SCHED_OTHER at 250. Neither may end up with a real-time policy.
	if (before.policy != SCHED_OTHER || other.policy != SCHED_OTHER) {
		fault("a task created before the switch, or for the normal scheduler, left the normal scheduler");
	}

	if (allowed) {
		if (low.policy != SCHED_FIFO || high.policy != SCHED_RR) {
			fault("the tasks did not take their schedulers: " + std::to_string(low.policy) + ", "
			      + std::to_string(high.policy));
		}

		// Only the order is checked, not exact numbers: 60 must land below 234, and both must lie
		// from 1 up to just below the hardware thread's priority.
		if (!(1 <= low.priority && low.priority < high.priority && high.priority < VYR_HOST_HARDWARE_PRIORITY)) {
			fault("host priorities out of order: " + std::to_string(low.priority) + ", "
			      + std::to_string(high.priority));
		}

		// Raised above the other one, and back.
		vyr_task_set_priority(ids[1], 250);

		// 250 is above the 234 of the round-robin task, so the host priority derived from it must
		// be the higher one as well.
		if (host_sched(g_hold_tid[1]).priority <= high.priority) {
			fault("a raised priority was not applied");
		}

		vyr_task_set_priority(ids[1], 60);

		if (host_sched(g_hold_tid[1]).priority != low.priority) {
			fault("a priority set back was not applied");
		}

	} else if (low.policy != SCHED_OTHER || high.policy != SCHED_OTHER) {
		fault("a host that refuses real-time priorities: the tasks left the normal scheduler");
	}

	// A stand-in thread standing for hardware goes above every task, where the host allows it.
	HostSched wire{};
	// Differs from both expected answers, 1 for raised and 0 for refused, so a result that was not
	// written counts as a fault.
	int raised = -1;
	std::thread([&wire, &raised] {
		raised = vyr_host_thread_realtime();
		wire = host_sched(static_cast<pid_t>(syscall(SYS_gettid)));
	}).join();

	if (raised != (allowed ? 1 : 0) || wire.policy != (allowed ? SCHED_FIFO : SCHED_OTHER)
	    || (allowed && wire.priority != VYR_HOST_HARDWARE_PRIORITY)) {
		fault("the hardware thread: raised " + std::to_string(raised) + ", policy " + std::to_string(wire.policy)
		      + ", priority " + std::to_string(wire.priority));
	}

	// All four tasks wait on the same semaphore and any post may wake any of them, so the posts
	// are all made before the first wait.
	for (int i = 0; i < 4; i++) {
		vyr_sem_post(&g_probe.release);
	}

	for (int i = 0; i < 4; i++) {
		if (vyr_task_wait(ids[i], nullptr, deadline()) != 0) {
			fault("a task did not end");
		}
	}

	return faults;
}

TEST_F(TasksTest, OnTheHostClockTasksTakeRealTimePrioritiesInTheirOrderWhereTheHostAllows)
{
	// In this style the child process runs the test binary again from its start, instead of going
	// on from a fork of a process that may already have threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The check runs only in the child process, so switching to host priorities does not reach the
	// other tests. Exit code 0 means no faults were counted.
	EXPECT_EXIT(exit(check_host_priorities()), ::testing::ExitedWithCode(0), "");
}

int rename_and_hold(int argc, char *argv[])
{
	// The new name has 31 characters; the test expects the first 24 of them back, both from the
	// task itself and in the list.
	g_probe.argc = vyr_task_set_name("renamed_task_with_a_long_name_0");
	snprintf(g_probe.name, sizeof(g_probe.name), "%s", vyr_get_taskname());
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	return 0;
}

TEST_F(TasksTest, ATaskRenamesItself)
{
	const vyr_task_t id = vyr_task_spawn_cmd("first", SCHED_DEFAULT, 100, 2048, rename_and_hold, nullptr);
	ASSERT_GT(id, 0);
	await_started();
	EXPECT_EQ(g_probe.argc, 0);
	EXPECT_STREQ(g_probe.name, "renamed_task_with_a_long");
	vyr_task_info info{};
	ASSERT_TRUE(find(id, info));
	EXPECT_STREQ(info.name, "renamed_task_with_a_long");
	vyr_sem_post(&g_probe.release);
	join(id);

	EXPECT_EQ(vyr_task_set_name("x"), -ESRCH) << "the test thread is not a task";
	// The same thread got -ESRCH for a valid name, so the name is checked before the question
	// whether the caller is a task.
	EXPECT_EQ(vyr_task_set_name(nullptr), -EINVAL);
}

TEST_F(TasksTest, SpawnChecksItsArguments)
{
	static char x[] = "x";
	// With the task name in front, 31 arguments make an argc of 32, the most that is accepted. The
	// 32 in argv32 would make 33. The null pushed at the end closes each list and is not counted.
	std::vector<char *> argv31(31, x);
	argv31.push_back(nullptr);
	std::vector<char *> argv32(32, x);
	argv32.push_back(nullptr);
	// The name "t" takes 2 bytes of the argument room; one argument fills the rest exactly.
	std::string fits(VYR_TASK_ARGS_SIZE - 3, 'a');
	// One byte too many: 2 for "t" and its terminator, VYR_TASK_ARGS_SIZE - 2 letters and their
	// terminator add up to VYR_TASK_ARGS_SIZE + 1.
	std::string too_long(VYR_TASK_ARGS_SIZE - 2, 'a');
	char *argv_fits[] = {&fits[0], nullptr};
	char *argv_too_long[] = {&too_long[0], nullptr};

	constexpr int kStarts = 1000; // a task is created and returns its argc
	struct Row {
		const char *label;
		const char *name;
		int scheduler;
		int priority;
		int stack;
		vyr_main_t entry;
		char *const *argv;
		int expected;
		int expected_argc;
	} rows[] = {
		{"null name", nullptr, SCHED_DEFAULT, 100, 2048, return_argc, nullptr, -EINVAL, 0},
		{"null entry", "t", SCHED_DEFAULT, 100, 2048, nullptr, nullptr, -EINVAL, 0},
		{"priority below range", "t", SCHED_DEFAULT, SCHED_PRIORITY_MIN - 1, 2048, return_argc, nullptr, -EINVAL, 0},
		{"priority above range", "t", SCHED_DEFAULT, SCHED_PRIORITY_MAX + 1, 2048, return_argc, nullptr, -EINVAL, 0},
		{"lowest priority", "t", SCHED_DEFAULT, SCHED_PRIORITY_MIN, 2048, return_argc, nullptr, kStarts, 1},
		{"highest priority", "t", SCHED_DEFAULT, SCHED_PRIORITY_MAX, 2048, return_argc, nullptr, kStarts, 1},
		{"zero stack", "t", SCHED_DEFAULT, 100, 0, return_argc, nullptr, -EINVAL, 0},
		{"negative stack", "t", SCHED_DEFAULT, 100, -1, return_argc, nullptr, -EINVAL, 0},
		{"unknown scheduler", "t", 12345, 100, 2048, return_argc, nullptr, -EINVAL, 0},
		{"round-robin scheduler", "t", SCHED_RR, 100, 2048, return_argc, nullptr, kStarts, 1},
		{"31 arguments", "t", SCHED_DEFAULT, 100, 2048, return_argc, argv31.data(), kStarts, 32},
		{"32 arguments", "t", SCHED_DEFAULT, 100, 2048, return_argc, argv32.data(), -E2BIG, 0},
		{"arguments filling their room", "t", SCHED_DEFAULT, 100, 2048, return_argc, argv_fits, kStarts, 2},
		{"arguments beyond their room", "t", SCHED_DEFAULT, 100, 2048, return_argc, argv_too_long, -E2BIG, 0},
	};

	// With a null array and a maximum of 0 the call copies nothing and just returns the number of
	// live tasks.
	const int live_before = vyr_task_list(nullptr, 0);

	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		const vyr_task_t id = vyr_task_spawn_cmd(row.name, row.scheduler, row.priority, row.stack, row.entry, row.argv);

		// The other rows expect negative error codes, so the positive marker cannot be confused
		// with one of them.
		if (row.expected == kStarts) {
			ASSERT_GT(id, 0);
			EXPECT_EQ(join(id), row.expected_argc);

		} else {
			EXPECT_EQ(id, row.expected);
		}

		// Successful rows pass here too, after their join, so an ended task must have left the
		// count as well.
		EXPECT_EQ(vyr_task_list(nullptr, 0), live_before) << "a failed spawn left a record behind";
	}

	// Only the middle entry names a descriptor, one that is not open, so a single bad entry is
	// enough to refuse the spawn.
	const int bad_stdio[3] = {-1, 9999, -1};
	EXPECT_EQ(vyr_task_spawn_stdio("t", SCHED_DEFAULT, 100, 2048, return_argc, nullptr, bad_stdio), -EBADF);
	EXPECT_EQ(vyr_task_list(nullptr, 0), live_before);
}

TEST_F(TasksTest, UnknownTaskIdGivesEsrch)
{
	const vyr_task_t ended = vyr_task_spawn_cmd("ended", SCHED_DEFAULT, 100, 2048, return_argc, nullptr);
	ASSERT_GT(ended, 0);
	EXPECT_EQ(join(ended), 1);

	struct Row {
		const char *label;
		vyr_task_t id;
	} rows[] = {
		{"negative id", -3},
		{"id never handed out", ended + 100000},
		{"own id from a thread that is not a task", 0},
		{"task that has ended", ended},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		EXPECT_EQ(vyr_task_delete(row.id), -ESRCH);
	}

	// Uses an id beyond those handed out rather than the ended one, because waiting for a task
	// that ended a moment ago still succeeds.
	EXPECT_EQ(vyr_task_wait(ended + 100000, nullptr, deadline()), -ESRCH);
	EXPECT_EQ(vyr_getpid(), 0);
	EXPECT_STREQ(vyr_get_taskname(), "unknown");
}

// Deletes itself by its own id or by 0, as argv[1] says. If the call came back, both the flag and
// the "after" line would show it.
int print_delete_self(int argc, char *argv[])
{
	vyr_printf("before\n");

	if (strcmp(argv[1], "by id") == 0) {
		vyr_task_delete(vyr_getpid());

	} else {
		vyr_task_delete(0);
	}

	g_probe.reached_end = true;
	vyr_printf("after\n");
	return 0;
}

TEST_F(TasksTest, TaskDeletingItselfEndsThereAndClosesItsStreams)
{
	for (const char *how : {"by id", "by 0"}) {
		SCOPED_TRACE(how);
		// The semaphores are not used by this entry, so clearing the flag is enough here and a
		// full reset() is not needed.
		g_probe.reached_end = false;
		Pipe out;
		const int fds[3] = {-1, out.wr, -1};
		char *argv[] = {const_cast<char *>(how), nullptr};
		const vyr_task_t id = vyr_task_spawn_stdio("selfdel", SCHED_DEFAULT, 100, 2048, print_delete_self, argv, fds);
		ASSERT_GT(id, 0);
		// A pipe reports end of input only when no write end is open, so the test has to give up
		// its own before it can read to the end.
		out.close_write();

		std::string text;
		// The end of input shows that the task closed its copy of the pipe.
		EXPECT_TRUE(read_to_end(out.rd, text));
		EXPECT_EQ(text, "before\n");
		EXPECT_EQ(join(id), VYR_TASK_EXIT_DELETED);
		EXPECT_FALSE(g_probe.reached_end);
	}
}

// Blocked on a semaphore (not a cancellation point), then prints, which is one.
int hold_then_print(int argc, char *argv[])
{
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	vyr_printf("after release\n");
	g_probe.reached_end = true;
	return 0;
}

// Reads stdin until its end; every read is a cancellation point.
int read_until_end(int argc, char *argv[])
{
	vyr_sem_post(&g_probe.started);
	char c;

	// Ends on end of input or on an error. Getting past this loop sets reached_end, which the
	// deletion test takes as a failure.
	while (vyr_read_stdin(&c, 1) > 0) {
	}

	g_probe.reached_end = true;
	return 0;
}

TEST_F(TasksTest, DeletedTaskEndsAtItsNextCancellationPoint)
{
	struct Row {
		const char *label;
		vyr_main_t entry;
		bool wake_by_input; // else by the semaphore
	} rows[] = {
		{"blocked on a semaphore, then printing", hold_then_print, false},
		{"blocked reading stdin", read_until_end, true},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		reset();
		// The test keeps the write end open while the task runs. If it were closed, the read would
		// return end of input and the loop could finish normally instead of being ended by the
		// delete.
		Pipe in;
		Pipe out;
		const int fds[3] = {in.rd, out.wr, -1};
		const vyr_task_t id = vyr_task_spawn_stdio("victim", SCHED_DEFAULT, 100, 2048, row.entry, nullptr, fds);
		ASSERT_GT(id, 0);
		out.close_write();
		await_started();

		// A result of 0 means that the request was accepted, not that the task is gone; only the
		// join below shows that it ended.
		EXPECT_EQ(vyr_task_delete(id), 0);

		if (row.wake_by_input) {
			// The delete may find the task before its first read (it ends there) or blocked in
			// it (it ends at the next read, after this byte woke it).
			ASSERT_EQ(write(in.wr, "x", 1), 1);

		} else {
			// Blocked where it cannot end: still listed, marked.
			vyr_task_info info{};
			ASSERT_TRUE(find(id, info));
			EXPECT_EQ(info.state, VYR_TASK_DELETING);
			EXPECT_EQ(vyr_task_delete(id), 0) << "a second delete of a marked task";
			vyr_sem_post(&g_probe.release);
		}

		EXPECT_EQ(join(id), VYR_TASK_EXIT_DELETED);
		EXPECT_FALSE(g_probe.reached_end);
		std::string text;
		EXPECT_TRUE(read_to_end(out.rd, text));
		// The print ends a marked task before it writes anything, so "after release" must not
		// appear.
		EXPECT_EQ(text, "");
		EXPECT_EQ(vyr_task_delete(id), -ESRCH);
	}
}

vyr_mutex_t g_held_mutex;
// Set between the print inside the lock and the unlock, so true proves that the marked task came
// back from that print.
std::atomic<bool> g_printed_while_holding{false};

// Prints inside a locked section while it is being deleted, then prints again after it.
int print_while_holding_a_mutex(int argc, char *argv[])
{
	// The mutex is taken before started is posted, so the test's delete is sure to find it held.
	vyr_mutex_lock(&g_held_mutex);
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	vyr_printf("inside\n");
	g_printed_while_holding = true;
	vyr_mutex_unlock(&g_held_mutex);
	vyr_printf("outside\n");
	g_probe.reached_end = true;
	return 0;
}

TEST_F(TasksTest, DeletedTaskHoldingAMutexEndsOnlyAfterReleasingIt)
{
	ASSERT_EQ(vyr_mutex_init(&g_held_mutex), 0);
	g_printed_while_holding = false;
	Pipe out;
	const int fds[3] = {-1, out.wr, -1};
	const vyr_task_t id = vyr_task_spawn_stdio("holder", SCHED_DEFAULT, 100, 2048,
				print_while_holding_a_mutex, nullptr, fds);
	ASSERT_GT(id, 0);
	out.close_write();
	await_started();

	// Marked while it holds the mutex; its print inside the locked section must not end it.
	EXPECT_EQ(vyr_task_delete(id), 0);
	// Posted only after the delete, so that both prints are made by a task already marked. The
	// first is written and returns; the second ends the task before "outside" goes out.
	vyr_sem_post(&g_probe.release);

	EXPECT_EQ(join(id), VYR_TASK_EXIT_DELETED);
	EXPECT_TRUE(g_printed_while_holding.load());
	EXPECT_FALSE(g_probe.reached_end) << "the print after the unlock is where it ends";
	std::string text;
	EXPECT_TRUE(read_to_end(out.rd, text));
	EXPECT_EQ(text, "inside\n");

	// Released: another thread takes it at once.
	EXPECT_EQ(vyr_mutex_trylock(&g_held_mutex), 0);
	vyr_mutex_unlock(&g_held_mutex);
	vyr_mutex_destroy(&g_held_mutex);
}

int burn_cpu_then_hold(int argc, char *argv[])
{
	timespec ts{};

	// Measures the CPU time of this thread, not time passed, so being preempted does not shorten
	// the work. The seconds are tested too because tv_nsec starts again at each full second: 1.005
	// s has only 5000000 there and would look like less than 30 ms.
	do {
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	} while (ts.tv_sec == 0 && ts.tv_nsec < 30 * 1000000);

	// started is posted in here, after the burning, so the test finds at least 30000 microseconds
	// on record once it wakes.
	return hold(argc, argv);
}

TEST_F(TasksTest, TaskListGivesEachTasksOwnCpuTimeAndCopiesAtMostMax)
{
	const vyr_task_t busy = vyr_task_spawn_cmd("busy", SCHED_DEFAULT, 120, 4000, burn_cpu_then_hold, nullptr);
	ASSERT_GT(busy, 0);
	await_started();
	const vyr_task_t idle = vyr_task_spawn_cmd("idle", SCHED_DEFAULT, 110, 2000, hold, nullptr);
	ASSERT_GT(idle, 0);
	await_started();

	vyr_task_info all[VYR_TASK_MAX];
	const int n = vyr_task_list(all, VYR_TASK_MAX);
	ASSERT_EQ(n, 2);
	// The order of the list is not taken for granted; the two id checks that follow catch the case
	// where neither entry is the busy task.
	const vyr_task_info &b = all[0].id == busy ? all[0] : all[1];
	const vyr_task_info &i = all[0].id == busy ? all[1] : all[0];
	ASSERT_EQ(b.id, busy);
	ASSERT_EQ(i.id, idle);
	EXPECT_GE(b.cpu_time_us, 30000u);
	// The idle task only started and blocked; far less than the busy task's 30 ms.
	EXPECT_LT(i.cpu_time_us, 15000u);

	vyr_task_info one[2];
	// Task ids are positive, so this mark shows whether the call with a maximum of 1 touched the
	// second entry.
	one[1].id = -77;
	EXPECT_EQ(vyr_task_list(one, 1), 2) << "the count is of all live tasks";
	EXPECT_TRUE(one[0].id == busy || one[0].id == idle);
	EXPECT_EQ(one[1].id, -77) << "wrote beyond max";
	EXPECT_EQ(vyr_task_list(nullptr, 1), -EINVAL);

	// Two posts for two held tasks; either task may take either post, so both are made before the
	// first join.
	vyr_sem_post(&g_probe.release);
	vyr_sem_post(&g_probe.release);
	join(busy);
	join(idle);
	EXPECT_EQ(vyr_task_list(nullptr, 0), 0);
}

// 98304 bytes, far more than the 2000-byte board stack the deep task asks for. This works because
// the task runs on the larger host stack.
constexpr size_t kDeepBytes = 96 * 1024;

// Uses its stack deeply and opens two files; closes one after the first release.
int deep_with_files(int argc, char *argv[])
{
	// Done before started is posted, so the deepest use has already happened when the test first
	// reads the list.
	vyr_test::use_stack(kDeepBytes);
	const int a = vyr_open("/a.txt", O_WRONLY | O_CREAT, 0644);
	const int b = vyr_open("/b.txt", O_WRONLY | O_CREAT, 0644);
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	vyr_close(a);
	// A second started post tells the test that the file is closed; without it the descriptor
	// count could be read too early.
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	vyr_close(b);
	return a >= 0 && b >= 0 ? 0 : 1;
}

// Holds on a release of its own (the deep task waits on the probe's).
vyr_sem_t light_release;

int light_hold(int argc, char *argv[])
{
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&light_release);
	return 0;
}

TEST_F(TasksTest, TaskListMeasuresEachTasksStackUseAndCountsItsOpenDescriptors)
{
	char dir[] = "/tmp/vyr_tasks_XXXXXX";
	// mkdtemp replaces the X characters in place, so dir must be a writable array and holds the
	// real path afterwards.
	ASSERT_NE(mkdtemp(dir), nullptr);
	// Must come before the deep task is spawned, because that task opens "/a.txt" and "/b.txt" as
	// soon as it runs and they have to land in the temporary directory.
	ASSERT_EQ(vyr_fs_set_root(dir), 0);

	// A descriptor of the test's own thread belongs to no task.
	const int mine = vyr_open("/mine.txt", O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(mine, 0);

	const vyr_task_t deep = vyr_task_spawn_cmd("deep", SCHED_DEFAULT, 100, 2000, deep_with_files, nullptr);
	ASSERT_GT(deep, 0);
	await_started();
	// Has to be ready before the light task exists, since that task waits on it right after its
	// start.
	ASSERT_EQ(vyr_sem_init(&light_release, 0), 0);
	const vyr_task_t light = vyr_task_spawn_cmd("light", SCHED_DEFAULT, 100, 300000, light_hold, nullptr);
	ASSERT_GT(light, 0);
	await_started();

	vyr_task_info d{};
	vyr_task_info l{};
	ASSERT_TRUE(find(deep, d));
	ASSERT_TRUE(find(light, l));

	// The host gives a small board stack its minimum, a large one its size (whole pages).
	const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
	EXPECT_EQ(d.stack_size, 2000);
	EXPECT_EQ(d.host_stack_size, VYR_TASK_HOST_STACK_MIN);
	EXPECT_EQ(l.stack_size, 300000);
	// Rounds up to whole pages. With pages of 4096 bytes, 304095 / 4096 gives 74, and 74 * 4096 is
	// 303104.
	EXPECT_EQ(l.host_stack_size, (300000 + page - 1) / page * page);

	EXPECT_GE(d.stack_used, static_cast<int>(kDeepBytes));
	EXPECT_LT(d.stack_used, d.host_stack_size);
	EXPECT_GT(l.stack_used, 0);
	// The light task must stay at least 48 KiB below the deep one, which shows that each task's
	// stack is measured on its own.
	EXPECT_LT(l.stack_used, d.stack_used - static_cast<int>(kDeepBytes) / 2) << "only started and blocked";

	// Standard streams and the files the task opened.
	EXPECT_EQ(d.fd_count, 3 + 2);
	EXPECT_EQ(l.fd_count, 3);

	// Releases the light task alone. On a shared semaphore this post could have woken the deep
	// task, whose descriptors are still to be checked.
	vyr_sem_post(&light_release);
	join(light);

	vyr_sem_post(&g_probe.release);
	await_started();
	ASSERT_TRUE(find(deep, d));
	EXPECT_EQ(d.fd_count, 3 + 1) << "one closed";
	EXPECT_GE(d.stack_used, static_cast<int>(kDeepBytes)) << "the high-water mark stays";

	vyr_sem_post(&g_probe.release);
	EXPECT_EQ(join(deep), 0);
	// Only after the light task was joined, because it waits on this semaphore until released.
	vyr_sem_destroy(&light_release);
	vyr_close(mine);
	vyr_fs_set_root(nullptr);
	std::filesystem::remove_all(dir);
}

// The result of the wait becomes the exit status, which is how the test gets to see -EDEADLK. The
// deadline bounds the call in case it does wait.
int wait_for_self(int argc, char *argv[])
{
	return vyr_task_wait(vyr_getpid(), nullptr, deadline());
}

// Where the calling thread's stack begins (its lowest byte), and the thread's host id.
struct StackNote {
	std::atomic<void *> lo{nullptr};
	std::atomic<pid_t> tid{0};
};

StackNote g_stack_note;

// Asks pthreads for the real bounds of the running thread's stack; pthread_attr_getstack gives the
// lowest address. If the query fails lo stays null, which the test rejects. Callers must run this
// before they end or post started, since the test reads the note right after that.
void note_own_stack()
{
	pthread_attr_t attr;
	void *lo = nullptr;
	size_t size = 0;

	if (pthread_getattr_np(pthread_self(), &attr) == 0) {
		pthread_attr_getstack(&attr, &lo, &size);
		pthread_attr_destroy(&attr);
	}

	g_stack_note.lo = lo;
	g_stack_note.tid = static_cast<pid_t>(syscall(SYS_gettid));
}

int deep_and_end(int argc, char *argv[])
{
	note_own_stack();
	vyr_test::use_stack(kDeepBytes);
	return 0;
}

int note_stack_and_hold(int argc, char *argv[])
{
	note_own_stack();
	vyr_sem_post(&g_probe.started);
	vyr_sem_wait(&g_probe.release);
	return 0;
}

// True when the page right below lo is mapped without any access (a guard page).
bool guard_page_below(const void *lo)
{
	FILE *maps = fopen("/proc/self/maps", "r");

	if (maps == nullptr) {
		return false;
	}

	char line[512];
	bool guarded = false;

	while (!guarded && fgets(line, sizeof(line), maps) != nullptr) {
		unsigned long start = 0;
		unsigned long end = 0;
		char perms[5] = {};

		// A line starts with the address range and four permission characters, such as "---p";
		// perms has a fifth byte for the terminator.
		if (sscanf(line, "%lx-%lx %4s", &start, &end, perms) == 3) {
			// The region must end exactly at lo, span at least one page and have no read, write or
			// execute right. The fourth character, private or shared, is not compared.
			guarded = end == reinterpret_cast<uintptr_t>(lo) && end - start >= static_cast<unsigned long>(sysconf(_SC_PAGESIZE))
				  && strncmp(perms, "---", 3) == 0;
		}
	}

	fclose(maps);
	return guarded;
}

TEST_F(TasksTest, AStackLeftByAnEndedTaskIsFilledAgainForTheNextAndKeepsItsGuardPage)
{
	// A board stack size no other task here asks for, so the only stack of its host size that
	// can be kept is the deep task's.
	constexpr int kStack = 290000;
	const vyr_task_t deep = vyr_task_spawn_cmd("deep", SCHED_DEFAULT, 100, kStack, deep_and_end, nullptr);
	ASSERT_GT(deep, 0);
	EXPECT_EQ(join(deep), 0);
	void *const deep_lo = g_stack_note.lo.load();
	ASSERT_NE(deep_lo, nullptr);

	// The stack is free once the host thread is gone, a moment after the task ended.
	const std::string thread_dir = "/proc/self/task/" + std::to_string(g_stack_note.tid.load());
	const uint64_t end = deadline();

	// The join returns before the host thread has quite gone. Its directory under /proc vanishes
	// with the thread, so the loop polls for that and gives up at the deadline, which the
	// assertion below then reports.
	while (std::filesystem::exists(thread_dir) && vyr_clock_us() < end) {
		std::this_thread::yield();
	}

	ASSERT_FALSE(std::filesystem::exists(thread_dir)) << "the deep task's thread did not end";

	const vyr_task_t next = vyr_task_spawn_cmd("next", SCHED_DEFAULT, 100, kStack, note_stack_and_hold, nullptr);
	ASSERT_GT(next, 0);
	await_started();
	// The same lowest address means the same stack memory, which the two checks on use and guard
	// page rely on.
	EXPECT_EQ(g_stack_note.lo.load(), deep_lo) << "the ended task's stack was not used again";

	vyr_task_info info{};
	ASSERT_TRUE(find(next, info));
	const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
	// With pages of 4096 bytes, 290000 becomes 71 pages, or 290816 bytes.
	EXPECT_EQ(info.host_stack_size, (kStack + page - 1) / page * page);
	EXPECT_GT(info.stack_used, 0);
	// The deep task wrote 98304 bytes into this same stack. A measure that still counted them
	// would come out far above the 49152 allowed here.
	EXPECT_LT(info.stack_used, static_cast<int>(kDeepBytes) / 2) << "the last task's use is not the new one's";
	EXPECT_TRUE(guard_page_below(deep_lo)) << "no guard page below the stack";

	vyr_sem_post(&g_probe.release);
	EXPECT_EQ(join(next), 0);
}

TEST_F(TasksTest, WaitGivesUpAtItsDeadlineAndRefusesToWaitForItself)
{
	const vyr_task_t id = vyr_task_spawn_cmd("holder", SCHED_DEFAULT, 100, 2048, hold, nullptr);
	ASSERT_GT(id, 0);
	int status = 123;
	EXPECT_EQ(vyr_task_wait(id, &status, vyr_clock_us() + 20000), -ETIMEDOUT);
	// A wait that timed out leaves the caller's status as it was; join() depends on this for its
	// -1000.
	EXPECT_EQ(status, 123);
	vyr_sem_post(&g_probe.release);
	EXPECT_EQ(join(id), 0);

	const vyr_task_t self = vyr_task_spawn_cmd("selfwait", SCHED_DEFAULT, 100, 2048, wait_for_self, nullptr);
	ASSERT_GT(self, 0);
	EXPECT_EQ(join(self), -EDEADLK);
}

TEST_F(TasksTest, IdsIncreaseAndSlotsOfEndedTasksAreReusedOldestFirst)
{
	std::vector<vyr_task_t> ids;

	// Each task is joined before the next spawn, so the table is never full of live tasks. Three
	// times its size forces the slots of ended tasks to be used again.
	for (int k = 0; k < 3 * VYR_TASK_MAX; k++) {
		const vyr_task_t id = vyr_task_spawn_cmd("short", SCHED_DEFAULT, 100, 2048, return_argc, nullptr);
		ASSERT_GT(id, 0) << "spawn " << k;

		if (!ids.empty()) {
			// Strictly greater, so a reused slot gets a new id and an old id cannot come to mean a
			// different task.
			EXPECT_GT(id, ids.back());
		}

		ids.push_back(id);
		EXPECT_EQ(join(id), 1);
	}

	// The newest ended records are still there to be waited for, the oldest were reused.
	EXPECT_EQ(vyr_task_wait(ids.back(), nullptr, deadline()), 0);
	EXPECT_EQ(vyr_task_wait(ids.front(), nullptr, deadline()), -ESRCH);
}

TEST_F(TasksTest, FullTableGivesEagainAndFreesUpAgain)
{
	std::vector<vyr_task_t> ids;

	for (;;) {
		const vyr_task_t id = vyr_task_spawn_cmd("filler", SCHED_DEFAULT, 100, 2048, hold, nullptr);

		if (id < 0) {
			EXPECT_EQ(id, -EAGAIN);
			break;
		}

		ids.push_back(id);
		// Stops the loop if spawning goes on succeeding beyond the table size, as it would
		// otherwise have no end.
		ASSERT_LE(ids.size(), static_cast<size_t>(VYR_TASK_MAX));
	}

	EXPECT_EQ(ids.size(), static_cast<size_t>(VYR_TASK_MAX));

	// The semaphore counts its posts, so a task that has not reached its wait yet still finds one.
	// No started handshake is needed here.
	for (size_t k = 0; k < ids.size(); k++) {
		vyr_sem_post(&g_probe.release);
	}

	for (vyr_task_t id : ids) {
		EXPECT_EQ(join(id), 0);
	}

	const vyr_task_t again = vyr_task_spawn_cmd("again", SCHED_DEFAULT, 100, 2048, return_argc, nullptr);
	ASSERT_GT(again, 0);
	EXPECT_EQ(join(again), 1);
}

// Gives 136080 bytes for each printer: 286 long lines of 308 bytes and 1714 short ones of 28.
constexpr int kLines = 2000;

// Line k of printer `label`; every seventh line is longer than the print call's stack buffer.
std::string printer_line(const char *label, int k)
{
	char head[32];
	snprintf(head, sizeof(head), "%s %04d ", label, k);
	const size_t pad = (k % 7 == 0) ? 300 : 20;
	return std::string(head) + std::string(pad, label[0]) + "\n";
}

int printer(int argc, char *argv[])
{
	const char *label = argv[1];
	vyr_sem_wait(&g_probe.release);

	for (int k = 0; k < kLines; k++) {
		const int pad = (k % 7 == 0) ? 300 : 20;
		// Room for the longest fill of 300 letters and the terminator.
		char fill[301];
		memset(fill, label[0], static_cast<size_t>(pad));
		fill[pad] = '\0';

		if (vyr_printf("%s %04d %s\n", label, k, fill) < 0) {
			return 1;
		}
	}

	return 0;
}

TEST_F(TasksTest, ConcurrentPrintersEachWriteOnlyToTheirOwnStdout)
{
	Pipe out_a;
	Pipe out_b;
	char a[] = "A";
	char b[] = "B";
	char *argv_a[] = {a, nullptr};
	char *argv_b[] = {b, nullptr};
	const int fds_a[3] = {-1, out_a.wr, -1};
	const int fds_b[3] = {-1, out_b.wr, -1};
	const vyr_task_t ta = vyr_task_spawn_stdio("printer_a", SCHED_DEFAULT, 100, 2048, printer, argv_a, fds_a);
	const vyr_task_t tb = vyr_task_spawn_stdio("printer_b", SCHED_DEFAULT, 100, 2048, printer, argv_b, fds_b);
	ASSERT_GT(ta, 0);
	ASSERT_GT(tb, 0);
	out_a.close_write();
	out_b.close_write();

	// Both start printing at once.
	vyr_sem_post(&g_probe.release);
	vyr_sem_post(&g_probe.release);

	// Both pipes are read together, and before the joins. Each printer writes more than a Linux
	// pipe holds by default (65536 bytes), so an unread one would block its printer and the join
	// would time out.
	const int rd[2] = {out_a.rd, out_b.rd};
	std::string text[2];
	EXPECT_TRUE(read_to_end(rd, text, 2));
	EXPECT_EQ(join(ta), 0);
	EXPECT_EQ(join(tb), 0);

	for (int which = 0; which < 2; which++) {
		const char *label = which == 0 ? "A" : "B";
		SCOPED_TRACE(label);
		std::string expected;

		for (int k = 0; k < kLines; k++) {
			expected += printer_line(label, k);
		}

		// Whole text compared: a foreign, torn or missing line shows as a mismatch.
		EXPECT_EQ(text[which].size(), expected.size());
		// Comparing inside EXPECT_TRUE keeps a mismatch from printing both long texts in full.
		EXPECT_TRUE(text[which] == expected);
	}
}

int child_reads_line(int argc, char *argv[])
{
	char line[64] {};
	size_t len = 0;

	// Leaves the last byte untouched, so the zero from the initialization ends the string even
	// when the input fills the buffer.
	while (len + 1 < sizeof(line)) {
		const ssize_t n = vyr_read_stdin(&line[len], 1);

		// len goes up only when a byte was read, because the first test cuts the expression short.
		// The newline is therefore kept in the line, and the print below adds none of its own.
		if (n <= 0 || line[len++] == '\n') {
			break;
		}
	}

	vyr_printf("child read: %s", line);
	vyr_eprintf("child err\n");
	return 5;
}

int parent_spawns_child(int argc, char *argv[])
{
	const vyr_task_t child = vyr_task_spawn_cmd("child", SCHED_DEFAULT, 100, 2048, child_reads_line, nullptr);

	if (child < 0) {
		return 1;
	}

	int status = -1;
	// Waiting before printing fixes the order of the two lines in the shared output: the child's
	// comes first, then the parent's with the exit status 5.
	vyr_task_wait(child, &status, deadline());
	vyr_printf("parent: child ended %d\n", status);
	vyr_eprintf("parent err\n");
	return 0;
}

TEST_F(TasksTest, SpawnedTaskInheritsItsCreatorsStreams)
{
	Pipe in;
	Pipe out;
	Pipe err;
	const int fds[3] = {in.rd, out.wr, err.wr};
	const vyr_task_t parent = vyr_task_spawn_stdio("parent", SCHED_DEFAULT, 100, 2048, parent_spawns_child, nullptr, fds);
	ASSERT_GT(parent, 0);
	// The parent task has its own copies by the time the spawn returns, so the test can close
	// these ends. The two write ends must be closed for the reads below to reach an end.
	in.close_read();
	out.close_write();
	err.close_write();
	ASSERT_EQ(write(in.wr, "hello\n", 6), 6);

	const int rd[2] = {out.rd, err.rd};
	std::string text[2];
	// Both pipes end only when parent and child have closed their copies.
	EXPECT_TRUE(read_to_end(rd, text, 2));
	EXPECT_EQ(text[0], "child read: hello\nparent: child ended 5\n");
	EXPECT_EQ(text[1], "child err\nparent err\n");
	EXPECT_EQ(join(parent), 0);
}

int print_from_child(int argc, char *argv[])
{
	return vyr_printf("from child\n") > 0 ? 0 : 1;
}

TEST_F(TasksTest, ThreadThatIsNotATaskSetsItsOwnStreams)
{
	Pipe out;
	int child_status = -1;

	// Runs in a thread of its own so that the changed streams belong to that thread; the last
	// check confirms that the test's thread still has descriptor 1.
	std::thread thread([&] {
		EXPECT_EQ(vyr_stdio_fd(VYR_STDOUT), 1);
		const int fds[3] = {-1, out.wr, -1};
		// A failed ASSERT leaves only the lambda, so the test goes on to the join and the text
		// comparison.
		ASSERT_EQ(vyr_set_stdio(fds), 0);
		EXPECT_EQ(vyr_stdio_fd(VYR_STDIN), 0) << "an entry of -1 keeps the stream";
		EXPECT_NE(vyr_stdio_fd(VYR_STDOUT), 1);
		vyr_printf("from thread\n");

		const vyr_task_t child = vyr_task_spawn_cmd("child", SCHED_DEFAULT, 100, 2048, print_from_child, nullptr);
		ASSERT_GT(child, 0);
		// Joined before the next print, which puts "from child" between the two lines of this
		// thread.
		child_status = join(child);

		const int stdout_fd = vyr_stdio_fd(VYR_STDOUT);
		const int bad[3] = {-1, -1, 9999};
		// The third entry alone is bad, yet the whole set is refused and stdout still points to
		// the pipe, as the "still here" line also shows.
		EXPECT_EQ(vyr_set_stdio(bad), -EBADF);
		EXPECT_EQ(vyr_set_stdio(nullptr), -EINVAL);
		EXPECT_EQ(vyr_stdio_fd(VYR_STDOUT), stdout_fd) << "a failed set changed the streams";
		vyr_printf("still here\n");
	});
	thread.join();
	out.close_write();

	std::string text;
	// The end of input shows the thread's own copy was closed when it ended.
	EXPECT_TRUE(read_to_end(out.rd, text));
	EXPECT_EQ(text, "from thread\nfrom child\nstill here\n");
	EXPECT_EQ(child_status, 0);
	EXPECT_EQ(vyr_stdio_fd(VYR_STDOUT), 1) << "another thread's streams leaked into this one";
}

// Passes the result of the print on as the exit status, so the test can read the error code from
// the join.
int print_once(int argc, char *argv[])
{
	return vyr_printf("nobody reads this\n");
}

TEST_F(TasksTest, PrintingToAClosedReaderFailsInsteadOfEndingTheProcess)
{
	Pipe out;
	// Closed before the spawn, so the first write already finds no reader. Such a write raises
	// SIGPIPE, whose default action ends the whole process; the test expects -EPIPE from the print
	// instead.
	out.close_read();
	const int fds[3] = {-1, out.wr, -1};
	const vyr_task_t id = vyr_task_spawn_stdio("orphan", SCHED_DEFAULT, 100, 2048, print_once, nullptr, fds);
	ASSERT_GT(id, 0);
	EXPECT_EQ(join(id), -EPIPE);
}

} // namespace
