/*
 * The serial CAN adapter's fuzzing target: the input is what a CAN tool on the host types at one
 * adapter (its ASCII command lines); a second adapter on the same bus, opened at the bit rate the
 * first input byte chooses (0-8, as in "Sn"), listens. Traps when the first adapter's answers do
 * not match its command lines one for one, when it accepts a frame that is not well formed, or
 * when the listener receives a frame the first adapter did not accept, or out of order.
 *
 * Input: byte 0 the listener's rate; byte 1 the size of the pieces (1-32) in which the rest
 * reaches the first adapter, 2 ms of bus time passing after each; the rest the typed text.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace slcan_fuzz
{

int run(const uint8_t *data, size_t size);

std::vector<std::vector<uint8_t>> seeds();

} // namespace slcan_fuzz
