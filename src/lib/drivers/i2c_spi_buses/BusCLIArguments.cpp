// Parses a driver's command line, storing the common bus options in members and handing the
// driver's own options back to the caller. The first getOpt() call checks the defaults and builds
// the option string, so the support flags and defaults must be set before it. After that _state
// allows parsing until the options end or one fails; both return -1, and so does every later call.
#define MODULE_NAME "SPI_I2C"

#include "i2c_spi_buses.h"

#include <vyr/tasks.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/getopt.h>

#include <stdlib.h>
#include <string.h>

namespace
{

/* A whole decimal, hexadecimal (0x) or octal number within [min, max]. */
bool parse_int(const char *text, long min, long max, long &value)
{
	// strtol would accept an empty string as 0, with end already at the terminator.
	if (text == nullptr || text[0] == '\0') {
		return false;
	}

	char *end = nullptr;
	value = strtol(text, &end, 0);
	// Base 0 reads "0x76" as 118 and "010" as 8. Trailing text as in "12x" leaves end short of the
	// terminator and is refused.
	return *end == '\0' && value >= min && value <= max;
}

} // namespace

bool BusCLIArguments::validateConfiguration()
{
	bool success = true;

	if (_i2c_support && default_i2c_frequency == -1) {
		VYR_ERR("Bug: driver %s does not set default_i2c_frequency", vyr_get_taskname());
		success = false;
	}

	if (_spi_support && default_spi_frequency == -1) {
		VYR_ERR("Bug: driver %s does not set default_spi_frequency", vyr_get_taskname());
		success = false;
	}

	return success;
}

bool BusCLIArguments::buildOptions(const char *driver_options)
{
	size_t n = 0;
	auto add = [this, &n](const char *letters) {
		for (const char *c = letters; *c; c++) {
			_options[n++] = *c;
		}
	};

	if (_i2c_support) {
		add("XI");

		// The address option exists only for drivers that set a nonzero default address.
		if (i2c_address != 0) {
			add("a:");
		}
	}

	if (_spi_support) {
		add("Ssc:m:");
	}

	if (support_keep_running) {
		add("k");
	}

	add("b:f:qR:");
	const size_t common = n;

	for (const char *c = driver_options ? driver_options : ""; *c; c++) {
		// A colon only marks that an option takes a value, so it may repeat. A driver's own "R:"
		// is refused because R is common.
		if (*c != ':' && memchr(_options, *c, common) != nullptr) {
			VYR_ERR("conflicting option: %c", *c);
			return false;
		}

		if (n >= sizeof(_options) - 1) {
			VYR_ERR("too many options");
			return false;
		}

		_options[n++] = *c;
	}

	_options[n] = '\0';
	_common_options = common;
	return true;
}

int BusCLIArguments::getOpt(int argc, char *argv[], const char *options)
{
	if (_state == State::fresh) {
		// Set in advance, so that the early return below leaves the parser failed for later calls.
		_state = State::failed;

		if (!validateConfiguration() || !buildOptions(options)) {
			_optarg = nullptr;
			return -1;
		}

		_state = State::parsing;
	}

	if (_state != State::parsing) {
		return -1;
	}

	int ch;

	while ((ch = vyr_getopt(argc, argv, _options, &_optind, &_optarg)) != -1) {
		if (ch == '?') {
			return fail(); // unknown option or missing value
		}

		// Only the first _common_options characters are searched; letters after them belong to the
		// driver.
		if (memchr(_options, ch, _common_options) == nullptr) {
			return ch; // the driver's own option
		}

		long value = 0;

		switch (ch) {
		case 'I':
			bus_option = I2CSPIBusOption::I2CInternal;
			break;

		case 'X':
			bus_option = I2CSPIBusOption::I2CExternal;
			break;

		case 's':
			bus_option = I2CSPIBusOption::SPIInternal;
			break;

		case 'S':
			bus_option = I2CSPIBusOption::SPIExternal;
			break;

		case 'a':
			// An address beyond 7 bits would be cut to another device's address.
			if (!parse_int(_optarg, 0, 0x7f, value)) {
				VYR_ERR("invalid I2C address %s", _optarg);
				return fail();
			}

			i2c_address = static_cast<uint8_t>(value);
			break;

		case 'b':
			// A mistyped number is refused, never taken as bus, select line or rate 0.
			if (!parse_int(_optarg, 0, 31, value)) {
				VYR_ERR("invalid bus %s", _optarg);
				return fail();
			}

			requested_bus = static_cast<int>(value);
			break;

		case 'c':
			if (!parse_int(_optarg, 0, 255, value)) {
				VYR_ERR("invalid chip select %s", _optarg);
				return fail();
			}

			chipselect = static_cast<int>(value);
			break;

		case 'f':
			if (!parse_int(_optarg, 1, 100000, value)) {
				VYR_ERR("invalid bus frequency %s kHz", _optarg);
				return fail();
			}

			// Given in kHz and kept in Hz: 400 becomes 400000. The upper limit gives 100000000,
			// which fits a 32-bit int.
			bus_frequency = 1000 * static_cast<int>(value);
			break;

		case 'm':
			if (!parse_int(_optarg, SPIDEV_MODE0, SPIDEV_MODE3, value)) {
				VYR_ERR("invalid SPI mode %s", _optarg);
				return fail();
			}

			spi_mode = static_cast<spi_mode_e>(value);
			break;

		case 'q':
			quiet_start = true;
			break;

		case 'k':
			keep_running = true;
			break;

		case 'R':
			// Only table rotations: a number outside the table would silently mean "none".
			if (!parse_int(_optarg, 0, ROTATION_MAX - 1, value)) {
				VYR_ERR("invalid rotation %s", _optarg);
				return fail();
			}

			rotation = static_cast<Rotation>(value);
			break;

		default:
			break;
		}
	}

	_state = State::done;
	_optarg = _optind < argc ? argv[_optind] : nullptr;

	// 0 means that no -f was given, as -f starts at 1. The default can be chosen only now, when
	// the bus type is final.
	if (bus_frequency == 0) {
		if (bus_option == I2CSPIBusOption::I2CInternal || bus_option == I2CSPIBusOption::I2CExternal) {
			bus_frequency = default_i2c_frequency;

		} else if (bus_option == I2CSPIBusOption::SPIInternal || bus_option == I2CSPIBusOption::SPIExternal) {
			bus_frequency = default_spi_frequency;
		}
	}

	return -1;
}

// Clears _optarg so that a rejected value is not taken for the command word.
int BusCLIArguments::fail()
{
	_optarg = nullptr;
	_state = State::failed;
	return -1;
}

const char *BusCLIArguments::parseDefaultArguments(int argc, char *argv[])
{
	// With no driver options each common one is handled inside getOpt(), so the first call already
	// returns -1.
	while (getOpt(argc, argv, "") != -1) {
	}

	return optArg();
}
