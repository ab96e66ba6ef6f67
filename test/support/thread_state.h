/*
 * Whether a thread of this process has the processor or waits for it, as the host's scheduler
 * sees it: a test that moves time on for a thread under test waits while it computes, so that a
 * busy host does not let the thread's time pass while it waits for the processor.
 */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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
	~ThreadState()
	{
		close_file();

		if (_status_fd >= 0) {
			::close(_status_fd);
		}
	}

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

	/* How often the thread tid has given up the processor of its own accord so far (each wait:
	 * a sleep, a poll, a lock); -1 once it has ended (or for tid 0). A count that moved since an
	 * earlier look means the thread ran, and waited again, in between. */
	long waits(pid_t tid)
	{
		if (tid != _status_tid) {
			if (_status_fd >= 0) {
				::close(_status_fd);
			}

			char path[64];
			snprintf(path, sizeof(path), "/proc/self/task/%d/status", static_cast<int>(tid));
			_status_fd = tid != 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
			_status_tid = tid;
		}

		char text[4096];
		const ssize_t got = _status_fd >= 0 ? pread(_status_fd, text, sizeof(text) - 1, 0) : -1;

		if (got <= 0) {
			return -1;
		}

		text[got] = '\0';
		static const char key[] = "\nvoluntary_ctxt_switches:";
		const char *at = strstr(text, key);
		return at != nullptr ? strtol(at + sizeof(key) - 1, nullptr, 10) : -1;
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
	pid_t _status_tid{0};
	int _status_fd{-1};
};

/* The id of this process's thread whose host name (the first 15 characters of a task's name) is
 * name; 0 when there is none. */
inline pid_t thread_named(const char *name)
{
	DIR *dir = opendir("/proc/self/task");

	if (dir == nullptr) {
		return 0;
	}

	pid_t found = 0;

	for (const dirent *e = readdir(dir); e != nullptr && found == 0; e = readdir(dir)) {
		if (e->d_name[0] == '.') {
			continue;
		}

		char path[64];
		snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
		const int fd = open(path, O_RDONLY | O_CLOEXEC);

		if (fd < 0) {
			continue;
		}

		char comm[32] {};
		const ssize_t got = read(fd, comm, sizeof(comm) - 1);
		::close(fd);

		if (got > 0) {
			comm[got] = '\0';
			comm[strcspn(comm, "\n")] = '\0';

			if (strncmp(comm, name, 15) == 0) {
				found = static_cast<pid_t>(atoi(e->d_name));
			}
		}
	}

	closedir(dir);
	return found;
}

} // namespace vyr_test
