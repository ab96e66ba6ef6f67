/*
 * Running shell commands in tests: either a command's entry function called directly in the
 * test's thread, or a command of the built command table run as the shell runs it (its own task,
 * with its own input and output).
 */
#pragma once

#include <support/stdout_capture.h>

#include <vyr/clock.h>
#include <vyr/shell.h>
#include <vyr/tasks.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace vyr_test
{

/* Everything written to a descriptor so far, read from its start. */
inline std::string fd_text(int fd)
{
	std::string out;
	char buf[4096];
	ssize_t n;

	for (off_t off = 0; (n = pread(fd, buf, sizeof(buf), off)) > 0; off += n) {
		out.append(buf, static_cast<size_t>(n));
	}

	return out;
}

struct CommandResult {
	int status;
	std::string out;
};

/* Calls entry(argc, argv) with argv = name followed by `words` split at blanks, in this thread,
 * and captures what it prints. */
inline CommandResult run_entry(int (*entry)(int, char *[]), const char *name, const std::string &words)
{
	std::vector<std::string> args{name};
	std::istringstream in(words);
	std::string w;

	while (in >> w) {
		args.push_back(w);
	}

	std::vector<char *> argv;

	for (std::string &arg : args) {
		argv.push_back(&arg[0]);
	}

	argv.push_back(nullptr);
	StdoutCapture out;
	const int status = entry(static_cast<int>(args.size()), argv.data());
	return CommandResult{status, out.text()};
}

/* Runs the command `name` of the built command table as its own task with the arguments `args`,
 * `input` as its standard input (which then ends), and its output in a memory file; waits at most
 * timeout_us for it. The status is -1000 when it could not be started or did not end in time. */
inline CommandResult run_builtin(const char *name, std::vector<const char *> args, const std::string &input = "",
				 uint64_t timeout_us = 20000000)
{
	CommandResult result{-1000, ""};
	int in[2];

	if (pipe(in) != 0) {
		return result;
	}

	if (!input.empty()) {
		EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
	}

	close(in[1]);

	const int out = memfd_create("command_output", 0);
	const int fds[3] = {in[0], out, out};
	args.push_back(nullptr);
	const vyr_task_t id = vyr_exec_builtin(name, const_cast<char *const *>(args.data()), fds);
	close(in[0]);
	EXPECT_GT(id, 0) << name;

	if (id > 0) {
		EXPECT_EQ(vyr_task_wait(id, &result.status, vyr_clock_us() + timeout_us), 0) << name;
	}

	result.out = fd_text(out);
	close(out);
	return result;
}

/* How many live tasks carry the name: a start that was refused must not have made another. */
inline int live_tasks_named(const char *name)
{
	vyr_task_info tasks[VYR_TASK_MAX];
	const int n = vyr_task_list(tasks, VYR_TASK_MAX);
	int count = 0;

	for (int i = 0; i < n && i < VYR_TASK_MAX; i++) {
		if (strcmp(tasks[i].name, name) == 0 && tasks[i].state != VYR_TASK_EXITED) {
			count++;
		}
	}

	return count;
}

} // namespace vyr_test
