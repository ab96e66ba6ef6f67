/*
 * What the RC input drivers share (rc_driver.h).
 */
#include "rc_driver.h"

#include <drivers/drv_hrt.h>

#include <vyr/fs.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <fcntl.h>

namespace rc_single
{

int device_option(int argc, char *argv[], const char **device)
{
	// Parsing starts at argv[1], so argv[0] is never read as an option. The index is local, which
	// lets each call parse from the start.
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	// If -d is repeated the last one wins; without it the loop never writes *device and the
	// caller's default stands.
	while ((ch = vyr_getopt(argc, argv, "d:", &myoptind, &myoptarg)) != -1) {
		if (ch != 'd') {
			return -EINVAL;
		}

		*device = myoptarg;
	}

	return 0;
}

void print_driver_usage(const char *name)
{
	PRINT_MODULE_USAGE_NAME(name, "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY("radio_control");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", nullptr);
	PRINT_MODULE_USAGE_PARAM_STRING('d', nullptr, "<file:dev>", "RC device", false);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", nullptr);
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
}

// Only a probe: the descriptor is closed again before returning, so a driver still has to open the
// port itself.
bool device_accessible(const char *path)
{
	const int fd = vyr_open(path, O_RDWR | O_NONBLOCK);

	if (fd < 0) {
		return false;
	}

	vyr_close(fd);
	return true;
}

unsigned count_valid(const uint16_t *values, unsigned count)
{
	unsigned valid = 0;

	// Looks at all count entries, since an unused one may lie between used ones: 1500, 65535, 1200
	// gives 2.
	for (unsigned i = 0; i < count; i++) {
		if (values[i] != UINT16_MAX) {
			valid++;
		}
	}

	return valid;
}

int32_t rssi_from_channel(const uint16_t *values, unsigned valid, int32_t channel, int32_t min, int32_t max,
			  int32_t fallback)
{
	if (channel < 1 || channel > static_cast<int32_t>(valid)) {
		return fallback;
	}

	// max may be below min for a channel that falls as the signal grows: with min 2000 and max
	// 1000, a value of 1500 gives (-500 x 100) / -1000 = 50.
	const int32_t range = max - min;

	// Equal limits would otherwise divide by zero below.
	if (range == 0) {
		return 0;
	}

	const int32_t rssi = ((static_cast<int32_t>(values[channel - 1]) - min) * 100) / range;
	return rssi < 0 ? 0 : (rssi > 100 ? 100 : rssi);
}

void refuse_pairing(vEDO::Publication<vehicle_command_ack_s> &ack_pub, const vehicle_command_s &command)
{
	// Zero-initialised so that the fields not set here go out as 0 or false.
	vehicle_command_ack_s ack{};
	ack.command = command.command;
	ack.result = vehicle_command_ack_s::VEHICLE_CMD_RESULT_UNSUPPORTED;
	ack.target_system = command.source_system;
	ack.target_component = command.source_component;
	ack.timestamp = hrt_absolute_time();
	ack_pub.publish(ack);
}

} // namespace rc_single
