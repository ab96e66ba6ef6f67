/*
 * Test helper: runs a shell command's main function in its own thread with pipes for its
 * console, so that a test can read what it printed so far, type keys and drive the test clock
 * while the command waits.
 */
#pragma once

#include <vyr/clock.h>
#include <vyr/print.h>

#include <gtest/gtest.h>
#include <support/wait_for.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vyr_test
{

class ThreadedCommand
{
public:
	using Entry = int (*)(int argc, char *argv[]);

	ThreadedCommand(Entry entry, std::vector<std::string> args) : _args(std::move(args))
	{
		EXPECT_EQ(pipe(_in), 0);
		EXPECT_EQ(pipe(_out), 0);
		fcntl(_out[0], F_SETFL, O_NONBLOCK);
		// The test's own end of the console input, to read back what the command left there.
		_in_left = dup(_in[0]);
		fcntl(_in_left, F_SETFL, O_NONBLOCK);

		_thread = std::thread([this, entry] {
			const int fds[3] = {_in[0], _out[1], _out[1]};
			vyr_set_stdio(fds);
			// the thread's streams are duplicates now: the originals go
			close(_in[0]);
			close(_out[1]);

			std::vector<char *> argv;

			for (std::string &arg : _args) {
				argv.push_back(&arg[0]);
			}

			argv.push_back(nullptr);
			_result = entry(static_cast<int>(_args.size()), argv.data());
			_done = true;
		});
	}

	~ThreadedCommand()
	{
		// A test that failed early may leave the command waiting: end its console input and
		// let its time-outs pass, so the thread can be joined.
		close(_in[1]);
		advance_until_done(100000, 600000000);
		_thread.join();
		close(_out[0]);
		close(_in_left);
	}

	ThreadedCommand(const ThreadedCommand &) = delete;
	ThreadedCommand &operator=(const ThreadedCommand &) = delete;

	bool done() const { return _done; }
	int result() const { return _result; }

	// Everything printed so far.
	std::string output()
	{
		char buf[4096];
		ssize_t n;

		while ((n = read(_out[0], buf, sizeof(buf))) > 0) {
			_text.append(buf, static_cast<size_t>(n));
		}

		return _text;
	}

	bool wait_for_output(const std::string &needle, int timeout_ms = 5000)
	{
		return wait_for([&] { return output().find(needle) != std::string::npos; }, timeout_ms);
	}

	void type(char c) { EXPECT_EQ(write(_in[1], &c, 1), 1); }
	void type(const std::string &text) { EXPECT_EQ(write(_in[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }

	// What is still waiting on the console input (taken by this call).
	std::string unread_input()
	{
		std::string left;
		char buf[256];
		ssize_t n;

		while ((n = read(_in_left, buf, sizeof(buf))) > 0) {
			left.append(buf, static_cast<size_t>(n));
		}

		return left;
	}

	// Moves the test clock on in steps until the command has ended (or max_us has passed);
	// returns how far it moved.
	uint64_t advance_until_done(uint64_t step_us, uint64_t max_us)
	{
		uint64_t advanced = 0;

		while (!wait_for([this] { return done(); }, 20) && advanced < max_us) {
			vyr_test_clock_advance(step_us);
			advanced += step_us;
		}

		return advanced;
	}

private:
	std::vector<std::string> _args;
	int _in[2] {-1, -1};
	int _in_left{-1};
	int _out[2] {-1, -1};
	std::thread _thread;
	std::atomic<bool> _done{false};
	int _result{0};
	std::string _text;
};

} // namespace vyr_test
