// Test helpers of the shell: a fresh root folder, capture of the calling thread's stdout and
// stderr together, and a small command table whose commands report what they see.
#pragma once

#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/shell.h>
#include <vyr/tasks.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace shell_test
{

/* A fresh host folder set as the root folder, with a few files, for the life of the object. */
class TempRoot
{
public:
	TempRoot()
	{
		const char *tmp = getenv("TMPDIR");
		std::string tmpl = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/vyr_shell_XXXXXX";
		char buf[512];
		snprintf(buf, sizeof(buf), "%s", tmpl.c_str());
		const char *dir = mkdtemp(buf);
		EXPECT_NE(dir, nullptr);
		char real[PATH_MAX];
		EXPECT_NE(realpath(dir ? dir : "/nonexistent", real), nullptr);
		_path = real;
		EXPECT_EQ(vyr_fs_set_root(_path.c_str()), 0);
		std::error_code ec;
		std::filesystem::create_directories(_path + "/etc", ec);
		std::filesystem::create_directories(_path + "/fs/microsd", ec);
		std::filesystem::create_directories(_path + "/dev", ec);
		write("/etc/data.txt", "abc\n");
		write("/etc/empty", "");
	}

	~TempRoot()
	{
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_path, ec);
	}

	/* Writes a file at a board path (below the root folder). */
	void write(const std::string &board_path, const std::string &text)
	{
		FILE *f = fopen(host(board_path).c_str(), "w");
		ASSERT_NE(f, nullptr) << board_path;
		fwrite(text.data(), 1, text.size(), f);
		fclose(f);
	}

	std::string read(const std::string &board_path) const
	{
		std::string out;
		FILE *f = fopen(host(board_path).c_str(), "r");

		if (!f) {
			return "<missing>";
		}

		char buf[512];
		size_t n;

		while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
			out.append(buf, n);
		}

		fclose(f);
		return out;
	}

	std::string host(const std::string &board_path) const { return _path + board_path; }

private:
	std::string _path;
};

/* Captures stdout and stderr of the calling thread (and of the tasks it starts meanwhile, which
 * inherit the streams) in one memory file, in the order written. */
class Console
{
public:
	Console()
	{
		_fd = memfd_create("shell_console", 0);
		EXPECT_GE(_fd, 0);

		for (int i = 0; i < 3; i++) {
			_saved[i] = dup(vyr_stdio_fd(i));
		}

		const int fds[3] = {-1, _fd, _fd};
		EXPECT_EQ(vyr_set_stdio(fds), 0);
	}

	~Console()
	{
		vyr_set_stdio(_saved);

		for (int fd : _saved) {
			close(fd);
		}

		close(_fd);
	}

	Console(const Console &) = delete;
	Console &operator=(const Console &) = delete;

	int fd() const { return _fd; }

	std::string text() const { return read_all(_fd); }

	static std::string read_all(int fd)
	{
		std::string out;
		char buf[4096];
		off_t offset = 0;
		ssize_t n;

		while ((n = pread(fd, buf, sizeof(buf), offset)) > 0) {
			out.append(buf, static_cast<size_t>(n));
			offset += n;
		}

		return out;
	}

	void clear()
	{
		EXPECT_EQ(ftruncate(_fd, 0), 0);
		lseek(_fd, 0, SEEK_SET);
	}

private:
	int _fd{-1};
	int _saved[3] {-1, -1, -1};
};

/* A gate that a test command waits at until the test opens it (at most 10 s). */
struct Gate {
	std::mutex m;
	std::condition_variable cv;
	bool open{false};

	void reset()
	{
		std::lock_guard<std::mutex> lock(m);
		open = false;
	}

	void release()
	{
		std::lock_guard<std::mutex> lock(m);
		open = true;
		cv.notify_all();
	}

	bool wait()
	{
		std::unique_lock<std::mutex> lock(m);
		return cv.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
	}
};

inline Gate &gate()
{
	static Gate g;
	return g;
}

/* probe: prints "<task name> prio=<p> stack=<s> args=<a,b,...>" from its own task record. */
inline int probe_main(int argc, char *argv[])
{
	vyr_task_info tasks[VYR_TASK_MAX];
	const int n = vyr_task_list(tasks, VYR_TASK_MAX);
	const vyr_task_t self = vyr_getpid();

	for (int i = 0; i < n && i < VYR_TASK_MAX; i++) {
		if (tasks[i].id == self) {
			std::string args;

			for (int a = 1; a < argc; a++) {
				args += (a > 1 ? "," : "") + std::string(argv[a]);
			}

			vyr_printf("%s prio=%d stack=%d args=%s\n", tasks[i].name, tasks[i].priority, tasks[i].stack_size,
				   args.c_str());
			return 0;
		}
	}

	vyr_printf("probe: not a task\n");
	return 99;
}

/* ret N: exits with N. */
inline int ret_main(int argc, char *argv[])
{
	return argc > 1 ? atoi(argv[1]) : 0;
}

/* block: waits at the gate, prints "block done", exits with 7. */
inline int block_main(int argc, char *argv[])
{
	const bool opened = gate().wait();
	vyr_printf("block done\n");
	return opened ? 7 : 98;
}

/* readline: reads its stdin up to a newline and prints "got <line>". */
inline int readline_main(int argc, char *argv[])
{
	std::string line;
	char c;

	while (vyr_read_stdin(&c, 1) == 1 && c != '\n') {
		line += c;
	}

	vyr_printf("got %s\n", line.c_str());
	return 0;
}

inline const vyr_builtin_table *test_commands()
{
	static const vyr_builtin entries[] = {
		{"block", block_main, 42, 1024},
		{"probe", probe_main, 123, 3000},
		{"readline", readline_main, 100, 2048},
		{"ret", ret_main, 100, 2048},
	};
	static const vyr_builtin_table table{entries, sizeof(entries) / sizeof(entries[0])};
	return &table;
}

/* The live task of this name, or an info with id 0. */
inline vyr_task_info find_task(const char *name)
{
	vyr_task_info tasks[VYR_TASK_MAX];
	const int n = vyr_task_list(tasks, VYR_TASK_MAX);

	for (int i = 0; i < n && i < VYR_TASK_MAX; i++) {
		if (strcmp(tasks[i].name, name) == 0) {
			return tasks[i];
		}
	}

	return vyr_task_info{};
}

/* A script with its expected console text and exit status. */
struct ScriptCase {
	const char *name;
	const char *script;
	const char *output;
	int status;
};

} // namespace shell_test
