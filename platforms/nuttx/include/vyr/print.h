/*
 * Console input and output of the calling task: the board's OS gives every task its own stdin,
 * stdout and stderr. Results are byte counts or negated errnos. Not for interrupt handlers.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#define VYR_STDIN 0
#define VYR_STDOUT 1
#define VYR_STDERR 2

#define VYR_PRINT_STACK_BUF 256
#define VYR_PRINT_MAX (64 * 1024)

int vyr_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vyr_vprintf(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
int vyr_eprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vyr_write_stdout(const void *buf, size_t len);
ssize_t vyr_read_stdin(void *buf, size_t len);
/* -ENOTSUP where the console cannot be looked at without reading it. */
ssize_t vyr_peek_stdin(void *buf, size_t len);
/* The descriptor of the calling task's stream (VYR_STDIN, VYR_STDOUT or VYR_STDERR). */
int vyr_stdio_fd(int stream);
int vyr_set_stdio(const int fds[3]);
