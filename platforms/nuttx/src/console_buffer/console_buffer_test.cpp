// Console buffer: the ring, the device, the console's standard output feeding it, printing.

#include <vyr_platform/console_buffer.h>

#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/tasks.h>

#include <support/stdout_capture.h>
#include <support/wait_for.h>

#include <support/command.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace
{

// Gives printable text from '!' to 'z' without spaces or newlines. As 7 and 90 share no factor, it
// repeats only after 90 characters, so a read that is off by a few bytes does not match.
std::string pattern(size_t n)
{
	std::string s(n, ' ');

	for (size_t i = 0; i < n; i++) {
		s[i] = static_cast<char>('!' + (i * 7) % 90);
	}

	return s;
}

// Starts at the oldest byte (-1) and lets read() move the offset until it returns 0. It ends only
// because nothing else writes to the ring meanwhile.
std::string read_all(ConsoleBuffer &b, int chunk)
{
	std::string out;
	std::string buf(static_cast<size_t>(chunk), '\0');
	int offset = -1;
	int n;

	while ((n = b.read(&buf[0], chunk, &offset)) > 0) {
		out.append(buf, 0, static_cast<size_t>(n));
	}

	return out;
}

TEST(ConsoleBufferRing, KeepsTheLast4095BytesWritten)
{
	ConsoleBuffer b;
	const std::string data = pattern(5000);
	b.write(data.data(), 1000);
	// The second write wraps. One slot stays free so that a full ring differs from an empty one,
	// which leaves 4095 of the 4096 bytes: 5000 - 4095 = 905 is the first byte kept.
	b.write(data.data() + 1000, 4000);
	EXPECT_EQ(b.size(), 4095);
	EXPECT_EQ(read_all(b, 4096), data.substr(905));
}

TEST(ConsoleBufferRing, ReadsAWrappedRingOldestFirstAndGoesOnWhereItStopped)
{
	ConsoleBuffer b;
	const std::string data = pattern(4300); // wraps: the oldest byte sits past the tail
	b.write(data.data(), data.size());

	// The tail is at 4300 - 4096 = 204 and the oldest byte at 205, so 3891 bytes lie before the
	// ring's end and 204 after it. Chunks of 7 and 512 meet that seam in the middle of a read;
	// 4096 takes both parts in one call.
	for (int chunk : {1, 7, 512, 3000, 4096}) {
		SCOPED_TRACE(chunk);
		EXPECT_EQ(read_all(b, chunk), data.substr(4300 - 4095));
	}

	int offset = -1;
	char buf[4096];
	ASSERT_EQ(b.read(buf, sizeof(buf), &offset), 4095);
	EXPECT_EQ(b.read(buf, sizeof(buf), &offset), 0) << "nothing new";
	// The reader stands at the tail, 204, so these bytes land at 204 to 211 and push out the
	// oldest ones, not unread ones. The two reads then stop at 207 and 212.
	b.write("new text", 8);
	ASSERT_EQ(b.read(buf, 3, &offset), 3);
	EXPECT_EQ(std::string(buf, 3), "new");
	ASSERT_EQ(b.read(buf, sizeof(buf), &offset), 5);
	EXPECT_EQ(std::string(buf, 5), " text");
}

TEST(ConsoleBufferRing, AnEmptyRingGivesNothing)
{
	ConsoleBuffer b;
	int offset = -1;
	char buf[16];
	EXPECT_EQ(b.size(), 0);
	EXPECT_EQ(b.read(buf, sizeof(buf), &offset), 0);
}

// One read of the full ring size takes everything under a single lock, so the text is a consistent
// snapshot. The offset is new in each call, so it starts at the oldest byte again.
std::string global_text()
{
	std::string out(VYR_CONSOLE_BUFFER_SIZE, '\0');
	int offset = -1;
	const int n = vyr_console_buffer_read(&out[0], VYR_CONSOLE_BUFFER_SIZE, &offset);
	out.resize(static_cast<size_t>(n));
	return out;
}

bool buffer_has(const std::string &text)
{
	return global_text().find(text) != std::string::npos;
}

using vyr_test::fd_text;

// The test thread plays the console: its standard output starts as a file standing for the
// real console and is made to feed the global buffer once for the whole suite.
class ConsoleBufferConsole : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		console_fd = memfd_create("console", 0);
		ASSERT_GE(console_fd, 0);
		const int fds[3] = {-1, console_fd, console_fd};
		ASSERT_EQ(vyr_set_stdio(fds), 0);
		ASSERT_EQ(console_buffer_init(), 0);
	}

	static void TearDownTestSuite()
	{
		const int fds[3] = {-1, STDOUT_FILENO, STDERR_FILENO};
		vyr_set_stdio(fds);
		close(console_fd);
	}

	static int console_fd;
};

int ConsoleBufferConsole::console_fd = -1;

// The first entry of the spawn arguments arrives as argv[1].
int print_line(int argc, char *argv[])
{
	vyr_printf("%s\n", argv[1]);
	return 0;
}

TEST_F(ConsoleBufferConsole, TheConsolesOutputAndItsTasksOutputReachTheBufferAndTheRealConsole)
{
	vyr_printf("[boot] first line\n");
	char *const args[] = {const_cast<char *>("[task] second line"), nullptr};
	const vyr_task_t id = vyr_task_spawn_cmd("printer", SCHED_DEFAULT, 100, 2048, print_line, args);
	ASSERT_GT(id, 0);
	ASSERT_EQ(vyr_task_wait(id, nullptr, vyr_clock_us() + 5000000), 0);

	// A reader thread moves the text from the pipe to the device, so it may arrive after the task
	// has ended. The device fills the ring before it writes to the console, so the file needs a
	// wait of its own; the earlier line is then already there.
	ASSERT_TRUE(vyr_test::wait_for([] { return buffer_has("[boot] first line\n[task] second line\n"); }));
	ASSERT_TRUE(vyr_test::wait_for([] { return fd_text(console_fd).find("[task] second line\n") != std::string::npos; }));
	EXPECT_NE(fd_text(console_fd).find("[boot] first line\n"), std::string::npos);
}

TEST_F(ConsoleBufferConsole, ASecondInitFailsAndLeavesStandardOutputAlone)
{
	const int before = vyr_stdio_fd(VYR_STDOUT);
	// Registering the device fails first, so console_buffer_init() returns before it redirects
	// anything.
	EXPECT_EQ(console_buffer_init(), -EEXIST);
	EXPECT_EQ(vyr_stdio_fd(VYR_STDOUT), before);
}

// Exit status 1 means the device did not open, 2 that not all bytes were reported written.
int write_to_device(int argc, char *argv[])
{
	const int fd = vyr_open(VYR_CONSOLE_BUFFER_PATH, O_WRONLY);

	if (fd < 0) {
		return 1;
	}

	const size_t len = strlen(argv[1]);
	const ssize_t n = vyr_write(fd, argv[1], len);
	vyr_close(fd);
	return n == static_cast<ssize_t>(len) ? 0 : 2;
}

TEST_F(ConsoleBufferConsole, ADeviceWriteIsKeptAndPassedToTheWritersStandardError)
{
	const int err_fd = memfd_create("err", 0);
	ASSERT_GE(err_fd, 0);
	const int out_fd = memfd_create("out", 0);
	const int fds[3] = {-1, out_fd, err_fd};
	char *const args[] = {const_cast<char *>("direct write\n"), nullptr};
	const vyr_task_t id = vyr_task_spawn_stdio("writer", SCHED_DEFAULT, 100, 2048, write_to_device, args, fds);
	ASSERT_GT(id, 0);
	int status = -1;
	ASSERT_EQ(vyr_task_wait(id, &status, vyr_clock_us() + 5000000), 0);
	EXPECT_EQ(status, 0) << "all bytes reported written";
	// No wait is needed: this task's standard error is a plain file, so the device stores the
	// bytes in the ring within the write call itself.
	EXPECT_TRUE(buffer_has("direct write\n"));
	EXPECT_EQ(fd_text(err_fd), "direct write\n");
	EXPECT_EQ(fd_text(out_fd), "");
	close(err_fd);
	close(out_fd);
}

TEST_F(ConsoleBufferConsole, PrintReplaysTheWholeBufferInChunks)
{
	// More than one 512-byte chunk, written to the device. The writer is the console here, so the
	// bytes travel down the console's pipe like the rest of its output: wait until they are in.
	const std::string text = pattern(1500) + "\n";
	const int fd = vyr_open(VYR_CONSOLE_BUFFER_PATH, O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(vyr_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	vyr_close(fd);
	ASSERT_TRUE(vyr_test::wait_for([&] { return global_text().find(text) != std::string::npos; }));

	// Taken before printing, so the output is compared with a fixed text.
	const std::string expected = global_text();
	vyr_test::StdoutCapture capture;
	vyr_console_buffer_print(false);
	EXPECT_EQ(capture.text(), expected);
	EXPECT_NE(expected.find(text), std::string::npos);
	// The only newline in the text is its last character, so a copy cannot match itself at a
	// shifted position; two different positions would mean two copies.
	EXPECT_EQ(expected.find(text), expected.rfind(text)) << "kept once, not once per path";
}

// Returns only when following is refused or the output fails; otherwise the task runs until it is
// deleted.
int follow_main(int argc, char *argv[])
{
	vyr_console_buffer_print(true);
	return 0;
}

TEST_F(ConsoleBufferConsole, FollowPrintsWhatArrivesUntilTheTaskIsDeleted)
{
	const int out_fd = memfd_create("follow", 0);
	ASSERT_GE(out_fd, 0);
	const int fds[3] = {-1, out_fd, -1};
	const vyr_task_t id = vyr_task_spawn_stdio("dmesg", SCHED_DEFAULT, 100, 2048, follow_main, nullptr, fds);
	ASSERT_GT(id, 0);

	const int fd = vyr_open(VYR_CONSOLE_BUFFER_PATH, O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(vyr_write(fd, "arrived later\n", 14), 14);
	vyr_close(fd);
	// Holds whether the write came before or after the task's first replay, since following goes
	// on from the offset where the replay stopped.
	EXPECT_TRUE(vyr_test::wait_for([out_fd] { return fd_text(out_fd).find("arrived later\n") != std::string::npos; }));

	EXPECT_EQ(vyr_task_delete(id), 0);
	int status = 0;
	EXPECT_EQ(vyr_task_wait(id, &status, vyr_clock_us() + 5000000), 0);
	// Shows that the deletion ended the task, not a return from follow_main().
	EXPECT_EQ(status, VYR_TASK_EXIT_DELETED);
	close(out_fd);
}

TEST_F(ConsoleBufferConsole, FollowOnTheConsoleItselfIsRefusedInsteadOfEchoingForEver)
{
	// The task inherits the console's standard output, which feeds the buffer.
	const vyr_task_t id = vyr_task_spawn_cmd("dmesg", SCHED_DEFAULT, 100, 2048, follow_main, nullptr);
	ASSERT_GT(id, 0);
	EXPECT_EQ(vyr_task_wait(id, nullptr, vyr_clock_us() + 5000000), 0) << "ends by itself";
	// The task first replays the ring into itself, but that replay is bounded and the message is
	// written after it, so the message is among the newest bytes.
	EXPECT_TRUE(vyr_test::wait_for([] { return buffer_has("cannot follow the console buffer on the console itself\n"); }));
}

} // namespace
