/*
 * hott_sensors: polls a HoTT general air module (GAM) on the one-wire bus and publishes what it
 * measures as esc_status (one ESC). Its own task; the shell reaches it through the exit and
 * running flags.
 */
#define MODULE_NAME "hott_sensors"

#include "../comms.h"
#include "../protocol.h"

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/tasks.h>
#include <vyr_common/atomic.h>
#include <vyr_common/log.h>

#include <poll.h>
#include <string.h>

extern "C" int hott_sensors_main(int argc, char *argv[]);

namespace
{

constexpr char kUsage[] = "usage: hott_sensors start|status|stop [-d <device>]";
constexpr uint32_t kByteDelayUs = 3000;
constexpr uint32_t kReplyDelayUs = 5000;
constexpr int kReplyTimeoutMs = 1000;

vyr::atomic<bool> thread_should_exit{false};
vyr::atomic<bool> thread_running{false};
char device_name[32] = "/dev/ttyS0";

// Waits up to timeout_ms for one byte: true and *byte.
bool read_byte(int uart, uint8_t *byte, int timeout_ms)
{
	vyr_pollfd fds{};
	fds.fd = uart;
	fds.events = POLLIN;
	return vyr_poll(&fds, 1, timeout_ms) > 0 && vyr_read(uart, byte, 1) == 1;
}

// Asks the GAM for its data and collects the reply (complete or what came within the time-out).
void poll_sensor(int uart, hott::ReplyParser &reply)
{
	const uint8_t request[] = {hott::BINARY_MODE_REQUEST_ID, hott::GAM_SENSOR_ID};

	for (uint8_t b : request) {
		(void)vyr_write(uart, &b, 1);
		vyr_usleep(kByteDelayUs);
	}

	// Our own request comes back from the one wire first.
	uint8_t byte;

	for (size_t i = 0; i < sizeof(request) && read_byte(uart, &byte, kReplyTimeoutMs); i++) {}

	vyr_usleep(kReplyDelayUs);
	reply.reset();

	while (read_byte(uart, &byte, kReplyTimeoutMs) && !reply.add(byte)) {}
}

int hott_sensors_thread_main(int argc, char *argv[])
{
	(void)argc;
	(void)argv;
	const int uart = hott::open_uart(device_name);

	if (uart < 0) {
		VYR_ERR("Open fail, exiting.");
		thread_running.store(false);
		return -1;
	}

	VYR_INFO("starting");
	vEDO::Publication<esc_status_s> esc_pub{ORB_ID(esc_status)};
	hott::ReplyParser reply;

	while (!thread_should_exit.load()) {
		poll_sensor(uart, reply);

		if (reply.size() < 2) {
			continue;
		}

		const uint8_t id = reply.data()[1];

		if (id != hott::GAM_SENSOR_ID) {
			VYR_WARN("Unknown sensor ID: %d", id);
			continue;
		}

		esc_status_s esc;

		if (hott::gam_to_esc_status(reply.data(), reply.size(), hrt_absolute_time(), esc)) {
			esc_pub.publish(esc);
		}
	}

	VYR_INFO("exiting");
	vyr_close(uart);
	thread_running.store(false);
	return 0;
}

} // namespace

int hott_sensors_main(int argc, char *argv[])
{
	if (argc < 2) {
		VYR_ERR("missing command\n%s", kUsage);
		return 1;
	}

	const char *device = nullptr;

	for (int i = 2; i < argc; i++) {
		if (strcmp(argv[i], "-d") == 0 || strcmp(argv[i], "--device") == 0) {
			if (i + 1 >= argc) {
				VYR_ERR("missing parameter to -d\n%s", kUsage);
				return 1;
			}

			device = argv[++i];

		} else {
			VYR_ERR("unrecognized command\n%s", kUsage);
			return 1;
		}
	}

	if (strcmp(argv[1], "start") == 0) {
		if (thread_running.load()) {
			VYR_INFO("already running");
			return 0;
		}

		if (device != nullptr) {
			if (strlen(device) >= sizeof(device_name)) {
				VYR_ERR("opening %s", device);
				return 1;
			}

			strncpy(device_name, device, sizeof(device_name) - 1);
			device_name[sizeof(device_name) - 1] = '\0';
		}

		thread_should_exit.store(false);
		thread_running.store(true);
		const vyr_task_t task = vyr_task_spawn_cmd("hott_sensors", SCHED_DEFAULT, 100, 1024, hott_sensors_thread_main,
				       nullptr);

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
		VYR_INFO("%s", thread_running.load() ? "is running" : "not started");
		return 0;
	}

	VYR_ERR("unrecognized command\n%s", kUsage);
	return 1;
}
