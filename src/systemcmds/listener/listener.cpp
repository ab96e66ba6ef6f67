/*
 * listener: prints the records of a topic on the console, field by field.
 *
 * "listener <topic> [-i instance] [-n count] [-r rate]". Without -i and with one record asked
 * for, every existing instance is shown once; otherwise one instance is subscribed and its
 * records are printed as they come, until the count is reached, 2 s pass without one, or Ctrl-C,
 * Escape or 'q' is pressed on the console.
 *
 * The console's input may already hold the next commands (a script, a ground station's shell):
 * only a stop key is taken from it. A listener that prints once does not look at the input.
 */
#define MODULE_NAME "listener"

#include <vEDO/print_message.hpp>
#include <vEDO/vEDO.h>

#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/cli.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

extern "C" int listener_main(int argc, char *argv[]);

namespace
{

// Largest record the listener copies (on its stack).
constexpr int RECORD_BUFFER_SIZE = 512;
constexpr int MESSAGE_TIMEOUT_MS = 2000;

void usage()
{
	PRINT_MODULE_USAGE_NAME_SIMPLE("listener", "command");
	PRINT_MODULE_USAGE_ARG("<topic_name>", "vEDO topic name", false);
	PRINT_MODULE_USAGE_PARAM_INT('i', 0, 0, ORB_MULTI_MAX_INSTANCES - 1, "Topic instance", true);
	PRINT_MODULE_USAGE_PARAM_INT('n', 1, 0, 100, "Number of messages", true);
	PRINT_MODULE_USAGE_PARAM_INT('r', 0, 0, 1000, "Subscription rate (unlimited if 0)", true);
}

const orb_metadata *find_topic(const char *name)
{
	const orb_metadata *const *topics = orb_get_topics();

	for (size_t i = 0; i < ORB_TOPICS_COUNT; i++) {
		if (strcmp(topics[i]->o_name, name) == 0) {
			return topics[i];
		}
	}

	return nullptr;
}

// Copies the next record of the descriptor and prints it.
void print_record(const orb_metadata *meta, int fd)
{
	alignas(8) uint8_t record[RECORD_BUFFER_SIZE];

	if (orb_copy(meta, fd, record) != 0) {
		return;
	}

	const int ret = orb_print_message_internal(meta, record, false);

	if (ret != 0) {
		VYR_ERR("listener callback failed (%i)", ret);
	}
}

// The latest record of one instance.
void print_instance(const orb_metadata *meta, int instance)
{
	const int fd = orb_subscribe_multi(meta, static_cast<unsigned>(instance));

	if (fd >= 0) {
		print_record(meta, fd);
		orb_unsubscribe(fd);
	}
}

void print_existing_instances(const orb_metadata *meta)
{
	int instances = 0;
	int last = -1;

	for (int i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
		if (orb_exists(meta, i) == 0) {
			instances++;
			last = i;
		}
	}

	if (instances == 0) {
		vyr_printf("never published\n");

	} else if (instances == 1) {
		vyr_printf("\nTOPIC: %s\n", meta->o_name);
		// the one instance there is, which need not be instance 0
		print_instance(meta, last);

	} else {
		vyr_printf("\nTOPIC: %s %d instances\n", meta->o_name, instances);

		for (int i = 0; i < ORB_MULTI_MAX_INSTANCES; i++) {
			if (orb_exists(meta, i) == 0) {
				vyr_printf("\nInstance %d:\n", i);
				print_instance(meta, i);
			}
		}
	}
}

bool is_quit_key(char c)
{
	return c == 3 || c == 27 || c == 'q'; // Ctrl-C, Escape, q
}

enum class Console {
	Keep,    // go on watching the console
	Quit,    // a stop key was taken
	Ignore,  // stop watching: the input ended, or what waits there is the next command's
};

/*
 * The console input is ready. Input that can be looked at first (a pipe) gives up only a stop
 * key: Ctrl-C or Escape, or 'q' alone on its line (taken with its line end); anything else stays
 * for the shell, and the listener stops watching. A terminal's key is read as it is pressed.
 */
Console console_input()
{
	char pending[2] {};
	const ssize_t n = vyr_peek_stdin(pending, sizeof(pending));

	if (n == -ENOTSUP) {
		char c = 0;

		if (vyr_read_stdin(&c, 1) != 1) {
			return Console::Ignore; // end of the console input: keep listening without it
		}

		return is_quit_key(c) ? Console::Quit : Console::Keep;
	}

	if (n <= 0) {
		return Console::Ignore;
	}

	size_t take = 0;

	if (pending[0] == 3 || pending[0] == 27) {
		take = 1;

	} else if (pending[0] == 'q' && (n == 1 || pending[1] == '\n' || pending[1] == '\r')) {
		take = static_cast<size_t>(n);
	}

	if (take == 0) {
		return Console::Ignore;
	}

	char taken[2];
	return (vyr_read_stdin(taken, take) > 0) ? Console::Quit : Console::Ignore;
}

void listen(const orb_metadata *meta, int instance, int count, unsigned interval_ms)
{
	if (orb_exists(meta, instance) != 0) {
		vyr_printf("never published\n");
		return;
	}

	const int fd = orb_subscribe_multi(meta, static_cast<unsigned>(instance));

	if (fd < 0) {
		return;
	}

	orb_set_interval(fd, interval_ms);

	vyr_pollfd fds[2] {};
	fds[0].fd = fd;
	fds[0].events = POLLIN;
	// Negative (skipped) without a console, or for a listener that prints once.
	fds[1].fd = (count > 1) ? vyr_stdio_fd(VYR_STDIN) : -1;
	fds[1].events = POLLIN;

	int received = 0;
	uint64_t deadline = vyr_clock_us() + MESSAGE_TIMEOUT_MS * 1000ull;

	while (received < count) {
		const uint64_t now = vyr_clock_us();
		const int timeout_ms = (now < deadline) ? static_cast<int>((deadline - now + 999) / 1000) : 0;
		const int ready = vyr_poll(fds, 2, timeout_ms);

		if (ready < 0) {
			break;
		}

		if (fds[1].revents != 0) {
			const Console input = console_input();

			if (input == Console::Quit) {
				break;
			}

			if (input == Console::Ignore) {
				fds[1].fd = -1;
			}
		}

		if (fds[0].revents & POLLIN) {
			received++;

			if (count > 1) {
				vyr_printf("\33[2J\n");
				vyr_printf("\33[H");
			}

			vyr_printf("\nTOPIC: %s instance %d #%d\n", meta->o_name, instance, received);
			print_record(meta, fd);
			deadline = vyr_clock_us() + MESSAGE_TIMEOUT_MS * 1000ull;

		} else if (ready == 0 || vyr_clock_us() >= deadline) {
			vyr_printf("Waited for %.1f seconds without a message. Giving up.\n", MESSAGE_TIMEOUT_MS / 1000.0);
			break;
		}
	}

	orb_unsubscribe(fd);
}

} // namespace

int listener_main(int argc, char *argv[])
{
	int instance = 0;
	bool instance_given = false;
	int count = -1;
	int rate = 0;

	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "i:r:n:", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'i': {
				// A mistyped instance is refused, never taken as instance 0.
				long value = 0;

				if (vyr_parse_integer(myoptarg, 0, ORB_MULTI_MAX_INSTANCES - 1, value) != 0) {
					usage();
					return -1;
				}

				instance = static_cast<int>(value);
				instance_given = true;
				break;
			}

		case 'n':
			count = atoi(myoptarg);
			break;

		case 'r':
			rate = atoi(myoptarg);
			break;

		default:
			usage();
			return -1;
		}
	}

	if (myoptind >= argc) {
		usage();
		return 1;
	}

	if (instance < 0 || instance >= ORB_MULTI_MAX_INSTANCES || count < -1 || rate < 0) {
		usage();
		return -1;
	}

	const char *topic_name = argv[myoptind];
	const orb_metadata *meta = find_topic(topic_name);

	if (meta == nullptr) {
		vyr_printf("Topic %s did not match any known topics\n", topic_name);
		return -1;
	}

	if (meta->o_size > RECORD_BUFFER_SIZE) {
		VYR_ERR("topic %s too large (%i > %i)", meta->o_name, static_cast<int>(meta->o_size), RECORD_BUFFER_SIZE);
		return -1;
	}

	if (count < 0) {
		count = (rate > 0) ? rate * 30 : 1;
	}

	const unsigned interval_ms = (rate > 0) ? static_cast<unsigned>(1000 / rate) : 0;

	if (!instance_given && count == 1) {
		print_existing_instances(meta);

	} else {
		listen(meta, instance, count, interval_ms);
	}

	return 0;
}
