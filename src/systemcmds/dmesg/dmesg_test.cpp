// dmesg: replays what the console printed since start-up.

#include <vyr_platform/console_buffer.h>

#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr/shell.h>
#include <vyr/tasks.h>

#include <support/wait_for.h>

#include <support/command.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace
{

using vyr_test::fd_text;

// Runs the dmesg command of the command table as the shell would, its output in a file.
int run_dmesg(std::initializer_list<const char *> args, std::string *output)
{
	const vyr_test::CommandResult result = vyr_test::run_builtin("dmesg", args, "", 5000000);
	*output = result.out;
	return result.status;
}

// Takes a snapshot of the console buffer: the string starts at full capacity and is then cut to
// the number of bytes the read returned.
std::string buffer_text()
{
	std::string out(VYR_CONSOLE_BUFFER_SIZE, '\0');
	int offset = -1;
	out.resize(static_cast<size_t>(vyr_console_buffer_read(&out[0], VYR_CONSOLE_BUFFER_SIZE, &offset)));
	return out;
}

// Sends the platform's output to an in-memory file for the whole suite. The console buffer is set
// up once and shared, so text printed by one test is still there for the next.
class DmesgTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		console = memfd_create("console", 0);
		const int fds[3] = {-1, console, console};
		ASSERT_EQ(vyr_set_stdio(fds), 0);
		ASSERT_EQ(console_buffer_init(), 0);
	}

	static void TearDownTestSuite()
	{
		// The process's own output is put back before the file is closed, so that stdio does not
		// keep a closed descriptor.
		const int fds[3] = {-1, STDOUT_FILENO, STDERR_FILENO};
		vyr_set_stdio(fds);
		close(console);
	}

	static int console;
};

int DmesgTest::console = -1;

TEST_F(DmesgTest, ReplaysTheBootInOrder)
{
	const char *const boot[] = {
		"INFO  [init] starting the platform\n",
		"INFO  [param] importing from /fs/microsd/params\n",
		"WARN  [sensors] no baro found\n",
	};
	std::string all;

	for (const char *line : boot) {
		vyr_printf("%s", line);
		all += line;
	}

	// The text may reach the buffer some time after vyr_printf returns, so the test waits for it
	// before running the command.
	ASSERT_TRUE(vyr_test::wait_for([&all] { return buffer_text().find(all) != std::string::npos; }));

	std::string out;
	EXPECT_EQ(run_dmesg({}, &out), 0);
	// The lines are searched for as one joined string, so a changed order or a line printed in
	// between would fail.
	EXPECT_NE(out.find(all), std::string::npos) << out;
	EXPECT_EQ(out, buffer_text()) << "the whole buffer, nothing else";
}

TEST_F(DmesgTest, AnUnknownOptionPrintsTheUsageAndFails)
{
	std::string out;
	// The command's option string holds only f, so -x ends in the usage text and status -1 before
	// the buffer is printed.
	EXPECT_EQ(run_dmesg({"-x"}, &out), -1);
	EXPECT_NE(out.find("Usage: dmesg"), std::string::npos) << out;
	EXPECT_NE(out.find("Follow: wait for new messages"), std::string::npos) << out;
}

} // namespace
