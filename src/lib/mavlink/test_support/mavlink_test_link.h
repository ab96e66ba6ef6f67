/*
 * Tests only: a stand-in for the link's transmit path behind the library's hooks. Like the link, it
 * holds a per-channel lock from mavlink_start_uart_send to mavlink_end_uart_send; it keeps every
 * frame sent, and counts hook calls whose lengths do not add up.
 */
#pragma once

#include <lib/mavlink/mavlink.h>

#include <stdint.h>
#include <vector>

namespace mavlink_test_link
{

using Bytes = std::vector<uint8_t>;

// Clears every channel's captured frames and resets the library's channels.
void reset();

// The frames sent on a channel, in order, each as written between start and end.
std::vector<Bytes> frames(uint8_t chan);

// All bytes sent on a channel, frames one after the other.
Bytes bytes(uint8_t chan);

// Frames whose announced length (start and end) differed from the bytes sent between them.
unsigned length_mismatches();

} // namespace mavlink_test_link
