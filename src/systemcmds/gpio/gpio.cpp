/*
 * gpio: reads or drives a processor pin from the console, for bench work. Only the board's own
 * initial pins unless --force is given, so a slip of the finger cannot drive a bus or an
 * output line.
 */
#define MODULE_NAME "gpio"

#include <board_common.h>
#include <board_config.h>
#include <vyr/gpio.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

extern "C" int gpio_main(int argc, char *argv[]);

namespace
{

// Reports a failed command. FAIL comes first, the counterpart of the OK that a successful read or
// write prints; a null reason leaves out the warning line.
void usage(const char *reason)
{
	vyr_printf("FAIL\n");

	if (reason != nullptr) {
		VYR_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("gpio", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("read", nullptr);
	PRINT_MODULE_USAGE_ARG("<PORT><PIN>/<DEVICE>", "GPIO port and pin or device", false);
	PRINT_MODULE_USAGE_ARG("PULLDOWN|PULLUP", "Pulldown/Pullup", true);
	PRINT_MODULE_USAGE_ARG("--force", "Force (ignore board gpio list)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("write", nullptr);
	PRINT_MODULE_USAGE_ARG("<PORT> <PIN>", "GPIO port and pin", false);
	PRINT_MODULE_USAGE_ARG("<VALUE>", "Value to write", false);
	PRINT_MODULE_USAGE_ARG("PUSHPULL|OPENDRAIN", "Pushpull/Opendrain", true);
	PRINT_MODULE_USAGE_ARG("--force", "Force (ignore board gpio list)", true);
}

/* Port and pin of "E3" or "b15" as a descriptor without mode bits; the reason on failure. */
bool parse_pin(const char *text, uint32_t *pin, const char **reason)
{
	// Ports run from A to K in either case and become 0 to 10; E3 gives port 4 and pin 3.
	const char letter = text[0];
	unsigned port;

	if (letter >= 'A' && letter <= 'K') {
		port = static_cast<unsigned>(letter - 'A');

	} else if (letter >= 'a' && letter <= 'k') {
		port = static_cast<unsigned>(letter - 'a');

	} else {
		*reason = "invalid port";
		return false;
	}

	const char *digits = text + 1;
	char *end = nullptr;
	const long number = strtol(digits, &end, 10);

	// strtol alone would accept a sign or leading blanks, so the first character has to be a
	// digit. That also rejects a bare "E"; the check on the end rejects "E3x", and the range check
	// rejects "E16".
	if (*digits < '0' || *digits > '9' || *end != '\0' || number < 0 || number > 15) {
		*reason = "invalid pin";
		return false;
	}

	*pin = (port << VYR_GPIO_PORT_SHIFT) | VYR_GPIO_PIN(number);
	return true;
}

// Tells whether the board sets up this pin at start-up. The list entries carry mode bits, so they
// are masked down to port and pin, the form parse_pin produces.
bool in_board_list(uint32_t pin)
{
	constexpr uint32_t mask = VYR_GPIO_PORT_MASK | VYR_GPIO_PIN_MASK;
	const uint32_t *list = board_gpio_init_list();

	for (int i = 0; i < BOARD_GPIO_INIT_COUNT; i++) {
		// Zero entries are skipped: port A contributes no bits to a descriptor, so an empty slot
		// must not be taken for one of its pins.
		if (list[i] != 0 && (list[i] & mask) == pin) {
			return true;
		}
	}

	return false;
}

} // namespace

int gpio_main(int argc, char *argv[])
{
	if (argc < 3) {
		usage("not enough arguments");
		return -1;
	}

	const bool is_read = strcmp(argv[1], "read") == 0;
	const bool is_write = strcmp(argv[1], "write") == 0;

	if (!is_read && !is_write) {
		usage("command not read or write");
		return -1;
	}

	// A leading slash means a device path; it gets its own message here instead of "invalid port"
	// from parse_pin.
	if (argv[2][0] == '/') {
		usage("not supported");
		return -1;
	}

	uint32_t pin = 0;
	const char *reason = nullptr;

	if (!parse_pin(argv[2], &pin, &reason)) {
		usage(reason);
		return -1;
	}

	// The flag counts only as the last word, in upper or lower case.
	const bool force = strcasecmp(argv[argc - 1], "--force") == 0;

	if (!force && !in_board_list(pin)) {
		usage("does not match board initialization list, and --force not specified");
		return -1;
	}

	if (is_read) {
		uint32_t pull = VYR_GPIO_FLOAT;

		// With "read B5 --force" the fourth word is the flag itself and not a pull, so the input
		// stays floating.
		if (argc > 3 && strcasecmp(argv[3], "--force") != 0) {
			if (strcasecmp(argv[3], "PULLUP") == 0) {
				pull = VYR_GPIO_PULLUP;

			} else if (strcasecmp(argv[3], "PULLDOWN") == 0) {
				pull = VYR_GPIO_PULLDOWN;

			} else {
				usage("extra read argument not PULLUP or PULLDOWN");
				return -1;
			}
		}

		const uint32_t pinset = pin | VYR_GPIO_INPUT | pull;
		// Reading reconfigures the pin as an input first, and it stays that way afterwards. A read
		// without a pull word also removes a pull set by an earlier one.
		vyr_gpio_config(pinset);
		vyr_printf("%d OK\n", vyr_gpio_read(pinset) ? 1 : 0);
		return 0;
	}

	if (argc < 4) {
		usage("not enough arguments");
		return -1;
	}

	char *end = nullptr;
	const long value = strtol(argv[3], &end, 10);

	// An end pointer that has not moved means there was no number at all, as in "on"; a character
	// left over catches "1x".
	if (end == argv[3] || *end != '\0' || (value != 0 && value != 1)) {
		usage("value not 0 or 1");
		return -1;
	}

	// Push-pull is the absence of the open-drain bit, so the word PUSHPULL is accepted below but
	// changes nothing.
	uint32_t drive = 0;

	if (argc > 4 && strcasecmp(argv[4], "--force") != 0) {
		if (strcasecmp(argv[4], "OPENDRAIN") == 0) {
			drive = VYR_GPIO_OPENDRAIN;

		} else if (strcasecmp(argv[4], "PUSHPULL") != 0) {
			usage("extra write argument not PUSHPULL or OPENDRAIN");
			return -1;
		}
	}

	// The level is part of the configuration as well as of the write that follows, so the pin is
	// not first configured with the opposite level.
	const uint32_t pinset = pin | VYR_GPIO_OUTPUT | drive | (value ? VYR_GPIO_OUTPUT_SET : VYR_GPIO_OUTPUT_CLEAR);
	vyr_gpio_config(pinset);
	vyr_gpio_write(pinset, value != 0);
	vyr_printf("OK\n");
	return 0;
}
