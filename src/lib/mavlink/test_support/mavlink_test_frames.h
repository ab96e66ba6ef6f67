/*
 * Tests only: frames built byte by byte with any header, payload, flags and checksum (so a test can
 * also make wrong ones), and a parse of a whole byte stream.
 */
#pragma once

#include <lib/mavlink/mavlink.h>
#include <lib/mavlink/mavlink_parser.h>

#include <stdint.h>
#include <vector>

namespace mavlink_test_frames
{

using Bytes = std::vector<uint8_t>;

struct FrameSpec {
	bool v2{true};
	uint32_t msgid{0};
	Bytes payload;            // sent as is: the length byte is its size
	uint8_t seq{0};
	uint8_t sysid{1};
	uint8_t compid{1};
	uint8_t incompat_flags{0};
	uint8_t compat_flags{0};
	int crc_extra{-1};        // -1: the table's value for msgid
	Bytes signature;          // appended after the checksum when not empty
};

// The frame's bytes, with a correct checksum for spec.crc_extra.
inline Bytes make_frame(const FrameSpec &spec)
{
	Bytes f;

	if (spec.v2) {
		f = {MAVLINK_STX_V2, static_cast<uint8_t>(spec.payload.size()), spec.incompat_flags, spec.compat_flags, spec.seq,
		     spec.sysid, spec.compid, static_cast<uint8_t>(spec.msgid), static_cast<uint8_t>(spec.msgid >> 8),
		     static_cast<uint8_t>(spec.msgid >> 16)
		    };

	} else {
		f = {MAVLINK_STX_V1, static_cast<uint8_t>(spec.payload.size()), spec.seq, spec.sysid, spec.compid,
		     static_cast<uint8_t>(spec.msgid)
		    };
	}

	f.insert(f.end(), spec.payload.begin(), spec.payload.end());
	int crc_extra = spec.crc_extra;

	if (crc_extra < 0) {
		const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(spec.msgid);
		crc_extra = entry ? entry->crc_extra : 0;
	}

	uint16_t crc = mavlink_crc_calculate(f.data() + 1, f.size() - 1);
	crc = mavlink_crc_accumulate(static_cast<uint8_t>(crc_extra), crc);
	f.push_back(static_cast<uint8_t>(crc));
	f.push_back(static_cast<uint8_t>(crc >> 8));
	f.insert(f.end(), spec.signature.begin(), spec.signature.end());
	return f;
}

// Feeds the bytes one at a time and collects every message, including those found in bytes the
// parser looks at again after a dropped frame.
inline std::vector<mavlink_message_t> parse_stream(mavlink::FrameParser &parser, const Bytes &bytes)
{
	std::vector<mavlink_message_t> messages;
	mavlink_message_t msg{};

	for (uint8_t c : bytes) {
		if (parser.parse_char(c, &msg)) {
			messages.push_back(msg);

			while (parser.parse_pending(&msg)) {
				messages.push_back(msg);
			}
		}
	}

	return messages;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes all;

	for (const Bytes &p : parts) {
		all.insert(all.end(), p.begin(), p.end());
	}

	return all;
}

} // namespace mavlink_test_frames
