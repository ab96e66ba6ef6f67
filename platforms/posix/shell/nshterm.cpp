// nshterm: a shell on another terminal (a serial port's or the USB port's pseudo-terminal).
//
// It stands in for the OS's own command, so it prints with the OS interface alone: its lines read
// as the firmware's console lines do ("ERROR [nshterm] ...", its usage in the commands' layout),
// each written whole, but they are not the firmware's log and go to no log topic.

#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/serial.h>
#include <vyr/shell.h>

#include <errno.h>
#include <fcntl.h>
#include <termios.h>

extern "C" int nshterm_main(int argc, char *argv[]);

#define NSHTERM_ERR(fmt, ...) vyr_printf("ERROR [nshterm] " fmt "\n", ##__VA_ARGS__)

namespace
{

void print_nshterm_usage()
{
	vyr_printf("Usage: nshterm [arguments...]\n"
		   "     <file:dev>  Device on which to start the shell (eg. /dev/ttyACM0)\n");
}

} // namespace

int nshterm_main(int argc, char *argv[])
{
	if (argc < 2) {
		print_nshterm_usage();
		return 1;
	}

	const char *path = argv[1];
	// O_NOCTTY: the terminal must not become the controlling terminal of the whole program.
	int fd = vyr_open(path, O_RDWR | O_NOCTTY);

	if (fd < 0) {
		NSHTERM_ERR("failed to open %s: %d", path, fd);
		return -1;
	}

	termios config;

	const int got = vyr_tcgetattr(fd, &config);

	if (got != 0) {
		NSHTERM_ERR("get config %s: %d", path, -got);
		vyr_close(fd);
		return -1;
	}

	// Newlines leave as carriage return and newline, as a terminal program expects.
	config.c_oflag |= OPOST | ONLCR;

	if (vyr_tcsetattr(fd, TCSANOW, &config) != 0) {
		NSHTERM_ERR("set config %s", path);
		vyr_close(fd);
		return -1;
	}

	if (fd >= VYR_FS_VFD_BASE) {
		// A task's streams are host descriptors: a serial port of the host's model lends the
		// terminal behind it (its bytes pass unchanged, as everything on such a port does: the
		// setting above is only recorded), any other registered device has none.
		const int host = vyr_serial_port_host_fd(path);
		vyr_close(fd);

		if (host < 0) {
			NSHTERM_ERR("%s: a shell needs a terminal of the host, not a registered device", path);
			return -1;
		}

		fd = host;
	}

	const int fds[3] = {fd, fd, fd};
	const int r = vyr_set_stdio(fds);
	vyr_close(fd);

	if (r != 0) {
		NSHTERM_ERR("%s: cannot use as console: %d", path, r);
		return -1;
	}

	{
		vyr::Shell sh;
		sh.console();
	}

	vyr_printf("INFO  [nshterm] exiting\n");
	return 0;
}
