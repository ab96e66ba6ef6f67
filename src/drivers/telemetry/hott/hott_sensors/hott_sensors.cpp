/*
 * hott_sensors: polls a HoTT general air module (GAM) on the one-wire bus and publishes what it
 * measures as esc_status (one ESC). Its own task, started and stopped through the module base.
 */
#define MODULE_NAME "hott_sensors"

#include "../bus_task.h"
#include "../comms.h"
#include "../protocol.h"

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <poll.h>
#include <string.h>

extern "C" int hott_sensors_main(int argc, char *argv[]);

namespace
{

constexpr uint32_t kByteDelayUs = 3000;
constexpr uint32_t kReplyDelayUs = 5000;
constexpr int kReplyTimeoutMs = 1000;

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

class HottSensors : public hott::BusTask<HottSensors>
{
public:
	static constexpr char kName[] = "hott_sensors";
	static constexpr char kUsage[] = "usage: hott_sensors start|status|stop [-d <device>]";
	static constexpr int kStackSize = 1024;
	static constexpr bool kBusTimings = false;
	static constexpr const char *kDefaultDevice = "/dev/ttyS0";

	explicit HottSensors(const hott::BusOptions &options) : BusTask(options) {}

	int print_status() override
	{
		VYR_INFO("is running");
		return 0;
	}

	void run() override
	{
		const int uart = hott::open_uart(_device);

		if (uart < 0) {
			VYR_ERR("Open fail, exiting.");
			return;
		}

		VYR_INFO("starting");
		vEDO::Publication<esc_status_s> esc_pub{ORB_ID(esc_status)};
		hott::ReplyParser reply;

		while (!should_exit()) {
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
	}
};

} // namespace

int hott_sensors_main(int argc, char *argv[])
{
	return HottSensors::command(argc, argv);
}
