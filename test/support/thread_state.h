/*
 * Whether a thread of this process has the processor or waits for it, as the host's scheduler
 * sees it: a test that moves time on for a thread under test waits while it computes, so that a
 * busy host does not let the thread's time pass while it waits for the processor.
 */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace vyr_test
{

/* The scheduler's view of one thread, read at each look through a file kept open (one system
 * call a look: tests look after every step of their clock). */
class ThreadState
{
public:
	ThreadState() = default;
	~ThreadState() { close_file(); }

	ThreadState(const ThreadState &) = delete;
	ThreadState &operator=(const ThreadState &) = delete;

	/* True while the thread tid is running or waiting for a processor (0: not known yet, so
	 * true); false once it sleeps, waits or has ended. */
	bool running(pid_t tid)
	{
		if (tid == 0) {
			return true;
		}

		if (tid != _tid) {
			close_file();
			char path[64];
			snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
			_fd = open(path, O_RDONLY | O_CLOEXEC);
			_tid = tid;
		}

		char line[512];
		const ssize_t got = _fd >= 0 ? pread(_fd, line, sizeof(line) - 1, 0) : -1;

		if (got <= 0) {
			return false; // ended
		}

		line[got] = '\0';
		// The state follows the command name, which is in parentheses and may hold any byte.
		const char *close = strrchr(line, ')');
		return close != nullptr && close[1] == ' ' && close[2] == 'R';
	}

private:
	void close_file()
	{
		if (_fd >= 0) {
			::close(_fd);
		}

		_fd = -1;
		_tid = 0;
	}

	pid_t _tid{0};
	int _fd{-1};
};

} // namespace vyr_test
