/*
 * Host side of the console buffer: standard output of the console goes through a pipe, and a
 * reader thread writes what comes out of it to the console buffer's device. (The board simply
 * opens the device as descriptor 1; host threads share descriptors, so each task's standard
 * output is its own host descriptor instead.)
 */
#pragma once

namespace console_buffer_host
{

/*
 * Makes the calling thread's standard output the write end of a new pipe. A reader thread
 * writes everything from the pipe to device_path, with the thread's former standard output as
 * its standard error, so the device passes the text on to the real console. The reader ends
 * when the last holder of the write end has closed it. 0 or a negated errno (nothing changed).
 */
int redirect_stdout(const char *device_path);

/* Whether the host descriptor is a write end of a pipe made by redirect_stdout. */
bool feeds_buffer(int host_fd);

} // namespace console_buffer_host
