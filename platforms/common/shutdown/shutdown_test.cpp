// Shutdown and reboot requests on the test clock: the worker waits for the due time, the hook
// and the shutdown lock, at most 5 s past the due time, and then asks the board for the reset.

#include "shutdown_internal.h"

#include <drivers/drv_hrt.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/kwork.h>
#include <vyr/print.h>
#include <vyr/reset.h>
#include <vyr/rtc_backup.h>
#include <vyr/tim.h>
#include <vyr_platform_common/board_reset.h>
#include <vyr_platform_common/shutdown.h>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>
#include <support/wait_for.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

constexpr uint64_t kTickUs = VYR_USEC_PER_TICK;
// The board's pause between driving the outputs low and the reset.
constexpr uint64_t kResetPauseUs = 100000;

std::atomic<int> reset_count{0};
std::atomic<int> reset_code{-1};
std::atomic<uint64_t> reset_time_us{0};

void record_reset(int exit_code)
{
	reset_code = exit_code;
	reset_time_us = hrt_absolute_time();
	reset_count++;
}

// What the kernel work thread prints: it is created once per process, so it gets a pipe of its
// own from the first test's set-up, and its first job tells which task it is.
int hpwork_output = -1;
std::atomic<vyr_task_t> hpwork_task{0};

void note_task(void *) { hpwork_task = vyr_getpid(); }

class ShutdownTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(0);
		hrt_init();
		vyr_test_clock_advance(1000000);

		if (hpwork_output < 0) {
			int fds[2];
			ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
			const int saved = dup(vyr_stdio_fd(1));
			const int with_pipe[3] = {-1, fds[1], -1};
			ASSERT_EQ(vyr_set_stdio(with_pipe), 0);
			static vyr_kwork first{};
			ASSERT_EQ(vyr_kwork_queue(&first, note_task, nullptr, 0), 0);
			const int restore[3] = {-1, saved, -1};
			ASSERT_EQ(vyr_set_stdio(restore), 0);
			close(saved);
			close(fds[1]);
			hpwork_output = fds[0];
			ASSERT_TRUE(vyr_test::wait_for([] { return hpwork_task.load() > 0; }));
		}

		char tmpl[] = "/tmp/vyr_shutdown_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		_root = tmpl;
		ASSERT_EQ(vyr_fs_set_root(_root.c_str()), 0);
		ASSERT_EQ(vyr_rtc_bkp_attach(), 0);

		reset_count = 0;
		reset_code = -1;
		_previous = vyr_set_reset_hook(record_reset);
		read_output();
	}

	void TearDown() override
	{
		vyr_shutdown_forget_request();

		while (vyr_shutdown_lock_count() > 0) {
			vyr_shutdown_unlock();
		}

		vyr_set_reset_hook(_previous);
		vyr_rtc_bkp_detach();
		vyr_fs_set_root(nullptr);
		std::filesystem::remove_all(_root);
		vyr_tim2_reset();
		vyr_test_clock_disable();
		hrt_init();
	}

	// Lets the kernel work thread catch up with the clock: a job due now runs after every job
	// due before it (jobs run in order of due time). A reset waits kResetPauseUs for the ESCs
	// on the platform clock: while the thread sleeps there, the clock moves on to the end of its
	// sleep (never while it is merely slow, however slow the host).
	void settle()
	{
		static std::atomic<int> runs{0};
		static vyr_kwork marker{};
		const int before = runs;
		ASSERT_EQ(vyr_kwork_queue(&marker, [](void *) { runs++; }, nullptr, 0), 0);
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);

		while (!vyr_test::wait_for([&] { return runs > before; }, 1)) {
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the kernel work thread is stuck";
			const uint64_t wake = vyr_test_clock_wake_of(hpwork_task);
			const uint64_t now = vyr_clock_us();

			if (wake > now) {
				vyr_test_clock_advance(wake - now);
			}
		}
	}

	// Advances the clock in worker-sized steps, letting the worker look at each.
	void advance(uint64_t us)
	{
		const uint64_t step = 10 * kTickUs;

		for (uint64_t done = 0; done < us; done += step) {
			vyr_test_clock_advance(us - done < step ? us - done : step);
			settle();
		}
	}

	static std::string read_output()
	{
		std::string text;
		char buf[256];
		ssize_t n;

		while ((n = read(hpwork_output, buf, sizeof(buf))) > 0) {
			text.append(buf, static_cast<size_t>(n));
		}

		return text;
	}

	std::string _root;
	vyr_reset_hook_t _previous{nullptr};
};

TEST_F(ShutdownTest, ARequestResetsOnlyAfterItsDelay)
{
	const uint64_t requested = hrt_absolute_time();
	ASSERT_EQ(vyr_reboot_request(REBOOT_REQUEST, 200000), 0);
	advance(200000);
	EXPECT_EQ(reset_count, 0) << "not before the due time";

	advance(20 * kTickUs);
	ASSERT_EQ(reset_count, 1);
	EXPECT_EQ(reset_code, VYR_EXIT_REBOOT);
	EXPECT_GT(reset_time_us, requested + 200000 + kResetPauseUs);
	EXPECT_LE(reset_time_us, requested + 200000 + 10 * kTickUs + kResetPauseUs);
	EXPECT_EQ(read_output(), "Reboot NOW.");
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0u) << "a normal reset leaves the reset-mode word";

	advance(100 * kTickUs);
	EXPECT_EQ(reset_count, 1) << "the worker stops once it has reset";
}

TEST_F(ShutdownTest, ASaveHoldingTheShutdownLockDelaysTheResetUntilItsRelease)
{
	ASSERT_EQ(vyr_shutdown_lock(), 0);
	ASSERT_EQ(vyr_reboot_request(REBOOT_REQUEST, 0), 0);
	advance(2000000);
	EXPECT_EQ(reset_count, 0);

	const uint64_t released = hrt_absolute_time();
	ASSERT_EQ(vyr_shutdown_unlock(), 0);
	advance(20 * kTickUs);
	ASSERT_EQ(reset_count, 1);
	EXPECT_LE(reset_time_us, released + 10 * kTickUs + kResetPauseUs) << "at the worker's next look";
}

TEST_F(ShutdownTest, ALockNeverReleasedDelaysTheResetByAtMostFiveSeconds)
{
	ASSERT_EQ(vyr_shutdown_lock(), 0);
	ASSERT_EQ(vyr_shutdown_lock(), 0);
	ASSERT_EQ(vyr_shutdown_unlock(), 0);
	EXPECT_EQ(vyr_shutdown_lock_count(), 1) << "holders are counted";

	const uint64_t requested = hrt_absolute_time();
	ASSERT_EQ(vyr_reboot_request(REBOOT_REQUEST, 0), 0);
	advance(5000000);
	EXPECT_EQ(reset_count, 0);
	advance(30 * kTickUs);
	ASSERT_EQ(reset_count, 1);
	EXPECT_GT(reset_time_us, requested + 5000000 + kResetPauseUs);
	EXPECT_LE(reset_time_us, requested + 5000000 + 10 * kTickUs + kResetPauseUs);
}

TEST_F(ShutdownTest, TheHookIsAskedAtEveryLookUntilItIsDone)
{
	static std::atomic<int> calls{0};
	static std::atomic<bool> done{false};
	calls = 0;
	done = false;
	const shutdown_hook_t hook = [] { calls++; return done.load(); };
	const shutdown_hook_t other = [] { return true; };

	ASSERT_EQ(vyr_register_shutdown_hook(hook), 0);
	EXPECT_EQ(vyr_register_shutdown_hook(other), -ENOMEM);
	ASSERT_EQ(vyr_reboot_request(REBOOT_REQUEST, 0), 0);
	advance(1000000);
	EXPECT_EQ(reset_count, 0);
	EXPECT_GE(calls, 50) << "one call per look, every 10 ticks";

	done = true;
	advance(20 * kTickUs);
	EXPECT_EQ(reset_count, 1);

	EXPECT_EQ(vyr_unregister_shutdown_hook(other), -EINVAL);
	EXPECT_EQ(vyr_unregister_shutdown_hook(hook), 0);
	EXPECT_EQ(vyr_unregister_shutdown_hook(hook), -EINVAL);
}

// A request dropped while the worker looks at it (the worker holds the state's lock, the drop
// waits for it) leaves nothing behind: the worker's next look, queued before the drop got the
// lock, must not take the cleared due time for one that has passed and reset.
TEST_F(ShutdownTest, ARequestDroppedWhileTheWorkerLooksIsNotCarriedOutLater)
{
	static std::atomic<bool> inside{false};
	static std::atomic<bool> release{false};
	inside = false;
	release = false;
	const shutdown_hook_t hook = [] {
		inside = true;

		while (!release) {
			usleep(100);
		}

		return true;
	};

	ASSERT_EQ(vyr_register_shutdown_hook(hook), 0);
	ASSERT_EQ(vyr_reboot_request(REBOOT_REQUEST, 60000000), 0);
	vyr_test_clock_advance(2 * kTickUs);
	ASSERT_TRUE(vyr_test::wait_for([] { return inside.load(); })) << "the worker's first look";

	std::thread drop([] { vyr_shutdown_forget_request(); });
	// The drop finds no queued run to cancel and waits for the lock the worker holds.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	release = true;
	drop.join();

	advance(100 * kTickUs);
	EXPECT_EQ(reset_count, 0) << read_output();
	EXPECT_FALSE(vyr_shutdown_in_progress());
	EXPECT_EQ(vyr_unregister_shutdown_hook(hook), 0);
}

TEST_F(ShutdownTest, ARequestForTheBootLoaderStoresTheResetModeWord)
{
	ASSERT_EQ(vyr_reboot_request(REBOOT_TO_BOOTLOADER, 0), 0);
	advance(20 * kTickUs);
	ASSERT_EQ(reset_count, 1);
	EXPECT_EQ(reset_code, VYR_EXIT_REBOOT_BOOTLOADER);
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0xB007B007u);
}

TEST_F(ShutdownTest, ASecondRequestWhileOneIsPendingChangesNothing)
{
	const uint64_t requested = hrt_absolute_time();
	ASSERT_EQ(vyr_reboot_request(REBOOT_REQUEST, 100000), 0);
	advance(50000);
	EXPECT_EQ(vyr_reboot_request(REBOOT_TO_BOOTLOADER, 0), 0);
	EXPECT_EQ(vyr_reboot_request(REBOOT_TO_ISP, 1000000), 0);
	advance(70000);
	ASSERT_EQ(reset_count, 1);
	EXPECT_EQ(reset_code, VYR_EXIT_REBOOT);
	EXPECT_GT(reset_time_us, requested + 100000 + kResetPauseUs);
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0u);
}

TEST_F(ShutdownTest, ARequestForTheProcessorLoaderResetsWithItsCode)
{
	ASSERT_EQ(vyr_reboot_request(REBOOT_TO_ISP, 0), 0);
	advance(20 * kTickUs);
	ASSERT_EQ(reset_count, 1);
	EXPECT_EQ(reset_code, VYR_EXIT_REBOOT_ISP);
	EXPECT_EQ(vyr_rtc_bkp_read(0), 0u);
}

TEST_F(ShutdownTest, UnlockingWithoutALockLogsAndKeepsTheCountAtZero)
{
	vyr_test::StdoutCapture out;
	EXPECT_EQ(vyr_shutdown_unlock(), 0);
	EXPECT_EQ(vyr_shutdown_lock_count(), 0);
	EXPECT_EQ(out.text(), "ERROR [shutdown] unmatched number of vyr_shutdown_unlock() calls\n");
}

// The orderly end (the host's power switch) in a task of its own: it blocks its caller.
struct OrderlyEnd {
	OrderlyEnd()
	{
		ended = false;
		result = 1;
		task = vyr_task_spawn_cmd("orderly_end", SCHED_DEFAULT, 100, 4096, [](int, char **) {
			result = vyr_shutdown_end();
			ended = true;
			return 0;
		}, nullptr);
	}

	~OrderlyEnd()
	{
		if (task > 0 && !wait_ended()) {
			vyr_task_delete(task);
		}

		vyr_task_wait(task, nullptr, UINT64_MAX);
	}

	// Lets the end's sleeps pass, each when the task is in it and no earlier, until the end has
	// returned: whatever the clock did before, the task may have begun its last sleep only
	// after it. False when it has not returned within seconds of real time.
	bool wait_ended() const
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);

		while (!vyr_test::wait_for([] { return ended.load(); }, 1)) {
			if (std::chrono::steady_clock::now() >= deadline) {
				return false;
			}

			const uint64_t wake = vyr_test_clock_wake_of(task);
			const uint64_t now = vyr_clock_us();

			if (wake > now) {
				vyr_test_clock_advance(wake - now);
			}
		}

		return true;
	}

	static std::atomic<bool> ended;
	static std::atomic<int> result;
	vyr_task_t task{0};
};

std::atomic<bool> OrderlyEnd::ended{false};
std::atomic<int> OrderlyEnd::result{1};

TEST_F(ShutdownTest, TheOrderlyEndWaitsAsAResetWouldAndThenLeavesNoRebootToDo)
{
	EXPECT_FALSE(vyr_shutdown_in_progress());

	{
		// Nothing holds it up.
		OrderlyEnd end;
		ASSERT_TRUE(end.wait_ended());
		EXPECT_EQ(end.result, 0);
	}

	EXPECT_TRUE(vyr_shutdown_in_progress());
	ASSERT_EQ(vyr_reboot_request(REBOOT_TO_BOOTLOADER, 0), 0);
	advance(100 * kTickUs);
	EXPECT_EQ(reset_count, 0) << "a request after the end began changes nothing";
	vyr_shutdown_forget_request();

	{
		// A saver holding the lock: the end waits for its release.
		ASSERT_EQ(vyr_shutdown_lock(), 0);
		OrderlyEnd end;
		ASSERT_TRUE(vyr_test::wait_for([] { return vyr_shutdown_in_progress(); }));
		advance(3000000);
		EXPECT_FALSE(end.ended);
		ASSERT_EQ(vyr_shutdown_unlock(), 0);
		ASSERT_TRUE(end.wait_ended());
		EXPECT_EQ(end.result, 0);
	}

	vyr_shutdown_forget_request();

	{
		// A lock never released, or a hook never done: at most 5 s.
		static std::atomic<int> calls{0};
		calls = 0;
		const shutdown_hook_t hook = [] { calls++; return true; };
		ASSERT_EQ(vyr_register_shutdown_hook(hook), 0);
		ASSERT_EQ(vyr_shutdown_lock(), 0);
		OrderlyEnd end;
		ASSERT_TRUE(vyr_test::wait_for([] { return vyr_shutdown_in_progress(); }));
		advance(4900000);
		EXPECT_FALSE(end.ended);
		advance(200000);
		ASSERT_TRUE(end.wait_ended());
		EXPECT_EQ(end.result, -ETIMEDOUT);
		EXPECT_GT(calls, 0) << "the hook is asked as by the reboot worker";
		EXPECT_EQ(vyr_unregister_shutdown_hook(hook), 0);
	}
}

} // namespace
