/*
 * Turns payloads and message records into MAVLink 1 or 2 frames and passes them to the link's
 * transmit hooks. New messages are framed in place in the caller's buffer and numbered from the
 * channel's status; records are serialised or forwarded with the number and checksum they already
 * carry. Both paths share the header writers, and a lookup in the sorted message table finds where
 * a payload keeps its targets.
 */
#include "mavlink_framing.h"

#include "mavlink_channel.h"
#include "mavlink_crc.h"

#include <errno.h>
#include <string.h>

// The identity mavlink_send_frame() stamps on each frame; mavlink_finalize_message() takes its
// identity from the caller instead.
mavlink_system_t mavlink_system = {1, 1};

const mavlink_msg_entry_t *mavlink_get_msg_entry(uint32_t msgid)
{
	size_t count = 0;
	const mavlink_msg_entry_t *table = mavlink_msg_table(&count);
	size_t low = 0;
	size_t high = count;

	// The candidates are the rows from low up to but not including high, so an empty table falls
	// straight through to null. The search relies on the table being sorted by id.
	while (low < high) {
		const size_t mid = low + (high - low) / 2;

		if (table[mid].msgid < msgid) {
			low = mid + 1;

		} else if (table[mid].msgid > msgid) {
			high = mid;

		} else {
			return &table[mid];
		}
	}

	return nullptr;
}

uint8_t mavlink_trimmed_len(const uint8_t *payload, uint8_t len)
{
	// Payload 5, 0, 7, 0, 0 with len 5 gives 3: the inner zero stays. All zeros give 1, and a len
	// of 0 comes back as 0 without a read.
	while (len > 1 && payload[len - 1] == 0) {
		len--;
	}

	return len;
}

// Writes the MAVLink 2 header for (len, flags, seq, ids, msgid) at h[0..9].
static void put_header_v2(uint8_t *h, uint8_t len, uint8_t incompat_flags, uint8_t compat_flags, uint8_t seq,
			  uint8_t sysid, uint8_t compid, uint32_t msgid)
{
	h[0] = MAVLINK_STX_V2;
	h[1] = len;
	h[2] = incompat_flags;
	h[3] = compat_flags;
	h[4] = seq;
	h[5] = sysid;
	h[6] = compid;
	// The id goes out as 24 bits, low byte first: 0x012345 becomes 45 23 01.
	h[7] = static_cast<uint8_t>(msgid);
	h[8] = static_cast<uint8_t>(msgid >> 8);
	h[9] = static_cast<uint8_t>(msgid >> 16);
}

static void put_header_v1(uint8_t *h, uint8_t len, uint8_t seq, uint8_t sysid, uint8_t compid, uint32_t msgid)
{
	h[0] = MAVLINK_STX_V1;
	h[1] = len;
	h[2] = seq;
	h[3] = sysid;
	h[4] = compid;
	// Only the low 8 bits fit, so mavlink_send_frame() refuses larger ids before it gets here.
	h[5] = static_cast<uint8_t>(msgid);
}

// The checksum of a frame that starts at `frame` (its start byte), with header_len header bytes
// followed by len payload bytes.
static uint16_t frame_crc(const uint8_t *frame, unsigned header_len, uint8_t len, uint8_t crc_extra)
{
	uint16_t crc = mavlink_crc_accumulate_buffer(frame + 1, header_len - 1 + len, MAVLINK_CRC_INIT);
	return mavlink_crc_accumulate(crc_extra, crc);
}

int mavlink_send_frame(mavlink_channel_t chan, uint32_t msgid, uint8_t *frame, uint8_t min_len, uint8_t max_len,
		       uint8_t crc_extra)
{
	mavlink_status_t *status = mavlink_get_channel_status(chan);

	if (status == nullptr) {
		return -EINVAL;
	}

	// The receive thread updates the input bits of the same byte at any time.
	const bool v1 = (__atomic_load_n(&status->flags, __ATOMIC_RELAXED) & MAVLINK_STATUS_FLAG_OUT_MAVLINK1) != 0;

	if (v1 && msgid > 0xFF) {
		// Another thread may send on this channel at the same time; the counter is not under the
		// link's lock because nothing goes to the link.
		__atomic_fetch_add(&status->packet_tx_drop_count, 1, __ATOMIC_RELAXED);
		return -ENOTSUP;
	}

	const uint8_t *payload = frame + MAVLINK_FRAME_PAYLOAD_OFS;
	const unsigned header_len = v1 ? MAVLINK_HEADER_LEN_V1 : MAVLINK_HEADER_LEN_V2;
	// MAVLink 1 sends its fixed length with trailing zeros included; only MAVLink 2 is trimmed.
	const uint8_t len = v1 ? min_len : mavlink_trimmed_len(payload, max_len);
	// The header must end right where the payload begins, so the shorter MAVLink 1 header starts
	// further into the buffer.
	uint8_t *start = frame + MAVLINK_FRAME_PAYLOAD_OFS - header_len;
	const int frame_len = static_cast<int>(header_len + len + MAVLINK_CHECKSUM_LEN);

	// Every early return lies above this call; from here on the end hook must run, or the link's
	// send lock stays held.
	mavlink_start_uart_send(chan, frame_len);

	// Inside the link's send lock: two senders on one channel never share or skip a number.
	const uint8_t seq = status->current_tx_seq;
	// Wraps from 255 to 0. The number stays used even if the link then drops the frame.
	status->current_tx_seq = static_cast<uint8_t>(seq + 1);

	if (v1) {
		put_header_v1(start, len, seq, mavlink_system.sysid, mavlink_system.compid, msgid);

	} else {
		put_header_v2(start, len, 0, 0, seq, mavlink_system.sysid, mavlink_system.compid, msgid);
	}

	const uint16_t crc = frame_crc(start, header_len, len, crc_extra);
	// Low byte first, directly after the bytes sent. In a shortened payload this overwrites the
	// cut bytes, so the buffer must be packed again before another send.
	start[header_len + len] = static_cast<uint8_t>(crc);
	start[header_len + len + 1] = static_cast<uint8_t>(crc >> 8);

	mavlink_send_uart_bytes(chan, start, frame_len);
	return mavlink_end_uart_send(chan, frame_len);
}

uint16_t mavlink_finalize_message(mavlink_message_t *msg, uint8_t system_id, uint8_t component_id, uint8_t seq,
				  uint8_t max_len, uint8_t crc_extra)
{
	msg->magic = MAVLINK_STX_V2;
	msg->len = mavlink_trimmed_len(msg->payload, max_len);
	msg->incompat_flags = 0;
	msg->compat_flags = 0;
	msg->seq = seq;
	msg->sysid = system_id;
	msg->compid = component_id;

	uint8_t header[MAVLINK_HEADER_LEN_V2];
	put_header_v2(header, msg->len, 0, 0, seq, system_id, component_id, msg->msgid);
	// Header and payload are not adjacent in a record, so the checksum runs over one and continues
	// over the other.
	uint16_t crc = mavlink_crc_accumulate_buffer(header + 1, MAVLINK_CORE_HEADER_LEN_V2, MAVLINK_CRC_INIT);
	crc = mavlink_crc_accumulate_buffer(msg->payload, msg->len, crc);
	msg->checksum = mavlink_crc_accumulate(crc_extra, crc);
	return static_cast<uint16_t>(MAVLINK_NUM_NON_PAYLOAD_BYTES + msg->len);
}

uint16_t mavlink_msg_to_send_buffer(uint8_t *buf, const mavlink_message_t *msg)
{
	unsigned n;

	// Any magic other than MAVLINK_STX_V1 is written as MAVLink 2.
	if (msg->magic == MAVLINK_STX_V1) {
		put_header_v1(buf, msg->len, msg->seq, msg->sysid, msg->compid, msg->msgid);
		n = MAVLINK_HEADER_LEN_V1;

	} else {
		put_header_v2(buf, msg->len, msg->incompat_flags, msg->compat_flags, msg->seq, msg->sysid, msg->compid,
			      msg->msgid);
		n = MAVLINK_HEADER_LEN_V2;
	}

	memcpy(buf + n, msg->payload, msg->len);
	n += msg->len;
	// Copied, not recomputed: whoever changes a field of the record must renew its checksum first.
	buf[n++] = static_cast<uint8_t>(msg->checksum);
	buf[n++] = static_cast<uint8_t>(msg->checksum >> 8);

	if (msg->magic != MAVLINK_STX_V1 && (msg->incompat_flags & MAVLINK_IFLAG_SIGNED)) {
		memcpy(buf + n, msg->signature, MAVLINK_SIGNATURE_BLOCK_LEN);
		n += MAVLINK_SIGNATURE_BLOCK_LEN;
	}

	return static_cast<uint16_t>(n);
}

int mavlink_resend_uart(mavlink_channel_t chan, const mavlink_message_t *msg)
{
	if (mavlink_get_channel_status(chan) == nullptr) {
		return -EINVAL;
	}

	uint8_t buf[MAVLINK_MAX_PACKET_LEN];
	const int length = mavlink_msg_to_send_buffer(buf, msg);
	// The frame keeps its sender's sequence number and protocol version; the channel's own counter
	// and output flag play no part.
	mavlink_start_uart_send(chan, length);
	mavlink_send_uart_bytes(chan, buf, length);
	return mavlink_end_uart_send(chan, length);
}

void mavlink_msg_get_targets(const mavlink_message_t *msg, uint8_t *target_system, uint8_t *target_component)
{
	*target_system = 0;
	*target_component = 0;
	const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msg->msgid);

	if (entry == nullptr) {
		return;
	}

	// A trimmed payload holds zeros past its length; read them as zeros whatever the buffer holds.
	if (entry->target_system_ofs != MAVLINK_MSG_ENTRY_NO_TARGET && entry->target_system_ofs < msg->len) {
		*target_system = msg->payload[entry->target_system_ofs];
	}

	// With len 4 and an offset of 5 the byte was trimmed, so the target stays 0, as set above.
	if (entry->target_component_ofs != MAVLINK_MSG_ENTRY_NO_TARGET && entry->target_component_ofs < msg->len) {
		*target_component = msg->payload[entry->target_component_ofs];
	}
}
