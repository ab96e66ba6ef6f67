/*
 * Tests only: a stand-in for the link's transmit path behind the library's hooks. Like the link, it
 * holds a per-channel lock from mavlink_start_uart_send to mavlink_end_uart_send; it keeps every
 * frame sent, and counts hook calls whose lengths do not add up. A test may give a channel a
 * transmit room: a frame that does not fit is dropped whole and its end returns -ENOSPC, as the
 * link does with a full port.
 */
#pragma once

#include <lib/mavlink/mavlink.h>

#include <stdint.h>
#include <functional>
#include <vector>

namespace mavlink_test_link
{

using Bytes = std::vector<uint8_t>;

// Clears every channel's captured frames, drop counts and rooms, and resets the library's channels.
void reset();

// The free room of a channel's transmit queue, asked at the start of every frame on it (under the
// channel's send lock); an empty function: room without limit.
void set_room(uint8_t chan, std::function<unsigned()> room);

// Frames dropped on a channel because they did not fit its room.
unsigned dropped(uint8_t chan);

// The frames sent on a channel, in order, each as written between start and end.
std::vector<Bytes> frames(uint8_t chan);

// All bytes sent on a channel, frames one after the other.
Bytes bytes(uint8_t chan);

// Frames whose announced length (start and end) differed from the bytes sent between them.
unsigned length_mismatches();

} // namespace mavlink_test_link
