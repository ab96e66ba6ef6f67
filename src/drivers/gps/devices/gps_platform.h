/*
 * What the GNSS protocol drivers need of the system besides their receiver's port: the time, a
 * pause and console messages.
 *
 * The protocol drivers are a library of their own that calls nothing of the platform (fuzzing
 * targets and benchmarks link it alone). The GNSS driver module installs the system's services
 * once before it creates a protocol driver; a test or a fuzzing target installs its own (a clock
 * that a pause moves on). Until something is installed the time stands at 0, a pause returns at
 * once and messages go nowhere.
 *
 * Install before any protocol driver runs; the installed functions are then only read, so the
 * drivers of two receivers may use them at once.
 */
#pragma once

#include <stdint.h>

struct GPSPlatform {
	uint64_t (*now_us)();                     // monotonic time in microseconds
	void (*sleep_us)(uint32_t us);            // pause of the calling task
	void (*log)(int level, const char *text); // one console line without its newline
};

enum GPSLogLevel : int {
	GPS_LOG_INFO = 1,
	GPS_LOG_WARN = 2,
	GPS_LOG_ERROR = 3,
};

void gps_platform_install(const GPSPlatform &platform);

uint64_t gps_absolute_time();
void gps_usleep(uint32_t us);
/* Formats at most 127 characters and hands them to the installed log. */
void gps_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define GPS_INFO(...) gps_log(GPS_LOG_INFO, __VA_ARGS__)
#define GPS_WARN(...) gps_log(GPS_LOG_WARN, __VA_ARGS__)
#define GPS_ERR(...) gps_log(GPS_LOG_ERROR, __VA_ARGS__)
