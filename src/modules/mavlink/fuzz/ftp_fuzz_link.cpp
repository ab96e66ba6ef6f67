/*
 * Keeps the transmit side of a MAVLink channel in memory and builds seed requests. The start,
 * write and end calls share g_tx, so frames must be sent one at a time and in that order.
 */
#include "ftp_fuzz_link.h"

#include <errno.h>

namespace ftp_fuzz_link
{

Transmit g_tx;

namespace
{
constexpr unsigned kFrameBytes = MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;
} // namespace

unsigned Link::service_free_tx_buf()
{
	return g_tx.room_frames * kFrameBytes;
}

void append_request(std::vector<uint8_t> &bytes, uint16_t &seq, std::initializer_list<uint8_t> lead, uint8_t opcode,
		    const std::string &data, uint32_t offset, uint8_t size)
{
	bytes.insert(bytes.end(), lead);
	// A nonzero size lets a read request ask for 239 bytes while carrying no data.
	const uint8_t length = size != 0 ? size : static_cast<uint8_t>(data.size());
	// Low byte first: offset 100000 (0x186A0) becomes A0 86 01 00.
	const uint8_t header[12] = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0, opcode, length, 0, 0, 0,
				    static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
				    static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24)
				   };
	bytes.insert(bytes.end(), header, header + sizeof(header));
	bytes.insert(bytes.end(), data.begin(), data.end());
	seq++;
}

} // namespace ftp_fuzz_link

using ftp_fuzz_link::g_tx;

void mavlink_start_uart_send(mavlink_channel_t chan, int length)
{
	g_tx.announced = length;
	g_tx.written = 0;
}

void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *buf, int length)
{
	g_tx.written += length;
	g_tx.bytes.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(length));
}

int mavlink_end_uart_send(mavlink_channel_t chan, int length)
{
	// A frame may be written in pieces; their sum must match the length given at both start and
	// end.
	if (length != g_tx.announced || length != g_tx.written) {
		__builtin_trap();
	}

	if (g_tx.room_frames == 0) {
		return -ENOSPC;
	}

	// Room counts frames, so a short one costs as much as a full one.
	g_tx.room_frames--;
	g_tx.frames++;
	return 0;
}
