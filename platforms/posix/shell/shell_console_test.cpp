// The console loop: interactive input, bad input, several consoles at once, and nshterm on a
// pseudo-terminal.

#include "shell_test_support.h"

#include <support/wait_for.h>

#include <vyr/clock.h>
#include <vyr/serial.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

using namespace shell_test;

namespace
{

struct ConsoleResult {
	std::string output;
	int ret;
};

// Feeds input to a console on pipes and returns what it printed. With a table the console runs
// on a Shell with that table, otherwise through vyr_shell_console.
ConsoleResult run_console(const std::string &input, const vyr_builtin_table *table = nullptr)
{
	int in[2];
	EXPECT_EQ(pipe(in), 0);
	EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
	close(in[1]);
	const int out = memfd_create("console_out", 0);
	const int fds[3] = {in[0], out, out};
	ConsoleResult result;

	if (table) {
		int saved[3];

		for (int i = 0; i < 3; i++) { saved[i] = dup(vyr_stdio_fd(i)); }

		EXPECT_EQ(vyr_set_stdio(fds), 0);
		{
			vyr::Shell sh(table);
			result.ret = sh.console();
		}
		vyr_set_stdio(saved);

		for (int fd : saved) { close(fd); }

	} else {
		result.ret = vyr_shell_console(fds);
	}

	close(in[0]);
	result.output = Console::read_all(out);
	close(out);
	return result;
}

class ShellConsoleTest : public ::testing::Test
{
protected:
	TempRoot root;
};

TEST_F(ShellConsoleTest, ConsoleRunsLinesUntilEndOfInputAndGoesOnAfterBadInput)
{
	static const ScriptCase cases[] = {
		{"commands and an unknown one",
		 "set A 1\necho $A\nnosuch\necho still\n",
		 "nsh> nsh> 1\nnsh> nsh: nosuch: command not found\nnsh> still\nnsh> ", 0},
		{"a syntax error", "fi\necho ok\n", "nsh> nsh: 'fi' without 'if'\nnsh> ok\nnsh> ", 0},
		{"a broken block is dropped",
		 "if [ 1 = 1 ]\necho x\necho y\n",
		 "nsh> nsh> nsh: 'then' expected\nnsh> y\nnsh> ", 0},
		{"a block over several lines",
		 "if [ 1 = 1 ]\nthen\necho in\nelse\necho out\nfi\necho after\n",
		 "nsh> nsh> nsh> in\nnsh> nsh> nsh> nsh> after\nnsh> ", 0},
		{"exit ends the console", "echo a\nexit 4\necho b\n", "nsh> a\nnsh> ", 0},
		{"carriage returns end lines", "echo a\r\necho b\recho c\n", "nsh> a\nnsh> b\nnsh> c\nnsh> ", 0},
		{"a last line without newline", "echo end", "nsh> end\nnsh> ", 0},
		{"unsupported operators", "echo a | cat\necho b\n", "nsh> nsh: pipes and '||' are not supported\nnsh> b\nnsh> ", 0},
		{"a missing script", "sh /etc/none.sh\necho $?\n",
		 "nsh> nsh: /etc/none.sh: No such file or directory\nnsh> 1\nnsh> ", 0},
		{"empty input", "", "nsh> ", 0},
	};

	for (const ScriptCase &c : cases) {
		SCOPED_TRACE(c.name);
		const ConsoleResult r = run_console(c.script);
		EXPECT_EQ(r.output, c.output);
		EXPECT_EQ(r.ret, c.status);
	}
}

TEST_F(ShellConsoleTest, OverlongLineIsRefusedWholeAndTheConsoleGoesOn)
{
	// A refused line must not run in part: its tail would look like a command of its own.
	const std::string input = "echo " + std::string(300, 'x') + "; echo tail\necho ok\n";
	const ConsoleResult r = run_console(input);
	EXPECT_EQ(r.output, "nsh> nsh: line too long (limit 255 characters)\nnsh> ok\nnsh> ");
	EXPECT_EQ(r.ret, 0);
}

TEST_F(ShellConsoleTest, CommandReadsTheInputAfterItsCommandLine)
{
	const ConsoleResult r = run_console("readline\nhello there\necho after\n", test_commands());
	EXPECT_EQ(r.output, "nsh> got hello there\nnsh> after\nnsh> ");
}

TEST_F(ShellConsoleTest, StdioThatCannotBeSetIsReported)
{
	const int fds[3] = {12345, -1, -1};
	EXPECT_EQ(vyr_shell_console(fds), -EBADF);
}

int console_task_main(int argc, char *argv[])
{
	vyr::Shell sh;
	return sh.console();
}

TEST_F(ShellConsoleTest, TwoConsolesKeepTheirOwnVariables)
{
	struct Side {
		int in[2];
		int out;
		vyr_task_t id;
	} sides[2];

	for (Side &s : sides) {
		ASSERT_EQ(pipe(s.in), 0);
		s.out = memfd_create("console", 0);
		const int fds[3] = {s.in[0], s.out, s.out};
		s.id = vyr_task_spawn_stdio("console", SCHED_DEFAULT, 100, 4096, console_task_main, nullptr, fds);
		ASSERT_GT(s.id, 0);
		close(s.in[0]);
	}

	const char *sets[2] = {"set X first\n", "set X second\n"};

	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(write(sides[i].in[1], sets[i], strlen(sets[i])), static_cast<ssize_t>(strlen(sets[i])));
	}

	// Both have set X (second prompt shown) before either prints it.
	for (Side &s : sides) {
		EXPECT_TRUE(vyr_test::wait_for([&] { return Console::read_all(s.out) == "nsh> nsh> "; }));
	}

	for (Side &s : sides) {
		ASSERT_EQ(write(s.in[1], "echo $X\n", 8), 8);
		close(s.in[1]);
	}

	const char *expected[2] = {"nsh> nsh> first\nnsh> ", "nsh> nsh> second\nnsh> "};

	for (int i = 0; i < 2; i++) {
		int status = -1;
		ASSERT_EQ(vyr_task_wait(sides[i].id, &status, vyr_clock_us() + 10000000), 0);
		EXPECT_EQ(status, 0);
		EXPECT_EQ(Console::read_all(sides[i].out), expected[i]);
		close(sides[i].out);
	}
}

// Reads a pseudo-terminal's master side until text appears or 10 s pass.
bool read_until(int fd, std::string &seen, const std::string &text)
{
	const uint64_t deadline = vyr_clock_us() + 10000000;

	while (seen.find(text) == std::string::npos) {
		if (vyr_clock_us() >= deadline) {
			return false;
		}

		pollfd p{fd, POLLIN, 0};

		if (poll(&p, 1, 100) > 0) {
			char buf[256];
			const ssize_t n = read(fd, buf, sizeof(buf));

			if (n <= 0) {
				return seen.find(text) != std::string::npos;
			}

			seen.append(buf, static_cast<size_t>(n));
		}
	}

	return true;
}

TEST_F(ShellConsoleTest, NshtermRunsAShellOnATerminalAsItsOwnTask)
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	char slave[128];
	ASSERT_EQ(ptsname_r(master, slave, sizeof(slave)), 0);
	ASSERT_EQ(symlink(slave, root.host("/dev/ttyT").c_str()), 0);

	const char *args[] = {"/dev/ttyT", nullptr};
	const vyr_task_t id = vyr_exec_builtin("nshterm", const_cast<char *const *>(args), nullptr);
	ASSERT_GT(id, 0);
	const vyr_task_info task = find_task("nshterm");
	EXPECT_EQ(task.id, id);
	EXPECT_EQ(task.priority, 70);
	EXPECT_EQ(task.stack_size, 2048);

	const char input[] = "set X 42\necho v=$X\nexit\n";
	ASSERT_EQ(write(master, input, strlen(input)), static_cast<ssize_t>(strlen(input)));
	std::string seen;
	EXPECT_TRUE(read_until(master, seen, "exiting\r\n")) << seen;
	// The terminal turns each newline into carriage return and newline.
	EXPECT_NE(seen.find("nsh> v=42\r\n"), std::string::npos) << seen;

	int status = -1;
	EXPECT_EQ(vyr_task_wait(id, &status, vyr_clock_us() + 10000000), 0);
	EXPECT_EQ(status, 0);
	close(master);
}

// The USB port (a serial port of the host's model): the shell runs on the terminal behind it, and
// the computer at the other end talks to it.
TEST_F(ShellConsoleTest, NshtermRunsAShellOnARegisteredSerialPort)
{
	ASSERT_EQ(vyr_serial_port_create("/dev/ttyACM0"), 0);
	const int peer = open(root.host("/dev/ttyACM0").c_str(), O_RDWR | O_NOCTTY);
	ASSERT_GE(peer, 0);

	const char *args[] = {"/dev/ttyACM0", nullptr};
	const vyr_task_t id = vyr_exec_builtin("nshterm", const_cast<char *const *>(args), nullptr);
	ASSERT_GT(id, 0);

	ASSERT_EQ(write(peer, "echo usb\nexit\n", 14), 14);
	std::string seen;
	EXPECT_TRUE(read_until(peer, seen, "exiting\n")) << seen;
	// The port passes bytes unchanged: its newline setting is recorded, not applied.
	EXPECT_NE(seen.find("nsh> usb\n"), std::string::npos) << seen;
	vyr_serial_line line{};
	ASSERT_EQ(vyr_serial_port_line("/dev/ttyACM0", &line), 0);
	EXPECT_TRUE(line.termios.c_oflag & ONLCR);

	int status = -1;
	EXPECT_EQ(vyr_task_wait(id, &status, vyr_clock_us() + 10000000), 0);
	EXPECT_EQ(status, 0);
	close(peer);
	EXPECT_EQ(vyr_serial_port_remove("/dev/ttyACM0"), 0);
}

TEST_F(ShellConsoleTest, NshtermRefusesWhatIsNotATerminal)
{
	static const ScriptCase cases[] = {
		{"no device", "nshterm", "Usage: nshterm [arguments...]", 1},
		{"a plain file", "nshterm /etc/data.txt", "ERROR [nshterm] get config /etc/data.txt: 25\n", -1},
		{"a missing device", "nshterm /dev/none", "ERROR [nshterm] failed to open /dev/none: -2\n", -1},
	};

	for (const ScriptCase &c : cases) {
		SCOPED_TRACE(c.name);
		vyr::Shell sh;
		Console console;
		EXPECT_EQ(sh.run_line(c.script), c.status);
		EXPECT_NE(console.text().find(c.output), std::string::npos) << console.text();
	}
}

// nshterm stands in for the OS's command and prints on its own, but its lines must read as the
// firmware's do: its usage as the commands' usage printers lay it out, its errors as log lines.
TEST_F(ShellConsoleTest, NshtermPrintsInTheFirmwaresConsoleLayout)
{
	std::string usage;
	{
		Console console;
		PRINT_MODULE_USAGE_NAME_SIMPLE("nshterm", "command");
		PRINT_MODULE_USAGE_ARG("<file:dev>", "Device on which to start the shell (eg. /dev/ttyACM0)", false);
		usage = console.text();
	}
	std::string error;
	{
		Console console;
		vyr_log_modulename(VYR_LOG_LEVEL_ERROR, "nshterm", "failed to open %s: %d", "/dev/none", -ENOENT);
		error = console.text();
	}

	const struct {
		const char *words;
		const std::string &expected;
	} cases[] = {
		{"nshterm", usage},
		{"nshterm /dev/none", error},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.words);
		vyr::Shell sh;
		Console console;
		sh.run_line(c.words);
		EXPECT_EQ(console.text(), c.expected);
	}
}

} // namespace
