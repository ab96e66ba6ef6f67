/*
 * Messages for the operator, published on the topic mavlink_log and shown by the ground station.
 * Call sites pair each with a console line of a matching level. A text that is also sent as an
 * event ends with a tab character, so a link that forwards the event can drop the text.
 */
#pragma once

#include <vEDO/vEDO.h>

/* Severities (the MAVLink scale) the system sends. */
#define MAVLINK_LOG_SEVERITY_EMERGENCY 0
#define MAVLINK_LOG_SEVERITY_CRITICAL 2
#define MAVLINK_LOG_SEVERITY_WARNING 4
#define MAVLINK_LOG_SEVERITY_INFO 6

/*
 * Formats the message (at most 126 characters) into a mavlink_log record with the severity and
 * the time now, and publishes it through the caller's handle *mavlink_log_pub, advertising the
 * topic on the first use and storing the handle there. Does nothing when mavlink_log_pub or fmt
 * is null. Each caller owns its handle; a failed publication is ignored. Task context only.
 */
void mavlink_vasprintf(int severity, orb_advert_t *mavlink_log_pub, const char *fmt, ...)
__attribute__((format(printf, 3, 4)));
