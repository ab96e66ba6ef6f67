/*
 * Host side of the flash model: a file mapped twice (read-only for the firmware's reads,
 * writable for the model's programming).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyr_flash_host
{

struct Mapping {
	uint8_t *rw{nullptr};
	const uint8_t *ro{nullptr};
	size_t size{0};
};

/*
 * Maps the file at host_path, creating it with size bytes of erase_value when missing or empty.
 * 0, -EINVAL when the file has another size, or the host's negated errno.
 */
int map(const char *host_path, size_t size, uint8_t erase_value, Mapping *out);
void unmap(Mapping *mapping);

} // namespace vyr_flash_host
