/*
 * Moves the test clock on from another thread while it exists, for calls that wait in sleeps of
 * the platform clock (stopping a module, for one):
 *
 *     { vyr_test::TestClockDriver clock; status = stop_command(); }
 */
#pragma once

#include <vyr/clock.h>

#include <atomic>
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

} // namespace vyr_test
