// Test helpers: pipes and reading them to the end with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace vyr_test
{

inline uint64_t now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct Pipe {
	int rd = -1;
	int wr = -1;

	Pipe()
	{
		int fds[2];
		EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
		rd = fds[0];
		wr = fds[1];
	}

	~Pipe()
	{
		close_read();
		close_write();
	}

	void close_read()
	{
		if (rd >= 0) {
			close(rd);
			rd = -1;
		}
	}

	void close_write()
	{
		if (wr >= 0) {
			close(wr);
			wr = -1;
		}
	}

	Pipe(const Pipe &) = delete;
	Pipe &operator=(const Pipe &) = delete;
};

// Reads from several descriptors at once until each reports end of input (every writer closed)
// or the deadline passes. Reading them together keeps a writer from stalling on a full pipe.
// Returns true when all reached their end.
inline bool read_to_end(const int *fds, std::string *out, int count, int timeout_ms = 10000)
{
	const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);
	bool open[8] {};

	for (int i = 0; i < count; i++) {
		open[i] = true;
	}

	for (;;) {
		pollfd pfds[8] {};
		int n = 0;
		int map[8] {};

		for (int i = 0; i < count; i++) {
			if (open[i]) {
				pfds[n] = pollfd{fds[i], POLLIN, 0};
				map[n++] = i;
			}
		}

		if (n == 0) {
			return true;
		}

		const uint64_t now = now_ms();

		if (now >= deadline) {
			return false;
		}

		const int r = poll(pfds, static_cast<nfds_t>(n), static_cast<int>(deadline - now));

		if (r < 0 && errno != EINTR) {
			return false;
		}

		for (int k = 0; k < n && r > 0; k++) {
			if (pfds[k].revents == 0) {
				continue;
			}

			char buf[4096];
			const ssize_t got = read(pfds[k].fd, buf, sizeof(buf));

			if (got > 0) {
				out[map[k]].append(buf, static_cast<size_t>(got));

			} else if (got == 0 || errno != EINTR) {
				open[map[k]] = false;
			}
		}
	}
}

inline bool read_to_end(int fd, std::string &out, int timeout_ms = 10000)
{
	return read_to_end(&fd, &out, 1, timeout_ms);
}

} // namespace vyr_test
