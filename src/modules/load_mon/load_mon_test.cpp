// The load monitor on lp_default, fed from a synthetic task table on the test clock, and from
// the platform's own measurement of a real task's stack.

#include "load_mon.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/log_message.h>
#include <vyr/clock.h>
#include <vyr/sem.h>
#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/platform_environment.h>
#include <support/stack_use.h>
#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern "C" int load_mon_main(int argc, char *argv[]);

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using load_mon::LoadMon;

cpuload_task_info table[8];
int table_count = 0;

int table_source(cpuload_task_info *out, int max)
{
	for (int i = 0; i < table_count && i < max; i++) {
		out[i] = table[i];
	}

	return table_count;
}

void add_task(int pid, const char *name, int stack_free)
{
	cpuload_task_info &t = table[table_count++];
	t = cpuload_task_info{};
	t.pid = pid;
	strncpy(t.name, name, sizeof(t.name) - 1);
	t.stack_size = 2048;
	t.stack_free = stack_free;
}

// Runs a verb while another thread moves the test clock on in 1 ms steps: stopping waits for
// the module in sleeps of the platform clock.
int command(const char *verb)
{
	std::atomic<bool> done{false};
	std::thread driver([&done] {
		while (!done.load()) {
			vyr_test_clock_advance(1000);
			std::this_thread::yield();
		}
	});
	char *argv[] = {const_cast<char *>("load_mon"), const_cast<char *>(verb), nullptr};
	const int ret = load_mon_main(2, argv);
	done = true;
	driver.join();
	return ret;
}

uint64_t cycles()
{
	LoadMon *m = LoadMon::get_instance();
	return m != nullptr ? m->cycles() : 0;
}

// Stays attached to lp_default for the whole program: a queue whose last item leaves ends, and
// a module started again right after a stop would find the queue ending.
class QueueKeeper : public vyr::WorkItem
{
public:
	QueueKeeper() : WorkItem("queue_keeper", vyr::wq_configurations::lp_default) {}
	void Run() override {}
};

class LoadMonTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
		vyr_log_initialize();
		static QueueKeeper keeper;
		// A timer deadline of 0 means "not queued": begin after time 0.
		vyr_test_clock_advance(1000);
	}

	void SetUp() override
	{
		table_count = 0;
		cpuload_set_task_source(table_source);
		cpuload_initialize_once();

		// Records of earlier tests are not this test's.
		cpuload_s load;
		task_stack_info_s stack;
		log_message_s log;

		while (_cpuload_sub.update(&load) || _stack_sub.update(&stack) || _log_sub.update(&log)) {
		}
	}

	void TearDown() override
	{
		EXPECT_EQ(command("stop"), 0);
		cpuload_set_task_source(nullptr);
		int32_t on = 1;
		param_set(param_find("SYS_STCK_EN"), &on);
	}

	void start()
	{
		_started_at = hrt_absolute_time();
		_cycle = 0;
		char *argv[] = {const_cast<char *>("load_mon"), const_cast<char *>("start"), nullptr};
		ASSERT_EQ(load_mon_main(2, argv), 0);
		// The first cycle is due at once; the timer delivers it 50 µs later at the soonest.
		vyr_test_clock_advance(50);
		ASSERT_TRUE(vyr_test::wait_for([] { return cycles() == 1; }));
	}

	// Lets time pass up to the next cycle, in which each task used the given time, and waits
	// for the cycle to end. The clock stops exactly at the cycle's deadline.
	void cycle(std::initializer_list<uint64_t> used_us)
	{
		int i = 0;

		for (uint64_t u : used_us) {
			table[i++].cpu_time_us += u;
		}

		const uint64_t before = cycles();
		vyr_test_clock_advance(_started_at + ++_cycle * 500000 - hrt_absolute_time());
		ASSERT_TRUE(vyr_test::wait_for([before] { return cycles() > before; }));
	}

	hrt_abstime _started_at{0};
	uint64_t _cycle{0};

	vEDO::Subscription _cpuload_sub{ORB_ID(cpuload)};
	vEDO::Subscription _stack_sub{ORB_ID(task_stack_info)};
	vEDO::Subscription _log_sub{ORB_ID(log_message)};
};

TEST_F(LoadMonTest, PublishesTheLoadFromTheIdleShareAndAFullLoadWhileIdleDidNotRun)
{
	add_task(5, "commander", -1);
	add_task(6, "logger", -1);
	start();
	cpuload_s load{};

	cycle({100000, 150000}); // the first idle time is only stored
	EXPECT_FALSE(_cpuload_sub.update(&load));

	cycle({300000, 100000}); // idle 100 ms of 500
	ASSERT_TRUE(_cpuload_sub.update(&load));
	// 1 - 100000/500000 in single precision.
	EXPECT_NEAR(load.load, 0.8f, 1e-6f);
	EXPECT_EQ(load.timestamp, hrt_absolute_time());
	EXPECT_GT(load.ram_usage, 0.f);
	EXPECT_LE(load.ram_usage, 1.f);

	// The tasks took all the time, twice: the idle task never ran, and the load says so every
	// cycle rather than going stale.
	for (int c = 0; c < 2; c++) {
		cycle({400000, 100000});
		ASSERT_TRUE(_cpuload_sub.update(&load)) << "cycle " << c;
		EXPECT_EQ(load.load, 1.f);
		EXPECT_EQ(load.timestamp, hrt_absolute_time());
		EXPECT_GT(load.ram_usage, 0.f);
	}

	cycle({0, 0});
	ASSERT_TRUE(_cpuload_sub.update(&load));
	// Idle ran 500 ms since its previous switch-in 1.5 s ago.
	EXPECT_NEAR(load.load, 1.f - 500000.f / 1500000.f, 1e-6f);
}

TEST_F(LoadMonTest, AnIdleTaskStarvedFromTheStartStillGivesTheLoad)
{
	add_task(5, "commander", -1);
	start(); // the first cycle only stores the idle task's times: none yet
	cpuload_s load{};

	for (int c = 0; c < 3; c++) {
		cycle({500000});
		ASSERT_TRUE(_cpuload_sub.update(&load)) << "cycle " << c;
		EXPECT_EQ(load.load, 1.f);
	}
}

TEST_F(LoadMonTest, LooksAtOneTaskSlotPerCycleAndWarnsAboutALowStackOncePerPass)
{
	add_task(5, "commander", 1200);
	add_task(6, "tight_stack_worker", 250);
	add_task(7, "unmeasured", -1);
	start(); // slot 0: the idle task, skipped

	std::vector<std::string> names;
	std::vector<int> free_bytes;
	std::vector<uint64_t> warnings; // cycles of the warnings
	const std::string warning = "tight_stack_worker low on stack! (250 bytes left)";

	for (int c = 2; c <= 68; c++) {
		cycle({});
		task_stack_info_s info{};

		while (_stack_sub.update(&info)) {
			names.emplace_back(info.task_name);
			free_bytes.push_back(info.stack_free);
		}

		log_message_s log{};

		while (_log_sub.update(&log)) {
			if (strstr(log.text, warning.c_str()) != nullptr) {
				warnings.push_back(cycles());
			}
		}
	}

	// Slots 1, 2, 3 at cycles 2, 3, 4 and again 64 cycles (32 s) later; slot 3 cannot be measured.
	EXPECT_EQ(names, (std::vector<std::string> {"commander", "tight_stack_worker", "commander", "tight_stack_worker"}));
	EXPECT_EQ(free_bytes, (std::vector<int> {1200, 250, 1200, 250}));
	EXPECT_EQ(warnings, (std::vector<uint64_t> {3, 67}));
}

TEST_F(LoadMonTest, WithoutStackCheckingNoTaskIsLookedAt)
{
	int32_t off = 0;
	ASSERT_EQ(param_set(param_find("SYS_STCK_EN"), &off), 0);
	add_task(5, "commander", 100);
	start();

	for (int c = 0; c < 3; c++) {
		cycle({});
	}

	EXPECT_FALSE(_stack_sub.updated());
}

TEST_F(LoadMonTest, ModuleVerbs)
{
	start();
	EXPECT_EQ(command("start"), -1) << "already running";
	EXPECT_EQ(command("status"), 0);
	EXPECT_EQ(command("stop"), 0);
	EXPECT_EQ(command("status"), -1) << "not running";
	EXPECT_EQ(command("bogus"), 0) << "usage";
	start();
}

vyr_sem_t hog_ready;
vyr_sem_t hog_release;

int stack_hog_main(int argc, char *argv[])
{
	vyr_test::use_stack_leaving(250);
	vyr_sem_post(&hog_ready);
	vyr_sem_wait(&hog_release);
	return 0;
}

TEST_F(LoadMonTest, WarnsAboutARealTaskThatUsedNearlyAllOfItsStack)
{
	cpuload_set_task_source(nullptr); // the platform's own task table
	cpuload_initialize_once();
	ASSERT_EQ(vyr_sem_init(&hog_ready, 0), 0);
	ASSERT_EQ(vyr_sem_init(&hog_release, 0), 0);
	const vyr_task_t hog = vyr_task_spawn_cmd("stack_hog", SCHED_DEFAULT, 100, 2048, stack_hog_main, nullptr);
	ASSERT_GT(hog, 0);
	ASSERT_EQ(vyr_sem_wait(&hog_ready), 0);
	start();

	task_stack_info_s hog_info{};
	bool warned = false;

	// One slot per cycle: a whole pass over the 64 slots at the most.
	for (int c = 0; c < 66 && !warned; c++) {
		cycle({});
		task_stack_info_s info{};

		while (_stack_sub.update(&info)) {
			if (strcmp(info.task_name, "stack_hog") == 0) {
				hog_info = info;
			}
		}

		log_message_s log{};

		while (_log_sub.update(&log)) {
			warned |= strcmp(log.text, "[load_mon] stack_hog low on stack! (250 bytes left)") == 0;
		}
	}

	EXPECT_TRUE(warned);
	EXPECT_EQ(hog_info.stack_free, 250);

	vyr_sem_post(&hog_release);
	EXPECT_EQ(vyr_task_wait(hog, nullptr, UINT64_MAX), 0);
	vyr_sem_destroy(&hog_ready);
	vyr_sem_destroy(&hog_release);
}

} // namespace
