/*
 * Moves the test clock on from another thread while it exists, for calls that wait in sleeps of
 * the platform clock (stopping a module, for one):
 *
 *     { vyr_test::TestClockDriver clock; status = stop_command(); }
 *
 * TestClockFromNow switches a program that runs on the real clock to the test clock for one
 * test, at the real clock's time, and back when it goes (the time never runs backwards), for a
 * test that waits for a time-out which nothing but time can end. advance_until() moves the test
 * clock on in steps until a condition holds, looking at it after each step.
 */
#pragma once

#include <support/thread_state.h>
#include <support/wait_for.h>
#include <vyr/clock.h>

#include <atomic>
#include <chrono>
#include <stdint.h>
#include <thread>

namespace vyr_test
{

class TestClockDriver
{
public:
	explicit TestClockDriver(uint64_t step_us = 1000) :
		_thread([this, step_us] {
		while (!_done.load()) {
			vyr_test_clock_advance(step_us);
			std::this_thread::yield();
		}
	})
	{
	}

	~TestClockDriver()
	{
		_done = true;
		_thread.join();
	}

	TestClockDriver(const TestClockDriver &) = delete;
	TestClockDriver &operator=(const TestClockDriver &) = delete;

private:
	std::atomic<bool> _done{false};
	std::thread _thread;
};

/* Moves the test clock on from another thread while it exists, each time only as far as the
 * earliest wake of the tasks asleep on it (vyr_usleep, vyr_sleep_until): a sleep ends exactly at
 * its time, a task waiting for anything else (a poll, a semaphore) sees time stand still, and
 * a call that sleeps its way through a thousand passes (or waits with a deadline of the platform
 * clock for a task that does) takes no more time of the test clock than it would of the real one. */
class TestClockWakeDriver
{
public:
	/* task: the name of a task whose thread the time waits for (at most 100 ms of the host's time
	 * a step) until it has looked at it: until the thread, named already, has waited again since
	 * the last step and is waiting now. A start or a stop whose checks sleep their way through
	 * time would otherwise give up on a task that could not see the time go by: one that a busy
	 * host has not run yet, or one held up in a wait of the host's own time (a lock, a slice of a
	 * poll), which from outside looks like a wait for the clock. No other thread of the program
	 * may have that name. */
	explicit TestClockWakeDriver(const char *task = nullptr) :
		_thread([this, task] {
		ThreadState state;
		pid_t tid = 0;
		long waits_seen = -1; // the task's count of waits just after the last step (-1: none yet)

		while (!_done.load()) {
			const uint64_t wake = vyr_test_clock_next_wake(nullptr);
			const uint64_t now = vyr_clock_us();

			if (wake != UINT64_MAX && wake > now) {
				if (task != nullptr) {
					const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);

					while (std::chrono::steady_clock::now() < until) {
						if (tid == 0) {
							tid = thread_named(task);
						}

						// An ended thread counts no waits (-1) and looks at no time.
						if (tid != 0 && !state.running(tid) && (waits_seen < 0 || state.waits(tid) != waits_seen)) {
							break;
						}

						std::this_thread::sleep_for(std::chrono::microseconds(50));
					}
				}

				vyr_test_clock_advance(wake - now);

				if (tid != 0) {
					waits_seen = state.waits(tid);
				}

			} else {
				// Nobody asleep on the clock that has not woken yet: look again shortly, without
				// spinning a core (on a loaded host a yield would wait out other processes).
				std::this_thread::sleep_for(std::chrono::microseconds(50));
			}
		}
	})
	{
	}

	~TestClockWakeDriver()
	{
		_done = true;
		_thread.join();
	}

	TestClockWakeDriver(const TestClockWakeDriver &) = delete;
	TestClockWakeDriver &operator=(const TestClockWakeDriver &) = delete;

private:
	std::atomic<bool> _done{false};
	std::thread _thread;
};

class TestClockFromNow
{
public:
	TestClockFromNow() { vyr_test_clock_enable(vyr_clock_us()); }
	~TestClockFromNow() { vyr_test_clock_disable(); }

	TestClockFromNow(const TestClockFromNow &) = delete;
	TestClockFromNow &operator=(const TestClockFromNow &) = delete;
};

/* Advances the test clock by step_us at a time until pred() holds (true) or the clock has moved
 * limit_us on; then, with the clock standing there, waits up to timeout_ms of real time for
 * pred() (a thread of the code under test that the host ran late may not have acted on the time
 * yet). The condition is looked at after every step, so the clock stops at most one step after
 * the code under test shows what the test waits for. Between steps the thread sleeps briefly
 * rather than yielding: on a loaded host a yield waits out other processes' whole time slices,
 * while a short sleep gives the code under test its turn and comes back promptly. */
template<typename Pred>
bool advance_until(Pred pred, uint64_t limit_us, uint64_t step_us = 10000, int timeout_ms = 5000)
{
	for (uint64_t moved = 0; !pred(); moved += step_us) {
		if (moved >= limit_us) {
			return wait_for(pred, timeout_ms);
		}

		vyr_test_clock_advance(step_us);
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	}

	return true;
}

} // namespace vyr_test
