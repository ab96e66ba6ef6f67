/*
 * The XRCE-DDS client fuzzing target: the input is what the agent sends on the serial line, read
 * by a client that goes through a whole session as the bridge does: ping, session creation,
 * streams, entity creation with the agent's status answers, read requests, time sync, then
 * taking messages until the line is empty. Samples for its data readers are decoded as one of the
 * bridged record types (chosen by the reader's id) and written back; requests for its replier are
 * answered. The clock moves only while the client waits on the line.
 *
 * The first input byte chooses how the rest reaches the line: even, as it is (framing and all);
 * odd, as messages (a length byte, then that many bytes) that the target frames itself, so the
 * fuzzer reaches the session's handling without having to find the frames' checksums.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace xrce_fuzz
{

// The entities the client creates: object ids as they go on the wire.
constexpr uint16_t kReaderIds[] = {0x0016, 0x0026, 0x0036}; // data readers 1, 2, 3
constexpr uint16_t kReplierId = 0x0048;                      // replier 4
// The request ids of the client's creations, in order (participant, topic, publisher, writer,
// subscriber, three readers, replier); the next ones ask for data.
constexpr uint16_t kFirstRequestId = 0x000A;
constexpr unsigned kCreations = 9;

int run(const uint8_t *data, size_t size);

/* The input of messages mode for these messages. */
std::vector<uint8_t> as_messages(const std::vector<std::vector<uint8_t>> &messages);

std::vector<std::vector<uint8_t>> seeds();

} // namespace xrce_fuzz
