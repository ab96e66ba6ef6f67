/*
 * Formats a printf-style message into a timestamped mavlink_log record and publishes it through a
 * handle that the caller keeps between calls.
 */
#include <vyr_platform_common/mavlink_log.h>

#include <drivers/drv_hrt.h>
#include <vEDO/topics/mavlink_log.h>

#include <stdarg.h>
#include <stdio.h>

void mavlink_vasprintf(int severity, orb_advert_t *mavlink_log_pub, const char *fmt, ...)
{
	if (mavlink_log_pub == nullptr || fmt == nullptr) {
		return;
	}

	mavlink_log_s msg{};
	msg.timestamp = hrt_absolute_time();
	msg.severity = static_cast<uint8_t>(severity);

	va_list args;
	va_start(args, fmt);
	// Longer output is cut to leave room for the terminating null.
	vsnprintf(msg.text, sizeof(msg.text), fmt, args);
	va_end(args);

	if (*mavlink_log_pub == nullptr) {
		*mavlink_log_pub = orb_advertise(ORB_ID(mavlink_log), &msg);

	} else {
		(void)orb_publish(ORB_ID(mavlink_log), *mavlink_log_pub, &msg);
	}
}
