/*
 * top: the process table, refreshed every second until a key ends it, or printed once.
 */
#define MODULE_NAME "top"

#include <vyr_platform/print_load.h>
#include <vyr_platform_common/module_usage.h>

#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>

#include <new>
#include <string.h>

extern "C" int top_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("top", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("once", "print load only once");
}

enum class Key { none, quit, failed };

// Looks at standard input without waiting; reads one byte when there is one.
Key check_key()
{
	vyr_pollfd fds{};
	fds.fd = vyr_stdio_fd(VYR_STDIN);
	fds.events = POLLIN;

	if (fds.fd < 0 || vyr_poll(&fds, 1, 0) <= 0 || fds.revents == 0) {
		return Key::none;
	}

	char c;

	if (vyr_read_stdin(&c, 1) != 1) {
		return Key::failed; // an error, or the end of the input
	}

	switch (c) {
	case 0x03: // Ctrl-C
	case 'c':
	case 0x1b: // ESC
	case 'q':
		return Key::quit;

	default:
		return Key::none;
	}
}

int run(print_load_s *load, int argc, char *argv[])
{
	vyr_usleep(200000);
	vyr_printf("\033[2J\n");

	if (argc > 1) {
		if (strcmp(argv[1], "once") == 0) {
			vyr_usleep(1000000);
			print_load(VYR_STDOUT, load);

		} else {
			usage();
		}

		return 0;
	}

	for (;;) {
		print_load(VYR_STDOUT, load);

		for (int i = 0; i < 5; i++) {
			switch (check_key()) {
			case Key::quit: return 0;

			case Key::failed: return 1;

			case Key::none: break;
			}

			vyr_usleep(200000);
		}
	}
}

} // namespace

int top_main(int argc, char *argv[])
{
	// Per session: two sessions (console and a remote shell) each keep their own interval.
	print_load_s *load = new (std::nothrow) print_load_s;

	if (load == nullptr) {
		return 1;
	}

	init_print_load(load);
	const int ret = run(load, argc, argv);
	// Every way out ends this session's monitoring, the usage path included.
	cpuload_monitor_stop();
	delete load;
	return ret;
}
