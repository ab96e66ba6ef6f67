/*
 * Holds the one set of system services that all protocol drivers share and forwards each call to
 * it.
 */
#include "gps_platform.h"

#include <stdarg.h>
#include <stdio.h>

namespace
{

uint64_t no_time()
{
	return 0;
}

void no_sleep(uint32_t)
{
}

void no_log(int, const char *)
{
}

GPSPlatform g_platform{no_time, no_sleep, no_log};

} // namespace

void gps_platform_install(const GPSPlatform &platform)
{
	// A null entry is replaced by its do-nothing default, so the forwarding functions can call
	// through the pointers without testing them.
	g_platform.now_us = platform.now_us ? platform.now_us : no_time;
	g_platform.sleep_us = platform.sleep_us ? platform.sleep_us : no_sleep;
	g_platform.log = platform.log ? platform.log : no_log;
}

uint64_t gps_absolute_time()
{
	return g_platform.now_us();
}

void gps_usleep(uint32_t us)
{
	g_platform.sleep_us(us);
}

void gps_log(int level, const char *fmt, ...)
{
	char text[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	g_platform.log(level, text);
}
