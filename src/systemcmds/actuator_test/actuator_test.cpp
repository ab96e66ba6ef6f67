/*
 * actuator_test: drives one output (motor, servo or any output function) for bench tests, or
 * runs every motor or servo briefly one after the other. Requests go out on actuator_test; the
 * output drivers carry them out and fall back when a request times out.
 */
#define MODULE_NAME "actuator_test"

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/actuator_test.h>
#include <vyr/clock.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_platform_common/module_usage.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

extern "C" int actuator_test_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("actuator_test", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("set", "Set an actuator to a specific output value");
	PRINT_MODULE_USAGE_PARAM_COMMENT("The actuator can be specified by motor, servo or function directly:");
	PRINT_MODULE_USAGE_PARAM_INT('m', -1, 1, 8, "Motor to test (1...8)", true);
	PRINT_MODULE_USAGE_PARAM_INT('s', -1, 1, 8, "Servo to test (1...8)", true);
	PRINT_MODULE_USAGE_PARAM_INT('f', -1, 1, 8, "Specify function directly", true);
	PRINT_MODULE_USAGE_PARAM_FLOAT('v', 0, -1, 1, "value (-1...1)", false);
	PRINT_MODULE_USAGE_PARAM_INT('t', 0, 0, 100, "Timeout in seconds (run interactive if not set)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("iterate-motors", "Iterate all motors starting and stopping one after the other");
	PRINT_MODULE_USAGE_COMMAND_DESCR("iterate-servos", "Iterate all servos deflecting one after the other");
}

// A short-lived handle is enough: the topic is queued, stays advertised, and every reader gets
// every request.
void publish(float value, uint32_t timeout_ms, int function, uint8_t action)
{
	actuator_test_s request{};
	request.timestamp = hrt_absolute_time();
	request.value = value;
	request.timeout_ms = timeout_ms;
	request.function = static_cast<uint16_t>(function);
	request.action = action;
	vEDO::Publication<actuator_test_s> pub{ORB_ID(actuator_test)};
	pub.publish(request);
}

// The whole text must be a number: an empty text fails because strtol consumes nothing, and 12x
// because end stops at the x. *out is written even on failure, so use it only after true.
bool parse_int(const char *text, int base, long *out)
{
	char *end = nullptr;
	*out = strtol(text, &end, base);
	return end != text && *end == '\0';
}

bool parse_float(const char *text, float *out)
{
	char *end = nullptr;
	*out = strtof(text, &end);
	return end != text && *end == '\0';
}

} // namespace

int actuator_test_main(int argc, char *argv[])
{
	// 0 stands for no function given and NaN for no value given, so that set can tell a missing -v
	// from -v 0.
	int function = 0;
	float value = NAN;
	float timeout_s = 0.f;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	// The verb comes before the options on the command line (set -m 1), yet it is read from
	// argv[myoptind] once this loop ends. If several of -m, -s and -f are given, the last one
	// wins.
	while ((ch = vyr_getopt(argc, argv, "m:s:f:v:t:", &myoptind, &myoptarg)) != -1) {
		long number = 0;

		switch (ch) {
		case 'm':
			if (!parse_int(myoptarg, 10, &number)) {
				usage();
				return 1;
			}

			// Motors count from 1 here: -m 1 gives FUNCTION_MOTOR1 itself, -m 2 the function after
			// it.
			function = actuator_test_s::FUNCTION_MOTOR1 - 1 + static_cast<int>(number);
			break;

		case 's':
			if (!parse_int(myoptarg, 10, &number)) {
				usage();
				return 1;
			}

			function = actuator_test_s::FUNCTION_SERVO1 - 1 + static_cast<int>(number);
			break;

		case 'f':
			// Base 0 lets strtol take the base from the prefix: 0x1a is 26, and 010 is octal 8.
			if (!parse_int(myoptarg, 0, &number)) {
				usage();
				return 1;
			}

			function = static_cast<int>(number);
			break;

		case 'v':
			// The range test is negated because comparisons with NaN are false: the text nan
			// parses, but is rejected here.
			if (!parse_float(myoptarg, &value) || !(value >= -1.f && value <= 1.f)) {
				VYR_WARN("value invalid");
				usage();
				return 1;
			}

			break;

		case 't':
			// -t 0 passes and means the same as no -t: hold until Enter.
			if (!parse_float(myoptarg, &timeout_s) || !(timeout_s >= 0.f && timeout_s <= 100.f)) {
				usage();
				return 1;
			}

			break;

		default:
			usage();
			return 1;
		}
	}

	if (myoptind >= argc) {
		usage();
		return 0;
	}

	const char *verb = argv[myoptind];

	if (strcmp(verb, "set") == 0) {
		if (!isfinite(value)) {
			VYR_ERR("Missing argument: value");
			usage();
			return 1;
		}

		if (function == 0) {
			VYR_ERR("Missing argument: function");
			usage();
			return 1;
		}

		// Rounded to whole milliseconds: 0.25 s becomes 250. A timeout that rounds to 0 takes the
		// interactive path below.
		const uint32_t timeout_ms = static_cast<uint32_t>(lroundf(timeout_s * 1000.f));

		if (timeout_ms > 0) {
			publish(value, timeout_ms, function, actuator_test_s::ACTION_DO_CONTROL);
			return 0;
		}

		publish(value, 0, function, actuator_test_s::ACTION_DO_CONTROL);
		vyr_printf("Press Enter to stop\n");
		char c;
		const ssize_t n = vyr_read_stdin(&c, 1);

		// A failed read is only reported: the release below must still go out, since a request
		// with timeout 0 carries no end time of its own.
		if (n < 0) {
			VYR_ERR("read failed: %i", static_cast<int>(n));
		}

		publish(NAN, 0, function, actuator_test_s::ACTION_RELEASE_CONTROL);
		return 0;
	}

	if (strcmp(verb, "iterate-motors") == 0) {
		constexpr float kValue = 0.15f;

		for (int i = 0; i < actuator_test_s::MAX_NUM_MOTORS; i++) {
			VYR_INFO("Motor %i (%.0f%%)", i, static_cast<double>(kValue * 100.f));
			// No release is sent: the request ends by its 400 ms timeout, and the 600 ms sleep
			// leaves a 200 ms pause before the next motor.
			publish(kValue, 400, actuator_test_s::FUNCTION_MOTOR1 + i, actuator_test_s::ACTION_DO_CONTROL);
			vyr_usleep(600 * 1000);
		}

		return 0;
	}

	if (strcmp(verb, "iterate-servos") == 0) {
		constexpr float kValue = 0.3f;

		for (int i = 0; i < actuator_test_s::MAX_NUM_SERVOS; i++) {
			VYR_INFO("Servo %i (%.0f%%)", i, static_cast<double>(kValue * 100.f));
			// Same scheme as for the motors: 800 ms of deflection, then 200 ms of pause.
			publish(kValue, 800, actuator_test_s::FUNCTION_SERVO1 + i, actuator_test_s::ACTION_DO_CONTROL);
			vyr_usleep(1000 * 1000);
		}

		return 0;
	}

	usage();
	return 1;
}
