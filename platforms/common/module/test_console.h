// Test helper: captures what the calling thread (and the tasks it spawns meanwhile) print.
#pragma once

#include <vyr/print.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace vyr_test
{

class ConsoleCapture
{
public:
	ConsoleCapture()
	{
		_fd = memfd_create("console_capture", 0);
		EXPECT_GE(_fd, 0);
		const int fds[3] = {-1, _fd, -1};
		EXPECT_EQ(vyr_set_stdio(fds), 0);
	}

	~ConsoleCapture()
	{
		const int fds[3] = {-1, STDOUT_FILENO, -1};
		vyr_set_stdio(fds);
		close(_fd);
	}

	ConsoleCapture(const ConsoleCapture &) = delete;
	ConsoleCapture &operator=(const ConsoleCapture &) = delete;

	// Everything printed since the start or the last clear().
	std::string text() const
	{
		std::string out;
		char buf[4096];
		off_t offset = 0;

		for (;;) {
			const ssize_t n = pread(_fd, buf, sizeof(buf), offset);

			if (n <= 0) {
				break;
			}

			out.append(buf, static_cast<size_t>(n));
			offset += n;
		}

		return out;
	}

	void clear()
	{
		// The streams are duplicates sharing one file offset: rewind it with the truncation.
		EXPECT_EQ(ftruncate(_fd, 0), 0);
		EXPECT_EQ(lseek(_fd, 0, SEEK_SET), 0);
	}

private:
	int _fd{-1};
};

} // namespace vyr_test
