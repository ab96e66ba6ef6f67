/*
 * Host side of the battery-backed RAM model: the shared mapping of the image file and the
 * wall clock.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

namespace vyr_bbsram_host
{

/* Opens (creating) the image at host_path and maps size bytes of it, shared with the file.
 * A shorter file is padded with zeros first; a longer one is refused with -EINVAL.
 * *old_size receives the file's size before padding. 0 or the host's negated errno. */
int map_image(const char *host_path, size_t size, uint8_t **mem, size_t *old_size);
void unmap_image(uint8_t *mem, size_t size);

/* The wall-clock time (async-signal-safe). */
void wall_clock(struct timespec *ts);

} // namespace vyr_bbsram_host
