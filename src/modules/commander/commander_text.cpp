// Formats each operator text once, then sends that same text to mavlink_log and the console.
#define MODULE_NAME "commander"

#include "commander_text.hpp"

#include <vyr_common/log.h>
#include <vyr_platform_common/mavlink_log.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void commander_text(orb_advert_t *mavlink_log_pub, int severity, const char *fmt, ...)
{
	// Longer texts are cut to 127 characters.
	char text[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);

	// Passed through "%s" so that a percent sign in the finished text is not read as a format.
	mavlink_vasprintf(severity, mavlink_log_pub, "%s", text);

	const size_t len = strlen(text);

	if (len > 0 && text[len - 1] == '\t') {
		text[len - 1] = '\0';
	}

	// Severity numbers grow as urgency falls.
	if (severity >= MAVLINK_LOG_SEVERITY_INFO) {
		VYR_INFO("%s", text);

	} else {
		VYR_WARN("%s", text);
	}
}

void preflight_check_text(bool pass)
{
	VYR_INFO("Preflight check: %s", pass ? "OK" : "FAILED");
}
