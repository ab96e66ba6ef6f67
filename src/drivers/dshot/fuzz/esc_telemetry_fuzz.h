/*
 * The ESC telemetry fuzzing target: what the ESCs send back, in both forms.
 *
 * Input: the first 64 bytes are the 32 captured edge counts (16-bit, little-endian) of one
 * bidirectional DShot answer, decoded with bdshot_decode; the next byte sets the serial
 * telemetry up (bits 0-3: motors, bit 4: RX and TX swapped); the rest is the serial line in
 * records: a control byte (bits 0-3: that many line bytes follow; bit 4: 31 ms pass first, so
 * the request times out; bit 5: the driver asks the next motor first) and the bytes, each record
 * one update of the telemetry reader. Traps when a decoded answer or an update's result leaves
 * what it may be.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace esc_fuzz
{

constexpr size_t kCaptureBytes = 64;

int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace esc_fuzz
