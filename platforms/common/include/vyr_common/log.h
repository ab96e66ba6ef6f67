/*
 * Console log lines of firmware code.
 *
 * One line is the level word padded to five characters, the module name in square brackets, a
 * blank and the text: "WARN  [vEDO] already loaded". The whole line, newline included, fits a
 * 128-byte buffer: at most 126 characters of text and a newline; a longer text is cut and the
 * newline put at position 126. DEBUG lines are dropped. Output goes to the calling task's
 * standard output (vyr/print.h).
 *
 * Once vyr_log_initialize() has advertised the topic log_message, every printed line is also
 * published there ("[module] text", severity on the MAVLink scale) so that the flight logger
 * and the ground links carry it. Before that, lines are only printed. A line logged while the
 * same thread is publishing a line (the bus reporting a failure) is printed, not published, so a
 * failing publication cannot recurse.
 *
 * The module name comes from MODULE_NAME, which a source file defines before including this
 * header. Callable from any task or thread; not from emulated interrupt handlers (formatting
 * and stream output).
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

/* Bytes of one console line including its newline and terminating zero. */
#define VYR_LOG_LINE_SIZE 128

/* Level words, indexed by level: "DEBUG", "INFO", "WARN", "ERROR", "PANIC". */
extern const char *const __vyr_log_level_str[VYR_LOG_LEVEL_PANIC + 1];

/* Advertises log_message with its first record (severity 6, "initialized vEDO logging").
 * Called once during platform start-up, after the bus is started; later calls do nothing. */
void vyr_log_initialize(void);

/* Prints (and, once initialised, publishes) one line of the level under the module's name.
 * Levels DEBUG and below produce nothing; levels above PANIC are logged as PANIC. */
void vyr_log_modulename(int level, const char *module, const char *fmt, ...)
__attribute__((format(printf, 3, 4)));
void vyr_log_vmodulename(int level, const char *module, const char *fmt, va_list args)
__attribute__((format(printf, 3, 0)));

/* Prints the formatted text as it is (no level word, no module name, no newline added), at
 * most 127 characters; when a longer text was cut and the format ends with a newline, the cut
 * text ends with one too. Levels DEBUG and below produce nothing. Never published. */
void vyr_log_raw(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define VYR_DEBUG(...) vyr_log_modulename(VYR_LOG_LEVEL_DEBUG, MODULE_NAME, __VA_ARGS__)
#define VYR_INFO(...) vyr_log_modulename(VYR_LOG_LEVEL_INFO, MODULE_NAME, __VA_ARGS__)
#define VYR_WARN(...) vyr_log_modulename(VYR_LOG_LEVEL_WARN, MODULE_NAME, __VA_ARGS__)
#define VYR_ERR(...) vyr_log_modulename(VYR_LOG_LEVEL_ERROR, MODULE_NAME, __VA_ARGS__)
#define VYR_PANIC(...) vyr_log_modulename(VYR_LOG_LEVEL_PANIC, MODULE_NAME, __VA_ARGS__)

#define VYR_INFO_RAW(...) vyr_log_raw(VYR_LOG_LEVEL_INFO, __VA_ARGS__)
