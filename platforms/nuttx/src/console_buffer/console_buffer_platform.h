/*
 * The platform's side of the console buffer: how the console's standard output reaches the
 * buffer's device. The board opens the device as the console's standard output
 * (console_buffer_board.cpp). On the host (platforms/posix/console_buffer) threads share
 * descriptors, so the console's standard output goes through a pipe, and a reader thread writes
 * what comes out of it to the device.
 */
#pragma once

namespace console_buffer_platform
{

/*
 * Makes what the calling task writes to its standard output reach device_path, which passes the
 * text on to the writer's standard error, the real console. On the board the device becomes the
 * task's standard output and its standard error stays the console; on the host the standard
 * output becomes the write end of a pipe, drained by a reader thread whose standard error is the
 * task's former standard output (the reader ends when the last holder of the write end has
 * closed it). 0 or a negated errno (nothing changed).
 */
int redirect_stdout(const char *device_path);

/* Whether the descriptor feeds the buffer (made by redirect_stdout). */
bool feeds_buffer(int fd);

} // namespace console_buffer_platform
