/*
 * The console's standard output on the board: the buffer's device itself. Its standard error
 * stays the real console, where the device passes the text on.
 */
#include "console_buffer_platform.h"

#include <vyr/fs.h>
#include <vyr/print.h>

#include <fcntl.h>

namespace
{

// The console's standard output once it is the device. The tasks the console starts inherit
// its descriptors under the same numbers.
int g_buffer_stdout = -1;

} // namespace

namespace console_buffer_platform
{

int redirect_stdout(const char *device_path)
{
	const int device = vyr_open(device_path, O_WRONLY);

	if (device < 0) {
		return device;
	}

	const int fds[3] = {-1, device, -1};
	const int ret = vyr_set_stdio(fds);
	// The task's standard output is a duplicate now (or nothing changed).
	vyr_close(device);

	if (ret != 0) {
		return ret;
	}

	g_buffer_stdout = vyr_stdio_fd(VYR_STDOUT);
	return 0;
}

bool feeds_buffer(int fd)
{
	return fd >= 0 && fd == g_buffer_stdout;
}

} // namespace console_buffer_platform
