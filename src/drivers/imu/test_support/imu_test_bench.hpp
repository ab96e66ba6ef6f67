/*
 * Test bench of the IMU drivers: the platform on the test clock with work queues and parameters,
 * the host world without noise, chip models attached by the test, and helpers to run shell
 * commands while test time moves, to step test time with the driver's queue settled after every
 * step, to hold the queue, and to read topics and performance counters.
 *
 * Include it from one test source per program: it registers the program's environment.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/perf/perf_counter.h>
#include <sim/world.hpp>
#include <support/perf_value.h>
#include <support/stdout_capture.h>
#include <support/thread_state.h>
#include <support/topic_take.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/bus_model.h>
#include <vyr/clock.h>
#include <vyr/gpio.h>
#include <vyr/shell.h>
#include <vyr/spi.h>
#include <vyr/tim.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueue.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace vyr_test
{

class ImuPlatform : public ::testing::Environment
{
public:
	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(1'000'000);
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
		ASSERT_EQ(vyr::WorkQueueManagerStart(), 0);
	}
};

/* Registered once per program: the files of a test group (one program) each include this. The
 * drivers' tests on this bench with no board variant of their own are one program
 * (driver_bench_tests), the magnetometers' another (on their SPI board variant). */
inline ::testing::Environment *const imu_platform = ::testing::AddGlobalTestEnvironment(new ImuPlatform);

class ImuTestBench : public ::testing::Test
{
protected:
	static constexpr uint32_t kPinE2 = VYR_GPIO_PORTE | VYR_GPIO_PIN(2);   // SPI1 IMU chip select
	static constexpr uint32_t kPinE11 = VYR_GPIO_PORTE | VYR_GPIO_PIN(11); // SPI4 IMU chip select
	static constexpr uint32_t kPinC13 = VYR_GPIO_PORTC | VYR_GPIO_PIN(13); // SPI1 barometer chip select

	void SetUp() override
	{
		vyr_bus_models_reset();
		stm32_spiinitialize();
		vyr::sim::world().reset();
		vyr::sim::world().set_noise(false);
	}

	void TearDown() override
	{
		vyr_bus_models_reset();
		vyr::sim::world().reset();
	}

	/* Runs a shell line of the built command table while test time moves on in small steps of
	 * step_us (drivers wait in platform time while they start and stop). Output in _out. */
	int command(const std::string &line, uint64_t step_us = 50)
	{
		return in_shell([&line](vyr::Shell & sh) { return sh.run_line(line.c_str()); }, step_us);
	}

	/* As command(), for a script text (lines of the shell's language). */
	int script(const std::string &text)
	{
		return in_shell([&text](vyr::Shell & sh) { return sh.run_text(text.c_str(), "test script"); }, 50);
	}

	/* As command(), but time moves as in run_for(): stopping at every event with the driver's
	 * queue settled, so a command that waits for the driver's work (a module's self-test reading
	 * its reports) finds it done however slowly the host runs the queue's thread. */
	int settled_command(const std::string &line, uint64_t step_us)
	{
		return in_shell([&line](vyr::Shell & sh) { return sh.run_line(line.c_str()); }, step_us, true);
	}

	int in_shell(const std::function<int(vyr::Shell &)> &run, uint64_t step_us, bool settled = false)
	{
		std::atomic<bool> done{false};
		std::atomic<pid_t> runner_tid{0};
		int status = -1000;
		std::thread runner([&] {
			runner_tid = gettid();
			vyr::Shell sh;
			StdoutCapture capture;
			status = run(sh);
			_out = capture.text();
			done = true;
		});

		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		clockid_t runner_cpu_clock;
		const bool cpu_known = pthread_getcpuclockid(runner.native_handle(), &runner_cpu_clock) == 0;
		uint64_t cpu_at_advance_ns = 0;
		vyr_test::ThreadState runner_state;

		while (!done && std::chrono::steady_clock::now() < deadline) {
			if (settled) {
				run_for(step_us, step_us);

			} else {
				// Time moves while the command waits (for a delay of its own, for a queue's
				// work) and, while it runs (computes, spins on the clock), as fast as it gets
				// processor time; never while it waits for the host's processor: on a busy
				// host the drivers it started would otherwise see their time pass faster.
				const uint64_t cpu_ns = cpu_known ? thread_cpu_ns(runner_cpu_clock) : 0;

				if (!runner_state.running(runner_tid) || !cpu_known || cpu_ns >= cpu_at_advance_ns + step_us * 1000) {
					vyr_test_clock_advance(step_us);
					cpu_at_advance_ns = cpu_ns;
				}
			}

			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}

		runner.join();
		return status;
	}

	static uint64_t thread_cpu_ns(clockid_t clock)
	{
		timespec ts{};
		return clock_gettime(clock, &ts) == 0 ? static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + ts.tv_nsec : 0;
	}

	/* As command(), then the driver's queue settled. */
	int start_command(const std::string &line)
	{
		const int status = command(line);
		settle();
		return status;
	}

	/* Waits until everything queued on the driver's bus queue so far has run, and what that
	 * queued at once in turn (a driver that resets schedules its next state right away): a
	 * marker goes behind the queued work until one finds nothing behind it. A run that waits
	 * out a delay in platform time (a driver's pause between two commands to its chip) holds
	 * the queue until the clock gets there: after a while the clock is moved to the wake-up of
	 * the queue's own thread (never to another thread's). */
	void settle()
	{
		struct Look {
			vyr::WorkQueue *wq;
			std::atomic<bool> ran;
			bool more;
		} look{nullptr, {false}, false};

		for (int pass = 0; pass < 1000; pass++) {
			vyr::WorkItemSingleShot marker(*_wq, [](void *arg) {
				Look *l = static_cast<Look *>(arg);
				l->more = !l->wq->empty();
				l->ran = true;
			}, &look);

			// There now, and kept alive by the attached marker.
			look.wq = vyr::WorkQueueFindOrCreate(*_wq);
			ASSERT_NE(look.wq, nullptr);

			look.ran = false;
			marker.ScheduleNow();
			const auto since = std::chrono::steady_clock::now();

			while (!look.ran) {
				if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(2)) {
					std::this_thread::yield();
					continue;
				}

				const uint64_t wake = vyr_test_clock_next_wake(_wq->name);
				const uint64_t now = vyr_clock_us();

				if (wake != UINT64_MAX && wake > now) {
					vyr_test_clock_advance(wake - now);
				}

				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}

			marker.wait();

			if (!look.more) {
				return;
			}
		}

		ADD_FAILURE() << "the driver's queue never ran empty";
	}

	/* Moves test time forward in steps of at most step_us, stopping also at every event of the
	 * clock's sources (the timer behind the high-resolution timer, pins), and settles the queue
	 * after each stop: the work an event starts runs at the event's time, whole, before time
	 * moves on (however slowly the host runs the queue's thread). */
	void run_for(uint64_t us, uint64_t step_us = 250)
	{
		const uint64_t end = vyr_clock_us() + us;

		for (uint64_t now = vyr_clock_us(); now < end; now = vyr_clock_us()) {
			uint64_t to = end - now < step_us ? end : now + step_us;
			const uint64_t next = vyr_test_clock_next_event();

			if (next > now && next < to) {
				to = next;
			}

			vyr_test_clock_advance(to - now);
			settle();
		}
	}

	/* Keeps the queue's thread busy while us of test time pass, then lets it go; first_thing
	 * runs once the queue is held. */
	void hold_queue_for(uint64_t us, const std::function<void()> &first_thing = [] {})
	{
		std::atomic<bool> release{false};
		std::atomic<bool> held{false};
		struct Hold {
			std::atomic<bool> *release;
			std::atomic<bool> *held;
		} hold{&release, &held};
		vyr::WorkItemSingleShot blocker(*_wq, [](void *arg) {
			Hold *h = static_cast<Hold *>(arg);
			*h->held = true;

			while (!*h->release) {
				std::this_thread::sleep_for(std::chrono::microseconds(100));
			}
		}, &hold);
		blocker.ScheduleNow();

		while (!held) {
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}

		first_thing();
		vyr_test_clock_advance(us);
		release = true;
		blocker.wait();
		settle();
	}

	/* The latest record of a topic's instance 0; false when there is none. */
	template<class T>
	bool latest(ORB_ID id, T *record, uint8_t instance = 0)
	{
		vEDO::Subscription sub{id, instance};
		return sub.copy(record);
	}

	/* Runs us of test time in 1 ms steps and collects every record of sub published meanwhile. */
	template<class T>
	std::vector<T> records_over(vEDO::Subscription &sub, uint64_t us)
	{
		std::vector<T> records;

		for (uint64_t t = 0; t < us; t += 1000) {
			run_for(1000);
			const std::vector<T> step = take_all<T>(sub);
			records.insert(records.end(), step.begin(), step.end());
		}

		return records;
	}

	/* Events of the performance counter of that name (0 when there is none). */
	static uint64_t perf_value(const char *name) { return vyr_test::perf_value(name); }

	static void set_gyro_rate_max(int32_t rate)
	{
		const param_t handle = param_find("IMU_GYRO_RATEMAX");
		ASSERT_NE(handle, PARAM_INVALID);
		ASSERT_EQ(param_set(handle, &rate), 0);
	}

	/* The queue of the driver under test (its bus). */
	const vyr::wq_config_t *_wq{&vyr::wq_configurations::SPI1};
	std::string _out;
};

} // namespace vyr_test
