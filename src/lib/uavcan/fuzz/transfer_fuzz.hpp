/*
 * The DroneCAN fuzzing target: arbitrary bytes become a sequence of CAN frames, clock steps and
 * raw payloads, fed to a node (id 10) and its reassembly, and to the decoder of every data type.
 * Runs under libFuzzer (`make fuzz`) and, over fixed inputs, as a unit test. Any memory error,
 * undefined behaviour or broken invariant aborts.
 *
 * Input: records, each starting with an operation byte op:
 *   op & 3 = 0 or 1: a frame: 4 bytes of id (little-endian, 29 bits), a length byte (mod 9), the
 *                    data; op bit 4 makes it a standard frame, bit 5 a remote frame;
 *   op & 3 = 2:      one byte n: the clock moves n x 10 ms;
 *   op & 3 = 3:      a length byte and that many bytes, decoded as every data type.
 */
#pragma once

#include <lib/uavcan/driver.hpp>

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace dronecan_fuzz
{

void runOne(const uint8_t *data, size_t size);

/* Appends the records of an extended frame and of a raw payload (at most 255 bytes are kept). */
void appendFrame(std::vector<uint8_t> &input, const uavcan::CanFrame &frame);
void appendPayload(std::vector<uint8_t> &input, const uint8_t *payload, size_t length);

} // namespace dronecan_fuzz
