// Runs a console loop in its own task and exchanges bytes with it over two pipes. start() keeps
// the write end of the shell's input and the read end of its output; write(), read() and
// available() use these and the destructor closes them. Both descriptors stay -1 until the task
// has been spawned, so before that write() and read() return -EBADF and available() returns 0.
#define MODULE_NAME "mavlink"

#include "mavlink_shell.h"

#include <vyr/fs.h>
#include <vyr/shell.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <sys/ioctl.h>

namespace
{

constexpr int kShellPriority = 100;
constexpr int kShellStack = 2048;

} // namespace

MavlinkShell::~MavlinkShell()
{
	if (_to_shell_fd >= 0 || _from_shell_fd >= 0) {
		VYR_INFO("Stopping mavlink shell");
	}

	if (_to_shell_fd >= 0) {
		vyr_close(_to_shell_fd);
	}

	if (_from_shell_fd >= 0) {
		vyr_close(_from_shell_fd);
	}
}

int MavlinkShell::start()
{
	VYR_INFO("Starting mavlink shell");

	int to_shell[2];
	int from_shell[2];
	int ret = vyr_pipe(to_shell);

	if (ret != 0) {
		return ret;
	}

	ret = vyr_pipe(from_shell);

	if (ret != 0) {
		vyr_close(to_shell[0]);
		vyr_close(to_shell[1]);
		return ret;
	}

	// The task gets duplicates of its ends as its streams (error output onto its output), so the
	// link's task keeps its own streams untouched and closes the shell's ends right after.
	const int stdio_fds[3] = {to_shell[0], from_shell[1], from_shell[1]};
	const vyr_task_t task = vyr_task_spawn_stdio("mavlink_shell", SCHED_FIFO, kShellPriority, kShellStack,
				shell_task, nullptr, stdio_fds);
	// Both outcomes of the spawn need these closed. An output write end left open here would keep
	// read() from ever seeing the end of output after the shell has exited.
	vyr_close(to_shell[0]);
	vyr_close(from_shell[1]);

	if (task < 0) {
		vyr_close(to_shell[1]);
		vyr_close(from_shell[0]);
		return task;
	}

	_task = task;
	_to_shell_fd = to_shell[1];
	_from_shell_fd = from_shell[0];
	return 0;
}

int MavlinkShell::shell_task(int argc, char *argv[])
{
	const int ret = vyr_shell_console(nullptr);

	if (ret < 0) {
		VYR_ERR("Mavlink shell failed: %d%s", ret, ret == -ENOMEM ? " (out of memory)" : "");
	}

	return ret;
}

ssize_t MavlinkShell::write(const uint8_t *data, size_t len)
{
	return _to_shell_fd >= 0 ? vyr_write(_to_shell_fd, data, len) : -EBADF;
}

ssize_t MavlinkShell::read(uint8_t *data, size_t len)
{
	return _from_shell_fd >= 0 ? vyr_read(_from_shell_fd, data, len) : -EBADF;
}

size_t MavlinkShell::available()
{
	int count = 0;

	if (_from_shell_fd < 0 || vyr_ioctl(_from_shell_fd, FIONREAD, reinterpret_cast<unsigned long>(&count)) != 0) {
		return 0;
	}

	return count > 0 ? static_cast<size_t>(count) : 0;
}
