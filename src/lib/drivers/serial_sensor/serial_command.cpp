/*
 * The shell command of a serial sensor driver (see the header).
 */
#include "serial_command.hpp"

#include <vEDO/topics/distance_sensor.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace serial_driver
{

void SerialCommand::log(int level, const char *text) const
{
	// The text is passed as an argument to "%s", so a percent sign in it is not taken as a format.
	vyr_log_modulename(level, _config.name, "%s", text);
}

void SerialCommand::log(Loudness loudness, const char *text) const
{
	log(loudness == Loudness::error ? VYR_LOG_LEVEL_ERROR : VYR_LOG_LEVEL_WARN, text);
}

void SerialCommand::usage() const
{
	PRINT_MODULE_USAGE_NAME(_config.name, "driver");
	PRINT_MODULE_USAGE_SUBCATEGORY(_config.subcategory);
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start driver");
	// The last argument marks -d as optional, which holds only when there is a default port.
	PRINT_MODULE_USAGE_PARAM_STRING('d', _config.default_port, nullptr, "Serial device", _config.default_port != nullptr);

	if (_config.rotation_option) {
		PRINT_MODULE_USAGE_PARAM_INT('R', distance_sensor_s::ROTATION_DOWNWARD_FACING, 0,
					     distance_sensor_s::ROTATION_DOWNWARD_FACING,
					     "Sensor rotation - downward facing by default", true);
	}

	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR(_config.status_verb, _config.status_text);
}

int SerialCommand::main(int argc, char *argv[])
{
	// The parser advances this index; after the loop it points at the verb. It starts at 1 to pass
	// over the command's name.
	int myoptind = 1;
	const char *myoptarg = nullptr;
	const char *port = _config.default_port;
	uint8_t rotation = distance_sensor_s::ROTATION_DOWNWARD_FACING;
	// Without the rotation option, R is not in the list, so -R is refused like any unknown option.
	const char *options = _config.rotation_option ? "R:d:" : "d:";
	int ch;

	while ((ch = vyr_getopt(argc, argv, options, &myoptind, &myoptarg)) != EOF) {
		if (ch == 'd') {
			port = myoptarg;
			continue;
		}

		char *end = nullptr;
		// The argument is parsed for -R alone; for other options end stays null.
		const long r = ch == 'R' ? strtol(myoptarg, &end, 10) : -1;

		// The test of ch must come first, since it keeps *end from being read while end is null.
		// An argument without digits leaves end at its start, and trailing text leaves *end
		// non-zero: "25" passes, while "abc", "25x", "26" and "-1" are refused.
		if (ch != 'R' || end == myoptarg || *end != '\0' || r < 0 || r > distance_sensor_s::ROTATION_DOWNWARD_FACING) {
			log(VYR_LOG_LEVEL_WARN, "Unknown option!");
			return -1;
		}

		rotation = static_cast<uint8_t>(r);
	}

	// A missing verb becomes an empty string, which matches none of the verbs and ends in the
	// usage.
	const char *verb = myoptind < argc ? argv[myoptind] : "";

	if (!strcmp(verb, "start")) {
		if (port == nullptr || port[0] == '\0') {
			log(_config.no_port, _config.no_port_text);
			usage();
			return -1;
		}

		return start(port, rotation);
	}

	if (!strcmp(verb, "stop")) {
		return stop();
	}

	if (!strcmp(verb, "status") || !strcmp(verb, "info")) {
		return status();
	}

	log(VYR_LOG_LEVEL_ERROR, "unrecognized command");
	usage();
	return -1;
}

int SerialCommand::start(const char *port, uint8_t rotation)
{
	// A second start leaves the running driver as it is; the new port and rotation are dropped.
	if (_driver != nullptr) {
		log(_config.already, "already started");
		return _config.already_status;
	}

	_driver = _config.create(port, rotation);

	// init() is reached only if create() gave an object. Deleting null does nothing, so both
	// failures share this path, and resetting the pointer allows another start.
	if (_driver == nullptr || _driver->init() != 0) {
		log(VYR_LOG_LEVEL_ERROR, "driver start failed");
		delete _driver;
		_driver = nullptr;
		return -1;
	}

	return 0;
}

int SerialCommand::stop()
{
	if (_driver == nullptr) {
		log(VYR_LOG_LEVEL_ERROR, "driver not running");
		return -1;
	}

	log(VYR_LOG_LEVEL_INFO, "stopping driver");

	if (!_driver->stop()) {
		// Left in place: deleting it under its queue would be worse than a driver still running.
		log(VYR_LOG_LEVEL_ERROR, "driver did not stop");
		return -1;
	}

	// Deleted only after stop() confirmed that the item has finished; the null pointer then lets
	// start() create a new driver.
	delete _driver;
	_driver = nullptr;
	log(VYR_LOG_LEVEL_INFO, "driver stopped");
	return 0;
}

int SerialCommand::status()
{
	if (_driver == nullptr) {
		log(VYR_LOG_LEVEL_ERROR, "driver not running");
		// Depending on the configuration, an idle driver counts as success here, though the error
		// line is logged either way.
		return _config.status_ok_when_idle ? 0 : -1;
	}

	if (_config.status_shows_address) {
		vyr_printf("state @ %p\n", static_cast<void *>(_driver));
	}

	_driver->print_info();
	return 0;
}

} // namespace serial_driver
