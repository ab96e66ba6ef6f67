/*
 * hott_telemetry: answers a HoTT receiver's polls on the one-wire bus as the sensor modules it
 * asks for (electric air module, general air module, GPS), from the vehicle's topics. Its own
 * task, started and stopped through the module base; status reads the settings and counters.
 *
 * Reads battery_status, vehicle_gps_position, home_position, vehicle_air_data, airspeed and
 * esc_status when a reply is built. Publishes nothing.
 */
#define MODULE_NAME "hott_telemetry"

#include "../bus_task.h"
#include "../comms.h"
#include "../messages.h"

#include <lib/perf/perf_counter.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>

#include <initializer_list>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

extern "C" int hott_telemetry_main(int argc, char *argv[]);

namespace
{

constexpr int kMaxMisses = 100;
constexpr size_t kLogSize = 16;

// The settings of the last start, read by the task's bus functions and by status.
int timeout_ms = hott::kDefaultTimeoutMs;
int read_delay_us = hott::kDefaultReadDelayUs;
int write_delay_us = hott::kDefaultWriteDelayUs;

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

class HottTelemetry : public hott::BusTask<HottTelemetry>
{
public:
	static constexpr char kName[] = "hott_telemetry";
	static constexpr char kUsage[] =
		"usage: hott_telemetry start|status|stop [-d <device>] [-t <timeout ms>] [-r <read delay us>] [-w <write delay us>]";
	static constexpr int kStackSize = 1500;
	static constexpr bool kBusTimings = true;
	static constexpr const char *kDefaultDevice = "/dev/ttyS6";

	// Made by the shell before the task exists: the settings and the status begin anew.
	explicit HottTelemetry(const hott::BusOptions &options) : BusTask(options)
	{
		timeout_ms = options.timeout_ms;
		read_delay_us = options.read_delay_us;
		write_delay_us = options.write_delay_us;
		Counters &c = counters();

		for (perf_counter_t counter : {c.reconnects, c.reopen_port, c.requests, c.bin_replies, c.text_replies,
					       c.unknown_replies, c.dead_replies}) {
			perf_reset(counter);
		}

		memset(read_log, 0, sizeof(read_log));
		read_log_count.store(0);
	}

	int print_status() override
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

		return 0;
	}

	void run() override
	{
		int uart = hott::open_uart(_device);

		if (uart < 0) {
			VYR_ERR("Failed opening HoTT UART, exiting.");
			return;
		}

		hott::HottMessages messages;
		uint8_t buffer[hott::MESSAGE_SIZE];
		bool have_reply = false;
		int misses = 0;
		bool missed_last = false;
		bool timed_out = false;
		Counters &c = counters();

		while (!should_exit()) {
			const int id = receive_request(uart);

			if (id < 0) {
				// The first silent wait after traffic is normal (the receiver polls other
				// sensors); a bus that stays silent gets its port reopened.
				if (missed_last) {
					misses++;
				}

				missed_last = true;
				timed_out = true;

				if (misses > kMaxMisses && !should_exit()) {
					vyr_close(uart);
					uart = hott::open_uart(_device);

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
	}
};

} // namespace

int hott_telemetry_main(int argc, char *argv[])
{
	return HottTelemetry::command(argc, argv);
}
