/*
 * Console log lines of firmware code.
 *
 * One line is the level word padded to five characters, the module name in square brackets, a
 * blank and the text: "WARN  [vEDO] already loaded". The whole line, newline included, fits a
 * 128-byte buffer: at most 126 characters of text and a newline; a longer text is cut and the
 * newline put at position 126. DEBUG lines are dropped. Output goes to the calling task's
 * standard output (vyr/print.h).
 *
 * The module name comes from MODULE_NAME, which a source file defines before including this
 * header. Not for emulated interrupt handlers (formatting and stream output).
 */
#pragma once

#include <vyr/print.h>

#include <stdarg.h>
#include <stdio.h>

#ifndef MODULE_NAME
#define MODULE_NAME "Unknown"
#endif

enum {
	VYR_LOG_LEVEL_DEBUG = 0,
	VYR_LOG_LEVEL_INFO = 1,
	VYR_LOG_LEVEL_WARN = 2,
	VYR_LOG_LEVEL_ERROR = 3,
	VYR_LOG_LEVEL_PANIC = 4,
};

static inline const char *vyr_log_level_word(int level)
{
	static const char *const words[] = {"DEBUG", "INFO", "WARN", "ERROR", "PANIC"};
	return (level >= 0 && level <= VYR_LOG_LEVEL_PANIC) ? words[level] : "PANIC";
}

__attribute__((format(printf, 3, 0)))
static inline void vyr_log_vmodulename(int level, const char *module, const char *fmt, va_list args)
{
	if (level <= VYR_LOG_LEVEL_DEBUG) {
		return;
	}

	constexpr size_t LINE_SIZE = 128;
	constexpr size_t TEXT_MAX = LINE_SIZE - 1;
	char line[LINE_SIZE];
	size_t pos = 0;

	// Each part is limited to what is left of the 127 usable bytes.
	int n = snprintf(line, TEXT_MAX + 1, "%-5s [%s] ", vyr_log_level_word(level), module);
	pos = (n < 0) ? 0 : ((size_t)n > TEXT_MAX ? TEXT_MAX : (size_t)n);

	if (pos < TEXT_MAX) {
		n = vsnprintf(line + pos, TEXT_MAX + 1 - pos, fmt, args);

		if (n > 0) {
			pos += (size_t)n;
		}
	}

	// The newline ends the text, or replaces its last character when the text was cut.
	if (pos > TEXT_MAX - 1) {
		pos = TEXT_MAX - 1;
	}

	line[pos++] = '\n';
	line[pos] = '\0';
	vyr_write_stdout(line, pos);
}

__attribute__((format(printf, 3, 4)))
static inline void vyr_log_modulename(int level, const char *module, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vyr_log_vmodulename(level, module, fmt, args);
	va_end(args);
}

#define VYR_DEBUG(...) vyr_log_modulename(VYR_LOG_LEVEL_DEBUG, MODULE_NAME, __VA_ARGS__)
#define VYR_INFO(...) vyr_log_modulename(VYR_LOG_LEVEL_INFO, MODULE_NAME, __VA_ARGS__)
#define VYR_WARN(...) vyr_log_modulename(VYR_LOG_LEVEL_WARN, MODULE_NAME, __VA_ARGS__)
#define VYR_ERR(...) vyr_log_modulename(VYR_LOG_LEVEL_ERROR, MODULE_NAME, __VA_ARGS__)
#define VYR_PANIC(...) vyr_log_modulename(VYR_LOG_LEVEL_PANIC, MODULE_NAME, __VA_ARGS__)
