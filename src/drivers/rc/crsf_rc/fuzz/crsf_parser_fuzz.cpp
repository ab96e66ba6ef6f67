/*
 * The CRSF parser fuzz target and its seeds (crsf_parser_fuzz.h).
 */
#include "crsf_parser_fuzz.h"

#include "../Crc8.hpp"
#include "../CrsfParser.hpp"

#include <lib/rc/rc_test_frames.h>

// Feeds an input to the parser piece by piece and traps at the first broken rule. Each run sets up
// the CRC table and the parser anew, so its result depends on the input alone, and it ends by
// appending good frames to show that the parser recovers. The seeds use the same length-prefixed
// form that the target reads. This counter is not reset between runs, so callers compare it before
// and after.
unsigned crsf_parser_fuzz_packets = 0;

namespace
{

void check(bool condition)
{
	if (!condition) {
		__builtin_trap();
	}
}

bool counters_grew(const CrsfParserStatistics_t &before, const CrsfParserStatistics_t &after)
{
	// Equal values pass, since a single packet does not raise every counter.
	return after.disposed_bytes >= before.disposed_bytes
	       && after.crcs_valid_known_packets >= before.crcs_valid_known_packets
	       && after.crcs_valid_unknown_packets >= before.crcs_valid_unknown_packets
	       && after.crcs_invalid >= before.crcs_invalid
	       && after.invalid_known_packet_sizes >= before.invalid_known_packet_sizes
	       && after.invalid_unknown_packet_sizes >= before.invalid_unknown_packet_sizes;
}

} // namespace

int crsf_parser_fuzz(const uint8_t *data, size_t size)
{
	Crc8Init(0xD5);
	CrsfParser_Init();
	CrsfParserStatistics_t statistics{};
	size_t at = 0;

	while (at < size) {
		// Caps the piece at what is left: a length byte of 200 with four bytes behind it gives n =
		// 4. As at is below size, the subtraction cannot wrap.
		const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
		CrsfParser_LoadBuffer(data + at + 1, static_cast<uint32_t>(n));
		// Counting the length byte moves at forward even for an empty piece, so the loop ends.
		at += 1 + n;
		check(CrsfParser_QueuedBytes() <= 200);

		CrsfPacket_t packet;
		CrsfParserStatistics_t before = statistics;

		while (CrsfParser_TryParseCrsfPacket(&packet, &statistics)) {
			check(counters_grew(before, statistics));
			before = statistics;
			crsf_parser_fuzz_packets++;

			if (packet.message_type == CRSF_MESSAGE_TYPE_RC_CHANNELS) {
				for (float v : packet.channel_data) {
					// A NaN fails both comparisons and traps as well.
					check(v >= 1000.f && v <= 2000.f);
				}

			} else {
				check(packet.message_type == CRSF_MESSAGE_TYPE_LINK_STATISTICS);
			}
		}

		// The last call returned no packet but may still have discarded bytes and counted errors.
		check(counters_grew(before, statistics));
	}

	// Whatever the input left behind, the parser finds its way back: good frames appended one
	// after the other yield channels within four frames (a packet begun by the leftovers spans at
	// most 64 bytes, less than three frames).
	const rc_test::Bytes &frame = rc_test::kCrsfFrame;
	bool found = false;

	for (int i = 0; i < 4 && !found; i++) {
		CrsfParser_LoadBuffer(frame.data(), static_cast<uint32_t>(frame.size()));
		CrsfPacket_t packet;

		while (CrsfParser_TryParseCrsfPacket(&packet, &statistics)) {
			found |= packet.message_type == CRSF_MESSAGE_TYPE_RC_CHANNELS;
		}
	}

	check(found);
	return 0;
}

std::vector<std::vector<uint8_t>> crsf_parser_fuzz_seeds()
{
	using namespace rc_test;
	const Bytes unknown_body = hex("29 EE EA 01 02");
	const Bytes unknown = concat({{0xC8, static_cast<uint8_t>(unknown_body.size() + 1)}, unknown_body,
		{crc8_dvb_s2_buf(unknown_body.data(), unknown_body.size())}});

	auto piece = [](const Bytes &bytes) {
		// The length has to fit in one byte, so a piece may hold at most 255 bytes.
		return concat({{static_cast<uint8_t>(bytes.size())}, bytes});
	};

	return {
		concat({piece(kCrsfFrame), piece(kCrsfLinkStatistics), piece(kCrsfFrame)}),
		concat({piece(hex("00 C8 40 77")), piece(unknown), piece(kCrsfFrame)}),
		piece(concat({Bytes(kCrsfFrame.begin(), kCrsfFrame.begin() + 10), kCrsfFrame, kCrsfLinkStatistics})),
	};
}
