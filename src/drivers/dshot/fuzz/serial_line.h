/*
 * The serial line under the ESC telemetry fuzzing target: a stand-in for device::SerialImpl whose
 * port opens at once and whose received bytes are what the target puts on the line.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace esc_fuzz
{

/* The bytes that wait on the line now (replacing what was not read). */
void line_put(const uint8_t *data, size_t size);

} // namespace esc_fuzz
