/*
 * Stand-in for the console log (vyr_common/log.h): every line is formatted as the platform does,
 * so a wrong argument for its format shows up under the sanitizers, and dropped.
 */
#include <vyr_common/log.h>

#include <stdarg.h>
#include <stdio.h>

const char *const __vyr_log_level_str[VYR_LOG_LEVEL_PANIC + 1] = {"DEBUG", "INFO", "WARN", "ERROR", "PANIC"};

void vyr_log_initialize(void)
{
}

void vyr_log_vmodulename(int level, const char *module, const char *fmt, va_list args)
{
	const int index = level < VYR_LOG_LEVEL_DEBUG ? VYR_LOG_LEVEL_DEBUG : level > VYR_LOG_LEVEL_PANIC ? VYR_LOG_LEVEL_PANIC : level;
	char line[VYR_LOG_LINE_SIZE];
	int n = snprintf(line, sizeof(line), "%-5s [%s] ", __vyr_log_level_str[index], module);

	if (n < 0 || n >= static_cast<int>(sizeof(line))) {
		n = 0;
	}

	vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, args);
}

void vyr_log_modulename(int level, const char *module, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vyr_log_vmodulename(level, module, fmt, args);
	va_end(args);
}

void vyr_log_raw(int level, const char *fmt, ...)
{
	char line[VYR_LOG_LINE_SIZE];
	va_list args;
	va_start(args, fmt);
	vsnprintf(line, sizeof(line), fmt, args);
	va_end(args);
}
