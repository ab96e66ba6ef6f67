/*
 * hott_telemetry: answers a HoTT receiver's polls on the one-wire bus as the sensor modules it
 * asks for (electric air module, general air module, GPS), from the vehicle's topics. Its own
 * task; the shell reaches it through the exit and running flags and the status variables.
 *
 * Reads battery_status, vehicle_gps_position, home_position, vehicle_air_data, airspeed and
 * esc_status when a reply is built. Publishes nothing.
 */
#define MODULE_NAME "hott_telemetry"

#include "../comms.h"
#include "../messages.h"

#include <lib/perf/perf_counter.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>

#include <initializer_list>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

extern "C" int hott_telemetry_main(int argc, char *argv[]);

namespace
{

constexpr char kUsage[] =
	"usage: hott_telemetry start|status|stop [-d <device>] [-t <timeout ms>] [-r <read delay us>] [-w <write delay us>]";
constexpr char kDefaultDevice[] = "/dev/ttyS6";
constexpr int kMaxMisses = 100;
constexpr size_t kLogSize = 16;

vyr::atomic<bool> thread_should_exit{false};
vyr::atomic<bool> thread_running{false};

char device_name[32] = "/dev/ttyS6";
constexpr int kDefaultTimeoutMs = 3500;
constexpr int kDefaultReadDelayUs = 4000;
constexpr int kDefaultWriteDelayUs = 3000;
int timeout_ms = kDefaultTimeoutMs;
int read_delay_us = kDefaultReadDelayUs;
int write_delay_us = kDefaultWriteDelayUs;

// The last request bytes, oldest first.
uint8_t read_log[kLogSize];
vyr::atomic<uint32_t> read_log_count{0};

struct Counters {
	perf_counter_t reconnects;
	perf_counter_t reopen_port;
	perf_counter_t requests;
	perf_counter_t bin_replies;
	perf_counter_t text_replies;
	perf_counter_t unknown_replies;
	perf_counter_t dead_replies;
};

// Made at the first start and kept: status may read them while a task ends.
Counters &counters()
{
	static Counters c{
		perf_alloc(PC_COUNT, "reconnects       "),
		perf_alloc(PC_COUNT, "reopen port      "),
		perf_alloc(PC_COUNT, "requests        "),
		perf_alloc(PC_COUNT, "bin replies     "),
		perf_alloc(PC_COUNT, "text replies    "),
		perf_alloc(PC_COUNT, "unknown replies "),
		perf_alloc(PC_COUNT, "dead replies    "),
	};
	return c;
}

void log_request(uint8_t byte)
{
	const uint32_t n = read_log_count.load();
	read_log[n % kLogSize] = byte;
	read_log_count.store(n + 1);
}

// Waits up to timeout_ms for one byte: 1 and *byte, 0 on time-out, negative on an error.
int read_byte(int uart, uint8_t *byte)
{
	vyr_pollfd fds{};
	fds.fd = uart;
	fds.events = POLLIN;

	if (vyr_poll(&fds, 1, timeout_ms) <= 0) {
		return 0;
	}

	return vyr_read(uart, byte, 1) == 1 ? 1 : -1;
}

// What the receiver asked for: the module id of a binary request, or -1.
int receive_request(int uart)
{
	uint8_t byte = 0;

	if (read_byte(uart, &byte) <= 0) {
		VYR_WARN("UART timeout on TX/RX port");
		return -1;
	}

	perf_count(counters().requests);
	log_request(byte);

	if (byte != hott::BINARY_MODE_REQUEST_ID) {
		return -1;
	}

	uint8_t id = 0;

	if (read_byte(uart, &id) <= 0) {
		return -1;
	}

	log_request(id);
	return id;
}

// Writes the reply a byte at a time with the bus's pauses, the last byte the sum of the others,
// and takes back the echo of it from the one wire.
void send_data(int uart, uint8_t *buffer)
{
	vyr_usleep(static_cast<uint64_t>(read_delay_us));
	buffer[hott::MESSAGE_SIZE - 1] = hott::checksum(buffer);

	for (size_t i = 0; i < hott::MESSAGE_SIZE; i++) {
		(void)vyr_write(uart, &buffer[i], 1);
		vyr_usleep(static_cast<uint64_t>(write_delay_us));
	}

	size_t echoed = 0;
	uint8_t byte;

	while (echoed < hott::MESSAGE_SIZE && read_byte(uart, &byte) == 1) {
		echoed++;
	}
}

int hott_telemetry_thread_main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	int uart = hott::open_uart(device_name);

	if (uart < 0) {
		VYR_ERR("Failed opening HoTT UART, exiting.");
		thread_running.store(false);
		return -1;
	}

	hott::HottMessages messages;
	uint8_t buffer[hott::MESSAGE_SIZE];
	bool have_reply = false;
	int misses = 0;
	bool missed_last = false;
	bool timed_out = false;
	Counters &c = counters();

	while (!thread_should_exit.load()) {
		const int id = receive_request(uart);

		if (id < 0) {
			// The first silent wait after traffic is normal (the receiver polls other
			// sensors); a bus that stays silent gets its port reopened.
			if (missed_last) {
				misses++;
			}

			missed_last = true;
			timed_out = true;

			if (misses > kMaxMisses && !thread_should_exit.load()) {
				vyr_close(uart);
				uart = hott::open_uart(device_name);

				if (uart < 0) {
					VYR_ERR("Failed opening HoTT UART, exiting.");
					break;
				}

				perf_count(c.reopen_port);
				perf_reset(c.requests);
				perf_reset(c.bin_replies);
				perf_reset(c.text_replies);
				perf_reset(c.unknown_replies);
				perf_reset(c.dead_replies);
			}

			continue;
		}

		missed_last = false;

		if (timed_out) {
			timed_out = false;
			perf_count(c.reconnects);
		}

		switch (id) {
		case hott::GPS_SENSOR_ID:
			messages.build_gps_response(buffer);
			break;

		case hott::GAM_SENSOR_ID:
			messages.build_gam_response(buffer);
			break;

		case hott::EAM_SENSOR_ID:
			messages.build_eam_response(buffer);
			break;

		case hott::BINARY_MODE_REQUEST_ID:
			perf_count(c.dead_replies);

			if (have_reply) {
				send_data(uart, buffer);
			}

			continue;

		default:
			perf_count(c.unknown_replies);
			continue;
		}

		perf_count(c.bin_replies);
		have_reply = true;
		send_data(uart, buffer);
	}

	if (uart >= 0) {
		vyr_close(uart);
	}

	thread_running.store(false);
	return 0;
}

// An option's value as a non-negative number: true and *value.
bool parse_value(const char *text, int *value)
{
	char *end = nullptr;
	const long v = strtol(text, &end, 10);

	if (end == text || *end != '\0' || v < 0 || v > 100000000) {
		return false;
	}

	*value = static_cast<int>(v);
	return true;
}

void print_status()
{
	VYR_INFO("is running");

	const uint32_t n = read_log_count.load();

	// Oldest first (slots not written yet show as 0), the newest last.
	for (uint32_t i = 0; i < kLogSize; i++) {
		vyr_printf("%2x ", read_log[(n + i) % kLogSize]);
	}

	vyr_printf("\npoll timeout     : %i ms\n", timeout_ms);
	vyr_printf("post write delay : %i us\n", write_delay_us);
	vyr_printf("post read delay  : %i us\n", read_delay_us);
	Counters &c = counters();

	for (perf_counter_t counter : {c.reconnects, c.reopen_port, c.requests, c.bin_replies, c.text_replies,
				       c.unknown_replies, c.dead_replies}) {
		perf_print_counter(counter);
	}
}

} // namespace

int hott_telemetry_main(int argc, char *argv[])
{
	if (argc < 2) {
		VYR_ERR("missing command\n%s", kUsage);
		return 1;
	}

	const char *device = kDefaultDevice;
	// Each start begins from the defaults.
	int timeout = kDefaultTimeoutMs;
	int read_delay = kDefaultReadDelayUs;
	int write_delay = kDefaultWriteDelayUs;

	for (int i = 2; i < argc; i++) {
		struct Option {
			const char *shortname;
			const char *longname;
			const char *letter;
			int *value;
		};
		const Option options[] = {
			{"-t", "--timeout", "-t", &timeout},
			{"-r", "--read-delay", "-r", &read_delay},
			{"-w", "--write-delay", "-w", &write_delay},
		};
		bool matched = false;

		if (strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "--device") == 0) {
			if (i + 1 >= argc) {
				VYR_ERR("missing parameter to -d\n%s", kUsage);
				return 1;
			}

			device = argv[++i];
			continue;
		}

		for (const Option &o : options) {
			if (strcmp(argv[i], o.shortname) == 0 || strcmp(argv[i], o.longname) == 0) {
				if (i + 1 >= argc || !parse_value(argv[i + 1], o.value)) {
					VYR_ERR("missing parameter to %s\n%s", o.letter, kUsage);
					return 1;
				}

				i++;
				matched = true;
			}
		}

		if (!matched) {
			VYR_ERR("unrecognized command\n%s", kUsage);
			return 1;
		}
	}

	if (strcmp(argv[1], "start") == 0) {
		if (thread_running.load()) {
			VYR_INFO("already running");
			return 0;
		}

		if (strlen(device) >= sizeof(device_name)) {
			VYR_ERR("opening %s", device);
			return 1;
		}

		strncpy(device_name, device, sizeof(device_name) - 1);
		timeout_ms = timeout;
		read_delay_us = read_delay;
		write_delay_us = write_delay;
		// The status describes this start: counters and request log begin anew.
		Counters &c = counters();

		for (perf_counter_t counter : {c.reconnects, c.reopen_port, c.requests, c.bin_replies, c.text_replies,
					       c.unknown_replies, c.dead_replies}) {
			perf_reset(counter);
		}

		memset(read_log, 0, sizeof(read_log));
		read_log_count.store(0);
		thread_should_exit.store(false);
		// Running from here on, so that a second start does not spawn a second task.
		thread_running.store(true);
		const vyr_task_t task = vyr_task_spawn_cmd("hott_telemetry", SCHED_DEFAULT, 100, 1500,
				       hott_telemetry_thread_main, nullptr);

		if (task < 0) {
			VYR_ERR("task start failed (%d)", task);
			thread_running.store(false);
			return 1;
		}

		return 0;
	}

	if (strcmp(argv[1], "stop") == 0) {
		thread_should_exit.store(true);
		return 0;
	}

	if (strcmp(argv[1], "status") == 0) {
		if (thread_running.load()) {
			print_status();

		} else {
			VYR_INFO("not started");
		}

		return 0;
	}

	VYR_ERR("unrecognized command\n%s", kUsage);
	return 1;
}
