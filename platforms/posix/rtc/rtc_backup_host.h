/*
 * Host side of the RTC backup register model: the register file.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyr_rtc_host
{

/* Opens the file at host_path, creating it with size zero bytes when missing or empty; reads
 * its content into out. Returns a descriptor, -EINVAL for a file of another size, or the host's
 * negated errno. */
int open_file(const char *host_path, uint8_t *out, size_t size);
/* Writes len bytes at offset. 0 or the host's negated errno. */
int write_at(int fd, const void *data, size_t len, size_t offset);
void close_file(int fd);

} // namespace vyr_rtc_host
