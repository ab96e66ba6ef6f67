/*
 * i2cdetect: lists the addresses that answer on an I2C bus.
 */
#define MODULE_NAME "i2cdetect"

#include <vyr/i2c.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <stdlib.h>

extern "C" int i2cdetect_main(int argc, char *argv[]);

namespace
{

constexpr uint32_t kProbeFrequencyHz = 100000;
constexpr int kAttempts = 6;

void usage()
{
	PRINT_MODULE_USAGE_NAME_SIMPLE("i2cdetect", "command");
	PRINT_MODULE_USAGE_PARAM_INT('b', 1, 1, 4, "I2C bus", true);
}

/* One probe: write a zero byte, read one back. */
int probe(i2c_master_s *dev, uint8_t address)
{
	uint8_t send = 0x00;
	uint8_t recv = 0;
	i2c_msg_s msgs[2] = {
		{kProbeFrequencyHz, address, 0, &send, 1},
		{kProbeFrequencyHz, address, I2C_M_READ, &recv, 1},
	};
	return vyr_i2c_transfer(dev, msgs, 2);
}

} // namespace

int i2cdetect_main(int argc, char *argv[])
{
	int bus = 1;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "b:", &myoptind, &myoptarg)) != -1) {
		switch (ch) {
		case 'b': {
				char *end = nullptr;
				bus = static_cast<int>(strtol(myoptarg, &end, 10));

				if (end == myoptarg || *end != '\0') {
					usage();
					return 1;
				}
			}
			break;

		default:
			usage();
			return 1;
		}
	}

	VYR_INFO("Scanning I2C bus: %d", bus);

	i2c_master_s *dev = vyr_i2cbus_initialize(bus);

	if (dev == nullptr) {
		VYR_ERR("invalid bus %d", bus);
		return -1;
	}

	vyr_printf("     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n");
	int ret = 0;

	for (int row = 0; row < 0x80; row += 0x10) {
		vyr_printf("%02x: ", row);

		for (int column = 0; column < 0x10; column++) {
			const uint8_t address = static_cast<uint8_t>(row + column);

			// A device in the middle of something may miss one probe; after that, free the
			// bus before each further try in case the device holds it.
			for (int attempt = 0; attempt < kAttempts; attempt++) {
				if (attempt >= 2) {
					vyr_i2c_reset(dev);
				}

				ret = probe(dev, address);

				if (ret == 0) {
					break;
				}
			}

			if (ret == 0) {
				vyr_printf("%02x ", address);

			} else {
				vyr_printf("-- ");
			}
		}

		vyr_printf("\n");
	}

	vyr_i2cbus_uninitialize(dev);
	return ret;
}
