/*
 * system_time: reads or sets the system's real-time clock.
 */
#define MODULE_NAME "system_time"

#include <drivers/drv_hrt.h>
#include <vyr/realtime.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

extern "C" int system_time_main(int argc, char *argv[]);

namespace
{

void usage()
{
	PRINT_MODULE_USAGE_NAME("system_time", "command");
	PRINT_MODULE_USAGE_COMMAND_DESCR("set", "Set the system time, provide time in unix epoch time format");
	PRINT_MODULE_USAGE_COMMAND_DESCR("get", "Get the system time");
}

int get_time()
{
	struct timespec ts {};
	vyr_realtime_get(&ts);

	struct tm tm_utc {};
	// Broken down as UTC, so the text does not depend on a local time zone.
	gmtime_r(&ts.tv_sec, &tm_utc);
	char text[64];
	strftime(text, sizeof(text), "%a %Y-%m-%d %H:%M:%S %Z", &tm_utc);

	VYR_INFO("Unix epoch time: %ld", static_cast<long>(ts.tv_sec));
	VYR_INFO("System time: %s", text);
	// Counted in microseconds by the high-resolution timer, not the real-time clock, so setting
	// the time does not move it; the division drops the part of a second.
	VYR_INFO("Uptime (since boot): %llu s", static_cast<unsigned long long>(hrt_absolute_time() / 1000000));
	return 0;
}

int set_time(const char *arg)
{
	// Only a plain count of seconds: a mistyped argument must not move the clock to 1970.
	char *end = nullptr;
	// strtoll() sets errno on overflow but does not clear it on success, so an old error would
	// look like a bad number.
	errno = 0;
	const long long seconds = strtoll(arg, &end, 10);

	// In order: no digits ("soon"), something after the digits ("17e8"), a number too large for
	// long long, and a time before 1970 ("-5").
	if (end == arg || *end != '\0' || errno != 0 || seconds < 0) {
		usage();
		return 1;
	}

	struct timespec ts {};
	ts.tv_sec = static_cast<time_t>(seconds);
	ts.tv_nsec = 0;
	// The clock has a range of its own: 99999999999999 parses well but is refused here.
	const int ret = vyr_realtime_set(&ts);

	if (ret != 0) {
		VYR_ERR("Failed to set system time (%i)", ret);
		return 1;
	}

	VYR_INFO("Successfully set system time");
	return 0;
}

} // namespace

int system_time_main(int argc, char *argv[])
{
	if (argc < 2) {
		VYR_ERR("system_time: not enough arguments");
		usage();
		return 1;
	}

	if (strcmp(argv[1], "get") == 0) {
		return get_time();
	}

	if (strcmp(argv[1], "set") == 0) {
		if (argc != 3) {
			usage();
			return 1;
		}

		return set_time(argv[2]);
	}

	VYR_ERR("system_time: Unknown subcommand");
	usage();
	return 1;
}
