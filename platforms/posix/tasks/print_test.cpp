#include <vyr/print.h>

#include "test_streams.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>

using vyr_test::Pipe;
using vyr_test::read_to_end;

namespace
{

// An in-memory file standing for a stream that is a file.
struct MemFile {
	int fd = memfd_create("print_test", MFD_CLOEXEC);
	~MemFile() { close(fd); }

	std::string text() const
	{
		std::string all;
		char buf[8192];
		off_t pos = 0;

		for (;;) {
			const ssize_t n = pread(fd, buf, sizeof(buf), pos);

			if (n <= 0) {
				return all;
			}

			all.append(buf, static_cast<size_t>(n));
			pos += n;
		}
	}
};

// Runs body in a thread of its own whose streams are set to fds, so this thread's stay as they are.
template <typename Body>
void with_streams(const int fds[3], Body body)
{
	std::thread thread([&] {
		ASSERT_EQ(vyr_set_stdio(fds), 0);
		body();
	});
	thread.join();
}

TEST(Print, TextArrivesWholeUpToTheLimitAndIsCutBeyondIt)
{
	struct Row {
		const char *label;
		size_t length;
		size_t written;
	} rows[] = {
		{"empty", 0, 0},
		{"one byte", 1, 1},
		{"fills the stack buffer", VYR_PRINT_STACK_BUF - 1, VYR_PRINT_STACK_BUF - 1},
		{"one more than the stack buffer", VYR_PRINT_STACK_BUF, VYR_PRINT_STACK_BUF},
		{"long", 5000, 5000},
		{"at the limit", VYR_PRINT_MAX, VYR_PRINT_MAX},
		{"beyond the limit", VYR_PRINT_MAX + 1000, VYR_PRINT_MAX},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.label);
		MemFile out;
		// A formatted number at the front and the end shows both passes format the same text.
		std::string body(row.length < 4 ? 0 : row.length - 4, 'x');
		std::string text = row.length < 4 ? std::string(row.length, 'y') : "<" + std::to_string(7) + body + "|" + std::to_string(9);
		ASSERT_EQ(text.size(), row.length);
		int ret = 0;
		const int fds[3] = {-1, out.fd, -1};

		with_streams(fds, [&] {
			if (row.length < 4) {
				ret = vyr_printf("%s", text.c_str());

			} else {
				ret = vyr_printf("<%d%s|%d", 7, body.c_str(), 9);
			}
		});

		EXPECT_EQ(ret, static_cast<int>(row.written));
		const std::string got = out.text();
		EXPECT_EQ(got.size(), row.written);
		EXPECT_TRUE(got == text.substr(0, row.written));
	}
}

TEST(Print, EachCallGoesToItsOwnStream)
{
	MemFile out;
	MemFile err;
	const int fds[3] = {-1, out.fd, err.fd};
	int results[3] {};

	with_streams(fds, [&] {
		results[0] = vyr_printf("out %d\n", 1);
		results[1] = vyr_eprintf("err %s\n", "two");
		results[2] = vyr_write_stdout("raw\0bytes", 9);
	});

	EXPECT_EQ(results[0], 6);
	EXPECT_EQ(results[1], 8);
	EXPECT_EQ(results[2], 9);
	EXPECT_EQ(out.text(), std::string("out 1\nraw\0bytes", 15));
	EXPECT_EQ(err.text(), "err two\n");
	EXPECT_EQ(vyr_stdio_fd(-1), -EINVAL);
	EXPECT_EQ(vyr_stdio_fd(3), -EINVAL);
}

TEST(Print, FullNonBlockingStdoutIsWaitedOnUntilAllIsWritten)
{
	Pipe out;
	// A small pipe fills at once, so the writer sees short writes and EAGAIN.
	ASSERT_GT(fcntl(out.wr, F_SETPIPE_SZ, 4096), 0);
	ASSERT_EQ(fcntl(out.wr, F_SETFL, O_NONBLOCK), 0);

	std::string raw(50000, 'r');

	for (size_t k = 0; k < raw.size(); k += 97) {
		raw[k] = static_cast<char>('a' + k % 26);
	}

	const std::string formatted(20000, 'f');
	int results[2] {};
	std::string text;

	std::thread reader([&] { EXPECT_TRUE(read_to_end(out.rd, text)); });
	const int fds[3] = {-1, out.wr, -1};

	with_streams(fds, [&] {
		results[0] = vyr_write_stdout(raw.data(), raw.size());
		results[1] = vyr_printf("%s", formatted.c_str());
	});

	out.close_write(); // the writer thread's copy closed when it ended
	reader.join();
	EXPECT_EQ(results[0], static_cast<int>(raw.size()));
	EXPECT_EQ(results[1], static_cast<int>(formatted.size()));
	EXPECT_EQ(text.size(), raw.size() + formatted.size());
	EXPECT_TRUE(text == raw + formatted);
}

TEST(Print, ReadStdinWaitsForInputAndReportsItsEnd)
{
	Pipe in;
	// A non-blocking stdin must still wait for input instead of failing with EAGAIN.
	ASSERT_EQ(fcntl(in.rd, F_SETFL, O_NONBLOCK), 0);
	const int fds[3] = {in.rd, -1, -1};
	ssize_t first = 0;
	ssize_t at_end = -1;
	char buf[16] {};

	std::thread writer([&] {
		EXPECT_EQ(write(in.wr, "abc", 3), 3);
		in.close_write();
	});

	with_streams(fds, [&] {
		size_t got = 0;

		while (got < 3) {
			first = vyr_read_stdin(buf + got, sizeof(buf) - got);

			if (first <= 0) {
				break;
			}

			got += static_cast<size_t>(first);
		}

		at_end = vyr_read_stdin(buf, sizeof(buf));
	});

	writer.join();
	EXPECT_GT(first, 0);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(at_end, 0);
}

TEST(Print, PeekingAtStdinLeavesTheBytesForTheNextRead)
{
	Pipe in;
	const int fds[3] = {in.rd, -1, -1};

	with_streams(fds, [&] {
		char buf[8] {};
		EXPECT_EQ(vyr_peek_stdin(buf, sizeof(buf)), 0) << "nothing waiting: no wait either";

		ASSERT_EQ(write(in.wr, "q\necho", 7), 7);
		EXPECT_EQ(vyr_peek_stdin(buf, 2), 2);
		EXPECT_EQ(std::string(buf, 2), "q\n");
		EXPECT_EQ(vyr_peek_stdin(buf, sizeof(buf)), 7) << "still all there";

		char line[8] {};
		EXPECT_EQ(vyr_read_stdin(line, sizeof(line)), 7);
		EXPECT_STREQ(line, "q\necho");

		in.close_write();
		EXPECT_EQ(vyr_peek_stdin(buf, sizeof(buf)), 0) << "the end of the input";
	});

	// A file (like a terminal) cannot be looked at without reading it.
	MemFile file;
	ASSERT_EQ(write(file.fd, "x", 1), 1);
	const int file_fds[3] = {file.fd, -1, -1};
	with_streams(file_fds, [&] {
		char c;
		EXPECT_EQ(vyr_peek_stdin(&c, 1), -ENOTSUP);
	});
}

} // namespace
