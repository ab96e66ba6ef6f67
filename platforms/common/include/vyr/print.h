/*
 * Console input and output of the calling task.
 *
 * Every task has its own stdin, stdout and stderr, inherited as duplicates from its creator
 * (vyr/tasks.h), and these calls go to the calling task's ones. On the host they are host
 * descriptors (terminal, pipe, pseudo-terminal or file); host threads share the process's
 * descriptors, so firmware code never prints with the C library's stdio. There a thread that is
 * not a task uses the process's descriptors 0, 1 and 2 until it sets its own with vyr_set_stdio.
 *
 * On the host output is written with write() on the stream's descriptor: partial writes are
 * continued, interrupted writes repeated, and a non-blocking descriptor is waited on until it
 * takes more. One call's text is handed to the host in as few writes as possible, so lines printed
 * by different tasks onto one terminal do not interleave within a short line. Task threads block
 * SIGPIPE, so in a task a closed reader (pipe, socket) gives -EPIPE instead of ending the process.
 *
 * Formatting uses a VYR_PRINT_STACK_BUF-byte buffer on the caller's stack; a longer text is
 * formatted once more into one buffer of exactly its size, at most VYR_PRINT_MAX bytes, and a
 * text beyond that is cut to VYR_PRINT_MAX bytes.
 *
 * All calls are cancellation points of the calling task (vyr_task_cancel_point()). Not for
 * interrupt handlers.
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

/* Formats to the calling task's stdout. Returns the number of bytes written or a negated errno
 * (-EBADF when the stream is closed, -EPIPE, -EIO ...). */
int vyr_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vyr_vprintf(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));

/* Formats to the calling task's stderr; results as vyr_printf. */
int vyr_eprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Writes len bytes to the calling task's stdout. Returns len or a negated errno (bytes already
 * written before an error are lost to the count, not to the stream). */
int vyr_write_stdout(const void *buf, size_t len);

/* Reads at most len bytes from the calling task's stdin, waiting until at least one byte is
 * there. Returns the count, 0 at end of input, or a negated errno. Interrupted reads are
 * repeated. */
ssize_t vyr_read_stdin(void *buf, size_t len);

/* Copies at most len bytes waiting on the calling task's stdin without taking them: the next
 * read still gets them. Never waits. Returns the count, 0 when nothing is waiting (or the input
 * has ended), -ENOTSUP for an input that cannot be looked at without reading it (a terminal, a
 * file), or another negated errno. For a command that watches the console for a key while the
 * input may already hold the next command's line (a script, a ground station's shell). */
ssize_t vyr_peek_stdin(void *buf, size_t len);

/* The descriptor of the calling thread's stream (VYR_STDIN, VYR_STDOUT or VYR_STDERR),
 * e.g. to poll stdin for a key; it stays owned by the task. -EINVAL for another stream. */
int vyr_stdio_fd(int stream);

/*
 * Replaces the calling thread's streams with duplicates of fds[0..2]; an entry of -1 keeps
 * that stream. The previous descriptors the thread owned are closed; the caller keeps its own
 * fds. Works for tasks and for threads that are not tasks (their copies are closed when the
 * thread ends). All or nothing: on error nothing changes.
 * Returns 0, -EINVAL (null fds), -EBADF (a descriptor is not open) or -EMFILE.
 */
int vyr_set_stdio(const int fds[3]);
