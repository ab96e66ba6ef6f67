/*
 * tune_control: asks the tone alarm for a tune from the shell (start-up scripts play the start-up
 * and error tunes with it) by publishing a tune_control record.
 */
#define MODULE_NAME "tune_control"

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/tune_control.h>
#include <vyr_platform_common/getopt.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <stdlib.h>
#include <string.h>

// Commands must begin with `play` or `stop`. Exit status is 0 once a record is published and 1 for
// a refused command line or a failed publication.
extern "C" int tune_control_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("tune_control", "system");
	PRINT_MODULE_USAGE_COMMAND_DESCR("play", "Play a built-in tune");
	PRINT_MODULE_USAGE_PARAM_INT('t', 1, 1, tune_control_s::NUMBER_OF_TUNES - 1, "Tune ID", false);
	PRINT_MODULE_USAGE_PARAM_INT('v', tune_control_s::VOLUME_LEVEL_DEFAULT, tune_control_s::VOLUME_LEVEL_MIN,
				     tune_control_s::VOLUME_LEVEL_MAX, "Volume level", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the tune playing");
}

/* A whole decimal number in [0, max]: true and *value. */
bool parse_number(const char *text, long max, long *value)
{
	char *end = nullptr;
	const long v = strtol(text, &end, 10);

	// A text without digits leaves `end` at its start, and "2x" leaves it on the x. A number too
	// large for long comes back as LONG_MAX, which the range check refuses.
	if (end == text || *end != '\0' || v < 0 || v > max) {
		return false;
	}

	*value = v;
	return true;
}

// Stamps a copy with the current time, so callers fill in only the request itself, and turns the
// result into an exit status.
int publish(const tune_control_s &request)
{
	vEDO::Publication<tune_control_s> pub{ORB_ID(tune_control)};
	tune_control_s r = request;
	r.timestamp = hrt_absolute_time();
	return pub.publish(r) ? 0 : 1;
}

// Expects argv[0] to be the word `play`, so option parsing starts at index 1. Nothing is published
// before the whole line has been accepted.
int play(int argc, char *argv[])
{
	tune_control_s request{};
	request.volume = tune_control_s::VOLUME_LEVEL_DEFAULT;
	bool have_tune = false;
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;

	while ((ch = vyr_getopt(argc, argv, "t:v:", &myoptind, &myoptarg)) != EOF) {
		long value = 0;

		switch (ch) {
		case 't':
			// The tone alarm itself reports ids it does not know.
			if (!parse_number(myoptarg, UINT8_MAX, &value)) {
				usage();
				return 1;
			}

			// The limit of UINT8_MAX keeps this cast exact; 256 would otherwise become tune 0.
			request.tune_id = static_cast<uint8_t>(value);
			have_tune = true;
			break;

		case 'v':
			if (!parse_number(myoptarg, tune_control_s::VOLUME_LEVEL_MAX, &value)) {
				usage();
				return 1;
			}

			request.volume = static_cast<uint8_t>(value);
			break;

		default:
			usage();
			return 1;
		}
	}

	// `-t` is required, and a word left over after the options, as in "play -t 2 extra", refuses
	// the whole line.
	if (!have_tune || myoptind < argc) {
		usage();
		return 1;
	}

	return publish(request);
}

} // namespace

int tune_control_main(int argc, char *argv[])
{
	// Drops the program name, so that `play` takes its place as argv[0].
	if (argc >= 2 && strcmp(argv[1], "play") == 0) {
		return play(argc - 1, argv + 1);
	}

	// `stop` takes no further words; "stop now" falls through to the usage.
	if (argc == 2 && strcmp(argv[1], "stop") == 0) {
		tune_control_s request{};
		request.tune_id = tune_control_s::TUNE_ID_STOP;
		request.tune_override = true;
		return publish(request);
	}

	usage();
	return 1;
}
