/*
 * A radio-control receiver at the far end of a serial port of the booted firmware (its
 * pseudo-terminal in the root folder), for system tests.
 */
#pragma once

#include <lib/rc/rc_test_frames.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vyr_test
{

// A receiver at the far end of the RC port: sends its frame at its own rate until told to stop.
class Receiver
{
public:
	explicit Receiver(const std::string &port) : _fd(open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}

	~Receiver()
	{
		stop();

		if (_fd >= 0) {
			close(_fd);
		}
	}

	bool opened() const { return _fd >= 0; }

	// Sends frame every period from now on (replacing what it sent before).
	void send(const rc_test::Bytes &frame, std::chrono::microseconds period)
	{
		stop();
		_running = true;
		_thread = std::thread([this, frame, period] {
			auto next = std::chrono::steady_clock::now();

			while (_running.load()) {
				(void)!write(_fd, frame.data(), frame.size());
				// The device's own pace, not a wait for the system under test.
				next += period;
				std::this_thread::sleep_until(next);
			}
		});
	}

	void stop()
	{
		_running = false;

		if (_thread.joinable()) {
			_thread.join();
		}
	}

private:
	int _fd;
	std::atomic<bool> _running{false};
	std::thread _thread;
};

} // namespace vyr_test
