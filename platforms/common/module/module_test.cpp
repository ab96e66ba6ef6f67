#define MODULE_NAME "module_test"

#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_usage.h>

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/tasks.h>
#include <vyr/tim.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include "test_console.h"
#include <support/thread_state.h>
#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Builds a null-terminated argument vector from texts that outlive it.
class Args
{
public:
	Args(std::initializer_list<const char *> args)
	{
		for (const char *a : args) {
			_storage.emplace_back(a);
		}

		for (std::string &s : _storage) {
			_argv.push_back(&s[0]);
		}

		_argv.push_back(nullptr);
	}

	int argc() const { return static_cast<int>(_storage.size()); }
	char **argv() { return _argv.data(); }

private:
	std::vector<std::string> _storage;
	std::vector<char *> _argv;
};

template<class M>
int run_command(std::initializer_list<const char *> args)
{
	Args a(args);
	return M::main(a.argc(), a.argv());
}

int print_test_usage(const char *name, const char *reason)
{
	if (reason != nullptr) {
		VYR_WARN("%s\n", reason);
	}

	PRINT_MODULE_USAGE_NAME(name, "test");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	return 0;
}

// A module with its own task. While `ignore_stop` is set its task neither looks at the stop
// request nor ends by itself (but, like any task that prints or sleeps, it can be deleted).
class TaskModule : public ModuleBase<TaskModule>
{
public:
	~TaskModule() override { destroyed++; }

	static int task_spawn(int argc, char *argv[])
	{
		const int ret = start_task("task_module", SCHED_DEFAULT, SCHED_PRIORITY_DEFAULT, 2000, argv, false);
		last_task_id = _task_id;
		return ret;
	}

	static TaskModule *instantiate(int argc, char *argv[])
	{
		// argv[0] is the verb, then its arguments.
		started_with = (argc >= 2) ? argv[1] : "";
		return new TaskModule();
	}

	static int custom_command(int argc, char *argv[])
	{
		if (strcmp(argv[0], "ping") == 0) {
			return 7;
		}

		return print_usage("unknown command");
	}

	static int print_usage(const char *reason = nullptr) { return print_test_usage("task_module", reason); }

	void run() override
	{
		while (!should_exit() || ignore_stop.load()) {
			vyr_task_cancel_point();
			vyr_usleep(1000);
		}
	}

	static std::atomic<bool> ignore_stop;
	static std::atomic<int> destroyed;
	static std::atomic<int> last_task_id;
	static std::string started_with;
};

std::atomic<bool> TaskModule::ignore_stop{false};
std::atomic<int> TaskModule::destroyed{0};
std::atomic<int> TaskModule::last_task_id{0};
std::string TaskModule::started_with;

// A module whose object must exist when "start" returns, and whose object cannot be created.
class WaitingModule : public ModuleBase<WaitingModule>
{
public:
	static int task_spawn(int argc, char *argv[])
	{
		// The task's id is kept before the wait, which forgets it when it gives up.
		const int ret = start_task("waiting_module", SCHED_DEFAULT, SCHED_PRIORITY_DEFAULT, 2000, argv, false);
		last_task_id = _task_id;
		return ret < 0 ? ret : wait_until_running();
	}

	static WaitingModule *instantiate(int argc, char *argv[]) { return nullptr; }
	static int custom_command(int argc, char *argv[]) { return print_usage("unknown command"); }
	static int print_usage(const char *reason = nullptr) { return print_test_usage("waiting_module", reason); }

	static std::atomic<int> last_task_id;
};

std::atomic<int> WaitingModule::last_task_id{0};

// A module whose object the shell makes, and whose verbs answer with hooks of its own. Its task
// holds before it runs the object while `hold` is set; `spawn_as` picks how its start goes.
class MadeModule : public ModuleBase<MadeModule>
{
public:
	enum class Spawn { Runs, NoObject, TaskRefused };

	~MadeModule() override { destroyed++; }

	static int task_spawn(int argc, char *argv[])
	{
		switch (spawn_as) {
		case Spawn::NoObject: return start_task_with(nullptr, "made_module", SCHED_DEFAULT, SCHED_PRIORITY_DEFAULT, 2000);

		// No such scheduling policy: the task cannot be created.
		case Spawn::TaskRefused: return start_task_with(new MadeModule(), "made_module", 12345, SCHED_PRIORITY_DEFAULT, 2000);

		case Spawn::Runs: break;
		}

		const int ret = start_task_with(new MadeModule(), "made_module", SCHED_DEFAULT, SCHED_PRIORITY_DEFAULT, 2000);
		last_task_id = _task_id;
		return ret;
	}

	static int custom_command(int argc, char *argv[]) { return print_usage("unknown command"); }
	static int print_usage(const char *reason = nullptr) { return print_test_usage("made_module", reason); }

	static int start_while_running()
	{
		VYR_INFO("made: running already");
		return 3;
	}

	static int start_failed(int ret)
	{
		VYR_INFO("made: start failed (%d)", ret);
		return 4;
	}

	static int status_without_object()
	{
		VYR_INFO("made: stopped");
		return 5;
	}

	static int stop_while_stopped()
	{
		VYR_INFO("made: not running");
		return 6;
	}

	// Asks and returns: the task ends on its own time.
	static int stop_instance(MadeModule &object)
	{
		object.request_stop();
		return 0;
	}

	void run() override
	{
		while (hold.load()) {
			vyr_usleep(1000);
		}

		while (!should_exit()) {
			vyr_usleep(1000);
		}
	}

	static Spawn spawn_as;
	static std::atomic<bool> hold;
	static std::atomic<int> destroyed;
	static std::atomic<int> last_task_id;
};

MadeModule::Spawn MadeModule::spawn_as = MadeModule::Spawn::Runs;
std::atomic<bool> MadeModule::hold{false};
std::atomic<int> MadeModule::destroyed{0};
std::atomic<int> MadeModule::last_task_id{0};

// A module on a work queue. While `ignore_stop` is set it is never scheduled, so it cannot see
// the stop request.
class WqModule : public ModuleBase<WqModule>, public vyr::ScheduledWorkItem
{
public:
	WqModule() : ScheduledWorkItem("wq_module", vyr::wq_configurations::lp_default) {}
	~WqModule() override { destroyed++; }

	static int task_spawn(int argc, char *argv[]) { return start_work_item(new WqModule()); }

	static int custom_command(int argc, char *argv[]) { return print_usage("unknown command"); }
	static int print_usage(const char *reason = nullptr) { return print_test_usage("wq_module", reason); }

	int print_status() override
	{
		VYR_INFO("runs: %d", runs.load() > 0 ? 1 : 0);
		return 0;
	}

	bool init()
	{
		if (fail_init.load()) {
			return false;
		}

		if (!ignore_stop.load()) {
			ScheduleOnInterval(2000);
		}

		return true;
	}

	void Run() override
	{
		if (hold_run.load()) {
			// A run that holds on past the stop's patience: it does not come to see the request.
			held = true;

			while (hold_run.load()) {
				std::this_thread::yield();
			}
		}

		if (should_exit()) {
			ScheduleClear();
			exit_and_cleanup();
			return;
		}

		runs++;
	}

	std::atomic<int> runs{0};
	static std::atomic<bool> ignore_stop;
	static std::atomic<bool> fail_init;
	static std::atomic<bool> hold_run;
	static std::atomic<bool> held;
	static std::atomic<int> destroyed;
};

std::atomic<bool> WqModule::ignore_stop{false};
std::atomic<bool> WqModule::fail_init{false};
std::atomic<bool> WqModule::hold_run{false};
std::atomic<bool> WqModule::held{false};
std::atomic<int> WqModule::destroyed{0};

// A work-queue module whose start takes the way `how` picks: no object (as when memory runs
// out), a first run that cannot fail, or one that refuses with an error of its own.
class StartModule : public ModuleBase<StartModule>, public vyr::WorkItem
{
public:
	enum class How { NoObject, Runs, Refused };

	StartModule() : WorkItem("start_module", vyr::wq_configurations::lp_default) {}
	~StartModule() override { destroyed++; }

	static int task_spawn(int argc, char *argv[])
	{
		switch (how) {
		case How::NoObject: return start_work_item(nullptr, [](StartModule &) {}, -ENOMEM);

		case How::Runs: return start_work_item(new StartModule(), [](StartModule &m) { m.ScheduleNow(); });

		case How::Refused: break;
		}

		return start_work_item(new StartModule(), [](StartModule &) { return -EIO; });
	}

	static int custom_command(int argc, char *argv[]) { return print_usage("unknown command"); }
	static int print_usage(const char *reason = nullptr) { return print_test_usage("start_module", reason); }

	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	void Run() override
	{
		if (should_exit()) {
			exit_and_cleanup();
		}
	}

	static How how;
	static std::atomic<int> destroyed;
};

StartModule::How StartModule::how = StartModule::How::Runs;
std::atomic<int> StartModule::destroyed{0};

// One of several work items a module runs side by side, kept in a table of the module's own.
class SlotItem : public vyr::WorkItem
{
public:
	SlotItem() : WorkItem("slot_item", vyr::wq_configurations::lp_default) {}
	~SlotItem() override { destroyed++; }

	void Run() override { runs++; }

	std::atomic<int> runs{0};
	static std::atomic<int> destroyed;
};

std::atomic<int> SlotItem::destroyed{0};

// Runs fn in the calling thread (so the console capture sees its output) while another thread
// drives the test clock forward in 1 ms steps until fn is done.
template<class F>
void with_clock_driven(F fn)
{
	std::atomic<bool> done{false};
	std::thread driver([&done] {
		while (!done.load()) {
			vyr_test_clock_advance(1000);
			std::this_thread::yield();
		}
	});
	fn();
	done = true;
	driver.join();
}

bool task_ended(int id)
{
	return vyr_task_wait(id, nullptr, vyr_clock_us() + 5000000) == 0 || vyr_task_wait(id, nullptr, 0) == -ESRCH;
}

// Stays attached to the queue of the work-queue modules for the whole suite. A queue ends when
// its last item leaves, and one that is just ending refuses new items, so without this a module
// started right after another one stopped could find no queue.
class QueueKeeper : public vyr::WorkItem
{
public:
	QueueKeeper() : WorkItem("queue_keeper", vyr::wq_configurations::lp_default) {}
	void Run() override {}
};

class ModuleBaseTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// The manager and the keeper live for the whole program (also across --gtest_repeat
		// rounds).
		if (keeper == nullptr) {
			hrt_init();
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			keeper = new QueueKeeper();
		}
	}

	static QueueKeeper *keeper;

	void TearDown() override
	{
		if (vyr_clock_is_test()) {
			vyr_tim2_reset();
			vyr_test_clock_disable();
			hrt_init();
		}
	}

	// Switches to the test clock at the current time, so sleeps that already run go on.
	static void use_test_clock()
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(vyr_clock_us());
		hrt_init();
	}
};

QueueKeeper *ModuleBaseTest::keeper = nullptr;

TEST_F(ModuleBaseTest, TaskModuleStartsReportsRefusesSecondStartAndStops)
{
	vyr_test::ConsoleCapture console;
	const int destroyed_before = TaskModule::destroyed.load();

	EXPECT_EQ(run_command<TaskModule>({"task_module", "start", "-x"}), 0);
	ASSERT_TRUE(vyr_test::wait_for([] { return TaskModule::get_instance() != nullptr; }));
	EXPECT_EQ(TaskModule::started_with, "-x") << "instantiate gets the arguments after the verb";

	EXPECT_EQ(run_command<TaskModule>({"task_module", "status"}), 0);
	EXPECT_EQ(run_command<TaskModule>({"task_module", "start"}), -1);
	EXPECT_EQ(run_command<TaskModule>({"task_module", "ping"}), 7) << "own verbs go to custom_command";

	EXPECT_EQ(run_command<TaskModule>({"task_module", "stop"}), 0);
	EXPECT_FALSE(TaskModule::is_running());
	EXPECT_EQ(TaskModule::get_instance(), nullptr);
	EXPECT_EQ(TaskModule::destroyed.load(), destroyed_before + 1);
	EXPECT_TRUE(task_ended(TaskModule::last_task_id));

	EXPECT_EQ(run_command<TaskModule>({"task_module", "status"}), -1);

	EXPECT_EQ(console.text(),
		  "INFO  [module_test] running\n"
		  "ERROR [module_test] Task already running\n"
		  "INFO  [module_test] not running\n");
}

TEST_F(ModuleBaseTest, StopOfAStoppedModuleDoesNothing)
{
	vyr_test::ConsoleCapture console;
	EXPECT_EQ(run_command<TaskModule>({"task_module", "stop"}), 0);
	EXPECT_EQ(console.text(), "");
}

TEST_F(ModuleBaseTest, UsageRequestsAndUnknownVerbsPrintTheUsage)
{
	const char *usage =
		"Usage: task_module <command> [arguments...]\n"
		" Commands:\n"
		"\n   start\n"
		"\n   stop\n"
		"\n   status        print status info\n";

	struct Case {
		const char *name;
		std::vector<const char *> args;
		std::string expected;
		int expected_result;
	};

	const Case cases[] = {
		{"no verb", {"task_module"}, usage, 0},
		{"-h", {"task_module", "-h"}, usage, 0},
		{"help", {"task_module", "help"}, usage, 0},
		{"info", {"task_module", "info"}, usage, 0},
		{"usage", {"task_module", "usage"}, usage, 0},
		// The reason is a log line of its own that ends with an empty line.
		{"unknown verb", {"task_module", "jump"}, std::string("WARN  [module_test] unknown command\n\n") + usage, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::ConsoleCapture console;
		std::vector<std::string> storage(c.args.begin(), c.args.end());
		std::vector<char *> argv;

		for (std::string &s : storage) {
			argv.push_back(&s[0]);
		}

		argv.push_back(nullptr);
		EXPECT_EQ(TaskModule::main(static_cast<int>(storage.size()), argv.data()), c.expected_result);
		EXPECT_EQ(console.text(), c.expected);
	}
}

// The time-outs are measured on the real clock: a test clock driven from another thread runs
// ahead of the sleeps it wakes, so it cannot tell 50 checks from 501.
TEST_F(ModuleBaseTest, TaskModuleThatIgnoresStopIsStoppedByForceAfterAboutFiveSeconds)
{
	vyr_test::ConsoleCapture console;
	const int destroyed_before = TaskModule::destroyed.load();
	TaskModule::ignore_stop = true;

	ASSERT_EQ(run_command<TaskModule>({"task_module", "start"}), 0);
	ASSERT_TRUE(vyr_test::wait_for([] { return TaskModule::get_instance() != nullptr; }));
	const int first_task = TaskModule::last_task_id;

	const uint64_t stop_at = vyr_clock_us();
	EXPECT_EQ(run_command<TaskModule>({"task_module", "stop"}), -1);
	const uint64_t waited_us = vyr_clock_us() - stop_at;

	// 501 checks 10 ms apart; the upper limit leaves room for a loaded host.
	EXPECT_GE(waited_us, 5010000u);
	EXPECT_LT(waited_us, 8000000u);
	EXPECT_EQ(console.text(), "ERROR [module_test] timeout, forcing stop\n");
	EXPECT_FALSE(TaskModule::is_running());
	EXPECT_EQ(TaskModule::get_instance(), nullptr);
	EXPECT_TRUE(task_ended(first_task)) << "the task is deleted";
	EXPECT_EQ(TaskModule::destroyed.load(), destroyed_before + 1) << "the object is deleted once";

	// The module can be started again, and this time it stops when asked.
	TaskModule::ignore_stop = false;
	EXPECT_EQ(run_command<TaskModule>({"task_module", "start"}), 0);
	ASSERT_TRUE(vyr_test::wait_for([] { return TaskModule::get_instance() != nullptr; }));
	EXPECT_NE(TaskModule::last_task_id.load(), first_task);
	EXPECT_EQ(run_command<TaskModule>({"task_module", "stop"}), 0);
	EXPECT_EQ(TaskModule::destroyed.load(), destroyed_before + 2);
}

TEST_F(ModuleBaseTest, WaitingModuleWhoseObjectFailsGivesUpAfterOneSecond)
{
	vyr_test::ConsoleCapture console;

	const uint64_t start_at = vyr_clock_us();
	EXPECT_EQ(run_command<WaitingModule>({"waiting_module", "start"}), -1);
	const uint64_t waited_us = vyr_clock_us() - start_at;

	// 500 polls 2 ms apart.
	EXPECT_GE(waited_us, 1000000u);
	EXPECT_LT(waited_us, 3000000u);
	EXPECT_FALSE(WaitingModule::is_running());
	EXPECT_TRUE(task_ended(WaitingModule::last_task_id));

	EXPECT_EQ(console.text(),
		  "ERROR [module_test] failed to instantiate object\n"
		  "ERROR [module_test] Timed out while waiting for thread to start\n"
		  "ERROR [module_test] Task start failed (-1)\n");

	console.clear();
	EXPECT_EQ(run_command<WaitingModule>({"waiting_module", "status"}), -1);
	EXPECT_EQ(console.text(), "INFO  [module_test] not running\n");
}

TEST_F(ModuleBaseTest, AModuleObjectMadeByTheShellIsSeenByStatusAndStopBeforeItsTaskRunsIt)
{
	vyr_test::ConsoleCapture console;
	const int destroyed_before = MadeModule::destroyed.load();
	MadeModule::spawn_as = MadeModule::Spawn::Runs;
	MadeModule::hold = true;

	ASSERT_EQ(run_command<MadeModule>({"made_module", "start"}), 0);
	EXPECT_TRUE(MadeModule::is_running());
	EXPECT_NE(MadeModule::get_instance(), nullptr) << "the object is there when start returns";
	EXPECT_EQ(run_command<MadeModule>({"made_module", "status"}), 0);
	EXPECT_EQ(run_command<MadeModule>({"made_module", "start"}), 3);

	// The stop reaches the object while the task holds before running it, and returns at once.
	EXPECT_EQ(run_command<MadeModule>({"made_module", "stop"}), 0);
	EXPECT_TRUE(MadeModule::is_running()) << "the task has not ended yet";
	EXPECT_EQ(MadeModule::destroyed.load(), destroyed_before);
	MadeModule::hold = false;

	ASSERT_TRUE(vyr_test::wait_for([] { return run_command<MadeModule>({"made_module", "status"}) == 5; }));
	EXPECT_TRUE(task_ended(MadeModule::last_task_id));
	EXPECT_EQ(MadeModule::get_instance(), nullptr);
	EXPECT_EQ(MadeModule::destroyed.load(), destroyed_before + 1) << "the task deletes the object once";
	EXPECT_EQ(run_command<MadeModule>({"made_module", "stop"}), 6);

	const std::string text = console.text();
	EXPECT_EQ(text.find("Task already running"), std::string::npos) << text;
	EXPECT_EQ(text.find("INFO  [module_test] not running"), std::string::npos) << text;
	EXPECT_NE(text.find("INFO  [module_test] running\n"
			    "INFO  [module_test] made: running already\n"), std::string::npos) << text;
	EXPECT_NE(text.find("INFO  [module_test] made: stopped\n"), std::string::npos) << text;
	EXPECT_NE(text.find("INFO  [module_test] made: not running\n"), std::string::npos) << text;
}

TEST_F(ModuleBaseTest, AStartWhoseShellMadeObjectCannotRunLeavesNothingRunning)
{
	struct Case {
		const char *name;
		MadeModule::Spawn spawn_as;
		const char *expected;
		int deleted;
	};
	const Case cases[] = {
		{"no object", MadeModule::Spawn::NoObject,
		 "ERROR [module_test] alloc failed\nINFO  [module_test] made: start failed (-12)\n", 0},
		{"task refused", MadeModule::Spawn::TaskRefused, "INFO  [module_test] made: start failed (-22)\n", 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::ConsoleCapture console;
		const int destroyed_before = MadeModule::destroyed.load();
		MadeModule::spawn_as = c.spawn_as;

		EXPECT_EQ(run_command<MadeModule>({"made_module", "start"}), 4);
		EXPECT_FALSE(MadeModule::is_running());
		EXPECT_EQ(MadeModule::get_instance(), nullptr);
		EXPECT_EQ(MadeModule::destroyed.load(), destroyed_before + c.deleted);
		EXPECT_EQ(console.text(), c.expected);
	}

	// And a start that can run does.
	MadeModule::spawn_as = MadeModule::Spawn::Runs;
	MadeModule::hold = false;
	ASSERT_EQ(run_command<MadeModule>({"made_module", "start"}), 0);
	EXPECT_EQ(run_command<MadeModule>({"made_module", "stop"}), 0);
	EXPECT_TRUE(vyr_test::wait_for([] { return !MadeModule::is_running(); }));
}

TEST_F(ModuleBaseTest, WorkQueueModuleRunsWithoutTaskAndCleansUpItself)
{
	vyr_test::ConsoleCapture console;
	const int destroyed_before = WqModule::destroyed.load();

	ASSERT_EQ(run_command<WqModule>({"wq_module", "start"}), 0);
	EXPECT_TRUE(WqModule::is_running());
	ASSERT_TRUE(vyr_test::wait_for([] {
		WqModule *m = WqModule::get_instance();
		return m != nullptr && m->runs.load() > 0;
	}));

	EXPECT_EQ(run_command<WqModule>({"wq_module", "status"}), 0);
	EXPECT_EQ(run_command<WqModule>({"wq_module", "start"}), -1);
	EXPECT_EQ(run_command<WqModule>({"wq_module", "stop"}), 0);
	EXPECT_FALSE(WqModule::is_running());
	EXPECT_EQ(WqModule::get_instance(), nullptr);
	EXPECT_EQ(WqModule::destroyed.load(), destroyed_before + 1);

	EXPECT_EQ(console.text(),
		  "INFO  [module_test] runs: 1\n"
		  "ERROR [module_test] Task already running\n");
}

TEST_F(ModuleBaseTest, WorkQueueModuleThatNeverRunsIsDeletedByForce)
{
	vyr_test::ConsoleCapture console;
	const int destroyed_before = WqModule::destroyed.load();
	WqModule::ignore_stop = true;

	ASSERT_EQ(run_command<WqModule>({"wq_module", "start"}), 0);
	use_test_clock();

	// The time-out itself is checked with the task module; here the clock only has to get there.
	int result = 0;
	with_clock_driven([&] { result = run_command<WqModule>({"wq_module", "stop"}); });
	WqModule::ignore_stop = false;

	EXPECT_EQ(result, -1);
	EXPECT_EQ(console.text(), "ERROR [module_test] timeout, forcing stop\n");
	EXPECT_FALSE(WqModule::is_running());
	EXPECT_EQ(WqModule::get_instance(), nullptr);
	EXPECT_EQ(WqModule::destroyed.load(), destroyed_before + 1);
}

TEST_F(ModuleBaseTest, WorkQueueModuleForcedToStopDuringARunIsDeletedOnlyOnceTheRunHasEnded)
{
	vyr_test::ConsoleCapture console;
	const int destroyed_before = WqModule::destroyed.load();
	WqModule::held = false;
	WqModule::hold_run = true;

	ASSERT_EQ(run_command<WqModule>({"wq_module", "start"}), 0);
	ASSERT_TRUE(vyr_test::wait_for([] { return WqModule::held.load(); }));
	use_test_clock();

	// The run is let go only once the stop has given up waiting and taken the object: by then the
	// stopping thread sleeps until the run is over, or (deleting at once) has deleted it already.
	const pid_t stopper = static_cast<pid_t>(syscall(SYS_gettid));
	bool deleted_during_run = false;
	std::thread releaser([&] {
		vyr_test::ThreadState state;
		const bool taken = vyr_test::wait_for([] { return WqModule::get_instance() == nullptr; }, 60000);
		const bool settled = taken && vyr_test::wait_for([&] {
			return WqModule::destroyed.load() != destroyed_before || !state.running(stopper);
		});
		deleted_during_run = !settled || WqModule::destroyed.load() != destroyed_before;
		WqModule::hold_run = false;
	});

	int result = 0;
	with_clock_driven([&] { result = run_command<WqModule>({"wq_module", "stop"}); });
	releaser.join();

	EXPECT_FALSE(deleted_during_run) << "the object was deleted while its run went on";
	EXPECT_EQ(result, -1);
	EXPECT_EQ(console.text(), "ERROR [module_test] timeout, forcing stop\n");
	EXPECT_FALSE(WqModule::is_running());
	EXPECT_EQ(WqModule::get_instance(), nullptr);
	EXPECT_EQ(WqModule::destroyed.load(), destroyed_before + 1);

	// The module starts and stops again as usual.
	with_clock_driven([] {
		EXPECT_EQ(run_command<WqModule>({"wq_module", "start"}), 0);
		EXPECT_EQ(run_command<WqModule>({"wq_module", "stop"}), 0);
	});
	EXPECT_EQ(WqModule::destroyed.load(), destroyed_before + 2);
}

TEST_F(ModuleBaseTest, WorkQueueModuleWhoseInitFailsIsNotRunning)
{
	vyr_test::ConsoleCapture console;
	const int destroyed_before = WqModule::destroyed.load();
	WqModule::fail_init = true;

	EXPECT_EQ(run_command<WqModule>({"wq_module", "start"}), -1);
	WqModule::fail_init = false;

	EXPECT_FALSE(WqModule::is_running());
	EXPECT_EQ(WqModule::get_instance(), nullptr);
	EXPECT_EQ(WqModule::destroyed.load(), destroyed_before + 1);
	EXPECT_EQ(console.text(), "ERROR [module_test] Task start failed (-1)\n");
}

TEST_F(ModuleBaseTest, WorkQueueModuleStartKeepsTheObjectOnlyWhenItsFirstRunIsScheduled)
{
	struct Case {
		StartModule::How how;
		int result;
		bool running;
		int destroyed;
		const char *console;
	};

	const Case cases[] {
		{StartModule::How::NoObject, -ENOMEM, false, 0, "ERROR [module_test] alloc failed\nERROR [module_test] Task start failed (-12)\n"},
		{StartModule::How::Refused, -EIO, false, 1, "ERROR [module_test] Task start failed (-5)\n"},
		{StartModule::How::Runs, 0, true, 0, ""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.how));
		vyr_test::ConsoleCapture console;
		const int destroyed_before = StartModule::destroyed.load();
		StartModule::how = c.how;

		EXPECT_EQ(run_command<StartModule>({"start_module", "start"}), c.result);
		EXPECT_EQ(StartModule::is_running(), c.running);
		EXPECT_EQ(StartModule::get_instance() != nullptr, c.running);
		EXPECT_EQ(StartModule::destroyed.load(), destroyed_before + c.destroyed);
		EXPECT_EQ(console.text(), c.console);

		if (c.running) {
			EXPECT_EQ(run_command<StartModule>({"start_module", "stop"}), 0);
			EXPECT_FALSE(StartModule::is_running());
			EXPECT_EQ(StartModule::destroyed.load(), destroyed_before + 1);
		}
	}
}

TEST_F(ModuleBaseTest, OneOfSeveralWorkItemsTakesItsSlotOnlyWhenItsFirstRunIsScheduledAndTheSlotIsFree)
{
	enum class FirstRun { Schedules, Refuses, Fails };

	struct Case {
		const char *name;
		bool object;
		FirstRun first_run;
		int slot;
		int result;
		bool discarded;
		int destroyed;
	};

	// Slot 1 of the three is taken.
	const Case cases[] {
		{"no object", false, FirstRun::Schedules, 0, -ENOMEM, false, 0},
		{"first run refused with its error", true, FirstRun::Refuses, 0, -EIO, false, 1},
		{"first run failed", true, FirstRun::Fails, 0, -1, false, 1},
		{"slot below the table", true, FirstRun::Schedules, -1, -EEXIST, true, 1},
		{"slot past the table", true, FirstRun::Schedules, 3, -EEXIST, true, 1},
		{"slot taken", true, FirstRun::Schedules, 1, -EEXIST, true, 1},
		{"free slot", true, FirstRun::Schedules, 2, 0, false, 0},
	};

	SlotItem *occupant = new SlotItem();
	vyr::atomic<SlotItem *> slots[3] {};
	slots[1].store(occupant);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const int destroyed_before = SlotItem::destroyed.load();
		SlotItem *item = c.object ? new SlotItem() : nullptr;
		int discarded = 0;

		const int ret = vyr::start_work_item_in(slots, item, [&c](SlotItem & i) {
			switch (c.first_run) {
			case FirstRun::Schedules: i.ScheduleNow(); return 0;

			case FirstRun::Refuses: return -EIO;

			case FirstRun::Fails: break;
			}

			return -1;
		}, [&c](const SlotItem &) { return c.slot; }, [&discarded](SlotItem & i) {
			// The item runs already: it leaves its queue before it goes.
			discarded++;
			vyr::delete_module_object(&i);
		}, -ENOMEM);

		EXPECT_EQ(ret, c.result);
		EXPECT_EQ(discarded, c.discarded ? 1 : 0);
		EXPECT_EQ(SlotItem::destroyed.load(), destroyed_before + c.destroyed);
		EXPECT_EQ(slots[0].load(), nullptr);
		EXPECT_EQ(slots[1].load(), occupant);
		EXPECT_EQ(slots[2].load(), c.result == 0 ? item : nullptr);

		if (c.result == 0) {
			EXPECT_TRUE(vyr_test::wait_for([item] { return item->runs.load() > 0; }));
		}
	}

	for (vyr::atomic<SlotItem *> &slot : slots) {
		vyr::delete_module_object(slot.load());
	}
}

} // namespace
