#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr/tasks.h>
#include <vyr/tim.h>

#include <support/command.h>
#include <support/stdout_capture.h>
#include <support/thread_state.h>
#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using vyr_test::StdoutCapture;
using vyr_test::wait_for;

namespace
{

class CountingItem : public vyr::WorkItem
{
public:
	CountingItem(const char *name, const vyr::wq_config_t &config) : vyr::WorkItem(name, config) {}
	~CountingItem() override = default;

	void Run() override
	{
		if (schedule_again_in_run.exchange(false)) {
			ScheduleNow();
		}

		if (block_first_run.load()) {
			in_run = true;

			while (block_first_run.load()) {}

			in_run = false;
		}

		thread_name = vyr_get_taskname();
		runs++;
	}

	using vyr::WorkItem::ScheduleClear;

	std::atomic<int> runs{0};
	std::atomic<bool> schedule_again_in_run{false};
	std::atomic<bool> block_first_run{false};
	std::atomic<bool> in_run{false};
	std::string thread_name;
};

class IntervalItem : public vyr::ScheduledWorkItem
{
public:
	IntervalItem(const char *name, const vyr::wq_config_t &config) : vyr::ScheduledWorkItem(name, config) {}
	void Run() override { runs++; }
	std::atomic<int> runs{0};
};

bool find_queue_task(const char *name, vyr_task_info *found)
{
	vyr_task_info tasks[VYR_TASK_MAX];
	const int n = vyr_task_list(tasks, VYR_TASK_MAX);

	for (int i = 0; i < n && i < VYR_TASK_MAX; i++) {
		if (strcmp(tasks[i].name, name) == 0) {
			*found = tasks[i];
			return true;
		}
	}

	return false;
}

} // namespace

class WorkQueueTest : public testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// The manager lives for the whole program (also across --gtest_repeat rounds).
		static bool started = false;

		if (!started) {
			hrt_init();
			ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
			started = true;
		}
	}
};

TEST_F(WorkQueueTest, QueueThreadCreatedOnDemandWithItsConfigurationAndEndsWithItsLastItem)
{
	// A thread of an earlier round (--gtest_repeat) may still be on its way out.
	vyr_task_info info{};
	ASSERT_TRUE(wait_for([&] { return !find_queue_task("wq:SPI1", &info); }));

	{
		CountingItem first("first", vyr::wq_configurations::SPI1);
		CountingItem second("second", vyr::wq_configurations::SPI1);
		ASSERT_TRUE(first.attached());
		ASSERT_TRUE(second.attached());

		ASSERT_TRUE(find_queue_task("wq:SPI1", &info));
		EXPECT_EQ(info.priority, 253);
		EXPECT_EQ(info.stack_size, 2392);

		// Both items share the one thread.
		vyr_task_info all[VYR_TASK_MAX];
		const int n = vyr_task_list(all, VYR_TASK_MAX);
		int spi1_threads = 0;

		for (int i = 0; i < n; i++) { spi1_threads += (strcmp(all[i].name, "wq:SPI1") == 0); }

		EXPECT_EQ(spi1_threads, 1);

		first.ScheduleNow();
		ASSERT_TRUE(wait_for([&] { return first.runs.load() == 1; }));
		EXPECT_EQ(first.thread_name, "wq:SPI1");
	}

	// Both detached: the thread exits; the next attach creates it again.
	EXPECT_TRUE(wait_for([&] { return !find_queue_task("wq:SPI1", &info); }));

	CountingItem again("again", vyr::wq_configurations::SPI1);
	EXPECT_TRUE(find_queue_task("wq:SPI1", &info));
	again.ScheduleNow();
	EXPECT_TRUE(wait_for([&] { return again.runs.load() == 1; }));
}

TEST_F(WorkQueueTest, ItemAttachingWhileTheLastItemLeavesGetsARunningQueue)
{
	// The queue starts exiting when its last item leaves; an item that arrives at that moment
	// must get a running queue (the old one or a new one), never a refusal.
	for (int i = 0; i < 200; i++) {
		SCOPED_TRACE(i);
		auto *leaving = new CountingItem("leaving", vyr::wq_configurations::I2C4);
		ASSERT_TRUE(leaving->attached());
		CountingItem *arriving = nullptr;
		std::thread t([&] { arriving = new CountingItem("arriving", vyr::wq_configurations::I2C4); });
		delete leaving;
		t.join();
		ASSERT_TRUE(arriving->attached());
		arriving->ScheduleNow();
		ASSERT_TRUE(wait_for([&] { return arriving->runs.load() == 1; }));
		delete arriving;
	}
}

TEST_F(WorkQueueTest, SchedulingTwiceBeforeARunRunsOnceAndDuringARunRunsOnceMore)
{
	CountingItem item("item", vyr::wq_configurations::hp_default);
	CountingItem blocker("blocker", vyr::wq_configurations::hp_default);

	// Hold the queue thread inside the blocker so the item's schedules pile up.
	blocker.block_first_run = true;
	blocker.ScheduleNow();
	ASSERT_TRUE(wait_for([&] { return blocker.in_run.load(); }));

	item.ScheduleNow();
	item.ScheduleNow();
	item.ScheduleNow();
	blocker.block_first_run = false;
	ASSERT_TRUE(wait_for([&] { return item.runs.load() == 1 && blocker.runs.load() == 1; }));

	// Scheduled again from inside its own Run(): exactly one more run.
	item.schedule_again_in_run = true;
	item.ScheduleNow();
	ASSERT_TRUE(wait_for([&] { return item.runs.load() == 3; }));

	// Nothing else is pending: one more wake-up of the queue through another item, then check.
	blocker.ScheduleNow();
	ASSERT_TRUE(wait_for([&] { return blocker.runs.load() == 2; }));
	EXPECT_EQ(item.runs.load(), 3);
}

TEST_F(WorkQueueTest, ScheduleClearDropsAPendingRun)
{
	CountingItem item("item", vyr::wq_configurations::lp_default);
	CountingItem blocker("blocker", vyr::wq_configurations::lp_default);
	blocker.block_first_run = true;
	blocker.ScheduleNow();
	ASSERT_TRUE(wait_for([&] { return blocker.in_run.load(); }));

	// The running item does not count as waiting.
	vyr::WorkQueue *wq = vyr::WorkQueueFindOrCreate(vyr::wq_configurations::lp_default);
	ASSERT_NE(wq, nullptr);
	EXPECT_TRUE(wq->empty());
	item.ScheduleNow();
	EXPECT_FALSE(wq->empty());
	item.ScheduleClear();
	EXPECT_TRUE(wq->empty());
	blocker.block_first_run = false;
	blocker.ScheduleNow();
	ASSERT_TRUE(wait_for([&] { return blocker.runs.load() == 2; }));
	EXPECT_EQ(item.runs.load(), 0);
}

TEST_F(WorkQueueTest, ItemScheduledByAnotherThreadWhileItLeavesIsNotLeftOnItsOldQueue)
{
	// A topic callback or timer callout may schedule an item at any moment, also while the item
	// is leaving its queue. Once Deinit() has returned the item must not sit in the old queue's
	// run queue: that queue would run an item that no longer belongs to it (or one that is gone).
	CountingItem blocker("blocker", vyr::wq_configurations::I2C1);

	for (int attempt = 0; attempt < 20; attempt++) {
		SCOPED_TRACE(attempt);
		CountingItem item("item", vyr::wq_configurations::I2C1);
		ASSERT_TRUE(item.attached());

		// The queue thread is held inside the blocker, so nothing queued can run meanwhile.
		const int blocker_runs = blocker.runs.load();
		blocker.block_first_run = true;
		blocker.ScheduleNow();
		ASSERT_TRUE(wait_for([&] { return blocker.in_run.load(); }));

		std::atomic<bool> stop{false};
		std::atomic<int> schedules{0};
		std::thread scheduler([&] {
			while (!stop.load()) {
				item.ScheduleNow();
				schedules++;
			}
		});
		ASSERT_TRUE(wait_for([&] { return schedules.load() > 100; }));
		item.Deinit();
		stop = true;
		scheduler.join();
		EXPECT_FALSE(item.attached());

		// Let the queue run everything it holds: the blocker's second run comes after it.
		blocker.block_first_run = false;
		blocker.ScheduleNow();
		ASSERT_TRUE(wait_for([&] { return blocker.runs.load() == blocker_runs + 2; }));
		EXPECT_EQ(item.runs.load(), 0);
	}
}

TEST_F(WorkQueueTest, LeavingAndWaitingReturnsOnlyOnceARunInProgressHasEnded)
{
	// Whoever frees an item's members from another thread first makes sure its Run() is over
	// and cannot start again.
	CountingItem item("item", vyr::wq_configurations::SPI1);
	item.block_first_run = true;
	item.ScheduleNow();
	ASSERT_TRUE(wait_for([&] { return item.in_run.load(); }));

	std::atomic<bool> left{false};
	std::thread leaver([&] {
		item.Deinit();
		left = true;
	});
	EXPECT_FALSE(wait_for([&] { return left.load(); }, 200)) << "returned while the run was in progress";
	EXPECT_EQ(item.runs.load(), 0);

	item.block_first_run = false;
	ASSERT_TRUE(wait_for([&] { return left.load(); }));
	leaver.join();
	EXPECT_EQ(item.runs.load(), 1);
	EXPECT_FALSE(item.attached());
	item.ScheduleNow();
	EXPECT_EQ(item.runs.load(), 1) << "no run after leaving";

	// An item that is not running is left at once, and one that leaves from inside its own run
	// does not wait for itself.
	CountingItem idle("idle", vyr::wq_configurations::SPI1);
	idle.Deinit();
	EXPECT_FALSE(idle.attached());

	class LeavingItem : public vyr::WorkItem
	{
	public:
		explicit LeavingItem(const vyr::wq_config_t &config) : vyr::WorkItem("leaving", config) {}
		void Run() override
		{
			Deinit();
			done = true;
		}
		std::atomic<bool> done{false};
	} leaving(vyr::wq_configurations::SPI1);
	leaving.ScheduleNow();
	ASSERT_TRUE(wait_for([&] { return leaving.done.load(); }));
	EXPECT_FALSE(leaving.attached());
}

// An item whose run, once released, goes on writing into its own members.
class HeldItem : public vyr::WorkItem
{
public:
	HeldItem(std::atomic<bool> &entered, std::atomic<bool> &release) :
		vyr::WorkItem("held", vyr::wq_configurations::SPI2), _entered(entered), _release(release) {}

	void Run() override
	{
		_entered = true;

		while (!_release.load()) {
			std::this_thread::yield();
		}

		for (char &c : _scratch) {
			c = 'x';
		}
	}

private:
	std::atomic<bool> &_entered;
	std::atomic<bool> &_release;
	char _scratch[64] {};
};

TEST_F(WorkQueueTest, DeletingAnItemDuringItsRunReturnsOnlyOnceTheRunHasEnded)
{
	std::atomic<bool> entered{false};
	std::atomic<bool> release{false};
	HeldItem *item = new HeldItem(entered, release);
	item->ScheduleNow();
	ASSERT_TRUE(wait_for([&] { return entered.load(); }));

	std::atomic<pid_t> deleter_tid{0};
	std::atomic<bool> deleted{false};
	std::thread deleter([&] {
		deleter_tid = static_cast<pid_t>(syscall(SYS_gettid));
		delete item;
		deleted = true;
	});

	// The owner is held in the delete (asleep), or, deleting at once, done with it.
	vyr_test::ThreadState state;
	const bool settled = wait_for([&] {
		return deleted.load() || (deleter_tid.load() != 0 && !state.running(deleter_tid.load()));
	});
	EXPECT_TRUE(settled);
	EXPECT_FALSE(deleted.load()) << "the item was freed while its run went on";

	release = true;
	ASSERT_TRUE(wait_for([&] { return deleted.load(); }));
	deleter.join();
}

TEST_F(WorkQueueTest, StatusListsQueuesAndItemsByName)
{
	CountingItem zulu("zulu", vyr::wq_configurations::I2C2);
	CountingItem alpha("alpha", vyr::wq_configurations::I2C2);
	CountingItem mike("mike", vyr::wq_configurations::I2C2);

	StdoutCapture capture;
	vyr::WorkQueueManagerStatus();
	const std::string out = capture.text();

	EXPECT_NE(out.find("\nWork Queue: "), std::string::npos) << out;
	EXPECT_NE(out.find("RATE        INTERVAL\n"), std::string::npos) << out;
	const size_t a = out.find(") alpha");
	const size_t m = out.find(") mike");
	const size_t z = out.find(") zulu");
	ASSERT_NE(a, std::string::npos) << out;
	ASSERT_NE(m, std::string::npos) << out;
	ASSERT_NE(z, std::string::npos) << out;
	EXPECT_LT(a, m);
	EXPECT_LT(m, z);
	EXPECT_NE(out.find("wq:I2C2"), std::string::npos) << out;
	// The last item of a queue is drawn with a backslash corner.
	EXPECT_NE(out.find("\\__ 3) zulu"), std::string::npos) << out;
}

TEST_F(WorkQueueTest, StopRefusesWhileQueuesRun)
{
	CountingItem item("keeps_queue_alive", vyr::wq_configurations::nav_and_controllers);
	StdoutCapture capture;
	EXPECT_EQ(vyr::WorkQueueManagerStop(), -1);
	const std::string out = capture.text();
	EXPECT_NE(out.find("can't shutdown with active WQs"), std::string::npos) << out;
	EXPECT_NE(out.find("keeps_queue_alive"), std::string::npos) << out;
}

TEST_F(WorkQueueTest, CommandTakesExactlyOneVerbAndOtherwisePrintsItsUsage)
{
	const std::string usage = "Usage: work_queue <command> [arguments...]\n"
				  " Commands:\n"
				  "\n   start\n"
				  "\n   stop\n"
				  "\n   status        print status info\n";
	const struct {
		const char *words;
		int status;
	} cases[] = {
		{"", 1},
		{"status extra", 1},
		{"bogus", 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.words);
		const vyr_test::CommandResult r = vyr_test::run_entry(work_queue_main, "work_queue", c.words);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, usage);
	}

	CountingItem item("listed_item", vyr::wq_configurations::I2C3);
	const vyr_test::CommandResult status = vyr_test::run_entry(work_queue_main, "work_queue", "status");
	EXPECT_EQ(status.status, 0);
	EXPECT_NE(status.out.find("listed_item"), std::string::npos) << status.out;
}

TEST_F(WorkQueueTest, SingleShotRunsOnTheQueueThreadAndWaits)
{
	struct Ctx {
		std::string thread;
	} ctx;

	vyr::WorkItemSingleShot shot(vyr::wq_configurations::I2C3, [](void *arg) {
		static_cast<Ctx *>(arg)->thread = vyr_get_taskname();
	}, &ctx);
	shot.ScheduleNow();
	shot.wait();
	EXPECT_EQ(ctx.thread, "wq:I2C3");
}

TEST_F(WorkQueueTest, IntervalItemRunsAtItsRateOnTheTestClockAndShowsItsInterval)
{
	vyr_tim2_reset();
	vyr_test_clock_enable(0);
	hrt_init();

	IntervalItem item("interval_item", vyr::wq_configurations::INS2);
	item.ScheduleOnInterval(4000);

	// One second of test time in 1 ms steps: 250 runs at 250 Hz, each one processed by the queue
	// thread before the clock moves on.
	int expected = 0;

	for (int ms = 1; ms <= 1000; ms++) {
		vyr_test_clock_advance(1000);

		if (ms % 4 == 0) {
			expected++;
			ASSERT_TRUE(wait_for([&] { return item.runs.load() == expected; })) << "at " << ms << " ms";
		}
	}

	EXPECT_EQ(item.runs.load(), 250);

	StdoutCapture capture;
	item.print_run_status();
	const std::string out = capture.text();
	char name[32] {};
	float rate_hz = 0.f;
	float interval_us = 0.f;
	long long configured_us = 0;
	ASSERT_EQ(sscanf(out.c_str(), "%31s %f Hz %f us (%lld us)", name, &rate_hz, &interval_us, &configured_us), 4) << out;
	EXPECT_STREQ(name, "interval_item");
	// 250 runs counted from the first run (at 4 ms) to 1000 ms: close to 250 Hz, not exact,
	// because the window starts at a run rather than one interval before it.
	EXPECT_NEAR(rate_hz, 250.f, 1.5f) << out;
	EXPECT_NEAR(interval_us, 4000.f, 25.f) << out;
	EXPECT_EQ(configured_us, 4000) << out;

	item.ScheduleClear();
	vyr_test_clock_advance(20000);
	EXPECT_EQ(item.runs.load(), 250);

	vyr_tim2_reset();
	vyr_test_clock_disable();
	hrt_init();
}

TEST(WorkQueueSelection, DeviceBusSerialPortAndInsInstanceMapToTheirQueues)
{
	struct Case {
		const char *name;
		uint32_t device_id;
		const char *queue;
	} const bus_cases[] = {
		{"i2c bus 0", 1u | (0u << 3), "wq:I2C0"},
		{"i2c bus 4", 1u | (4u << 3), "wq:I2C4"},
		{"i2c bus 5", 1u | (5u << 3), "wq:hp_default"},
		{"spi bus 0", 2u | (0u << 3), "wq:SPI0"},
		{"spi bus 6", 2u | (6u << 3), "wq:SPI6"},
		{"spi bus 7", 2u | (7u << 3), "wq:hp_default"},
		{"uavcan", 3u | (1u << 3), "wq:hp_default"},
	};

	for (const Case &c : bus_cases) {
		SCOPED_TRACE(c.name);
		EXPECT_STREQ(vyr::device_bus_to_wq(c.device_id).name, c.queue);
	}

	struct Port {
		const char *path;
		const char *queue;
	} const port_cases[] = {
		{"/dev/ttyS0", "wq:ttyS0"},
		{"/dev/ttyS9", "wq:ttyS9"},
		{"/dev/ttyS10", "wq:ttyS1"}, // first substring match in ttyS0..ttyS9 order
		{"/dev/ttyACM0", "wq:ttyACM0"},
		{"/dev/ttyUSB0", "wq:ttyUnknown"},
		{nullptr, "wq:ttyUnknown"},
	};

	for (const Port &p : port_cases) {
		SCOPED_TRACE(p.path ? p.path : "(null)");
		EXPECT_STREQ(vyr::serial_port_to_wq(p.path).name, p.queue);
	}

	EXPECT_STREQ(vyr::ins_instance_to_wq(3).name, "wq:INS3");
	EXPECT_STREQ(vyr::ins_instance_to_wq(4).name, "wq:INS0");
}

TEST(WorkQueueConfigurations, PrioritiesAndStacksFollowTheTable)
{
	struct Case {
		const vyr::wq_config_t &config;
		const char *name;
		uint16_t stack;
		int8_t relative_priority;
	} const cases[] = {
		{vyr::wq_configurations::rate_ctrl, "wq:rate_ctrl", 3150, 0},
		{vyr::wq_configurations::SPI6, "wq:SPI6", 2392, -7},
		{vyr::wq_configurations::I2C0, "wq:I2C0", 2336, -8},
		{vyr::wq_configurations::nav_and_controllers, "wq:nav_and_controllers", 2240, -13},
		{vyr::wq_configurations::INS3, "wq:INS3", 6000, -17},
		{vyr::wq_configurations::uavcan, "wq:uavcan", 3624, -19},
		{vyr::wq_configurations::ttyS0, "wq:ttyS0", 1728, -21},
		{vyr::wq_configurations::ttyUnknown, "wq:ttyUnknown", 1728, -32},
		{vyr::wq_configurations::lp_default, "wq:lp_default", 3500, -50},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_STREQ(c.config.name, c.name);
		EXPECT_EQ(c.config.stacksize, c.stack);
		EXPECT_EQ(c.config.relative_priority, c.relative_priority);
	}
}
