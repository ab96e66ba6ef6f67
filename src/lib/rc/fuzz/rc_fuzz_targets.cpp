/*
 * Fuzz targets of the RC decoders (rc_fuzz.h).
 */
#include "rc_fuzz.h"

#include <lib/rc/crsf.h>
#include <lib/rc/dsm.h>
#include <lib/rc/ghst.h>
#include <lib/rc/sbus.h>
#include <lib/rc/st24.h>
#include <lib/rc/sumd.h>

#include <vector>

// Runs a fresh decoder over one input per call and traps on a broken result, so a normal return
// means the checks held. The stream targets share pieces(), which turns the input into calls with
// a running clock; the byte targets loop over the input themselves. This counter is the one piece
// of state that outlives a run, and comparing it before and after shows whether an input was
// decoded.
unsigned rc_fuzz_decodes = 0;

namespace
{

// Indexed by the top two header bits. For DSM, 4 ms stays under the 5 ms frame gap, 22 ms exceeds
// it, and 1.5 s is long enough to forget the format.
constexpr uint64_t kSteps[4] = {1000, 4000, 22000, 1500000};

void check(bool holds)
{
	if (!holds) {
		__builtin_trap();
	}
}

bool within(uint16_t v, uint16_t lo, uint16_t hi)
{
	return v >= lo && v <= hi;
}

// Splits the input into timed pieces and hands each to feed(now, bytes, len, max_channels).
template<typename Feed>
void pieces(const uint8_t *data, size_t size, Feed feed)
{
	if (size == 0) {
		return;
	}

	const uint16_t max_channels = data[0] % 19;
	uint64_t now = 1000000;
	size_t i = 1;

	while (i < size) {
		const uint8_t h = data[i++];
		size_t len = h & 0x3F;
		// A piece that claims more than is left is cut short: with 5 bytes remaining, header 0x90
		// hands over 5, not 16. A header as the last input byte gives a call with length 0.
		len = len < size - i ? len : size - i;
		now += kSteps[h >> 6];
		feed(now, data + i, static_cast<unsigned>(len), max_channels);
		i += len;
	}
}

} // namespace

int rc_fuzz_sbus(const uint8_t *data, size_t size)
{
	SbusDecoder d;
	pieces(data, size, [&](uint64_t now, const uint8_t *bytes, unsigned len, uint16_t max) {
		// Sized to exactly max, so a write past the caller's limit leaves the allocation, where a
		// sanitizer can see it.
		std::vector<uint16_t> values(max);
		uint16_t count = 0;
		bool failsafe = false, drop = false;
		unsigned drops = 0;

		if (d.parse(now, bytes, len, values.data(), &count, &failsafe, &drop, &drops, max)) {
			rc_fuzz_decodes++;
			check(count <= max && count <= 18);

			for (unsigned ch = 0; ch < count; ch++) {
				// Channels 16 and 17 are on/off switches with just two possible values.
				check(ch < 16 ? within(values[ch], 874, 2153) : (values[ch] == 998 || values[ch] == 1998));
			}

			check(!failsafe || drop);
		}

		check(drops == d.dropped_frames());
	});
	return 0;
}

int rc_fuzz_dsm(const uint8_t *data, size_t size)
{
	DsmDecoder d;
	pieces(data, size, [&](uint64_t now, const uint8_t *bytes, unsigned len, uint16_t max) {
		std::vector<uint16_t> values(max);
		uint16_t count = 0;
		bool eleven = false;
		unsigned drops = 0;
		int8_t rssi = -1;

		if (d.parse(now, bytes, len, values.data(), &count, &eleven, &drops, &rssi, max)) {
			rc_fuzz_decodes++;
			check(count <= max && count <= DSM_MAX_CHANNEL_COUNT && count == (d.channel_count() < max ? d.channel_count() : max));
			check(d.channel_shift() == (eleven ? 11u : 10u));

			for (unsigned ch = 0; ch < count; ch++) {
				// A value field of 0 gives 903 in both formats, and a full field gives 2096.
				check(within(values[ch], 903, 2096));
			}

			check((rssi >= 0 && rssi <= 100) || rssi == 127);
		}

		// Outside the if, because the drop counter is reported even when no frame was decoded.
		check(drops == d.frame_drops());
	});
	return 0;
}

int rc_fuzz_crsf(const uint8_t *data, size_t size)
{
	CrsfDecoder d;
	pieces(data, size, [&](uint64_t now, const uint8_t *bytes, unsigned len, uint16_t max) {
		std::vector<uint16_t> values(max);
		uint16_t count = 0;

		if (d.parse(now, bytes, len, values.data(), &count, max)) {
			rc_fuzz_decodes++;
			check(count <= max && count <= 16);

			for (unsigned ch = 0; ch < count; ch++) {
				check(within(values[ch], 880, 2159));
			}
		}
	});
	return 0;
}

int rc_fuzz_ghst(const uint8_t *data, size_t size)
{
	GhstDecoder d;
	pieces(data, size, [&](uint64_t now, const uint8_t *bytes, unsigned len, uint16_t max) {
		std::vector<uint16_t> values(max);
		uint16_t count = 0;
		ghstLinkStatistics_t link{};

		const bool ok = d.parse(now, bytes, len, values.data(), &link, &count, max);

		// The remembered channels come out either way.
		for (unsigned ch = 0; ch < values.size() && ch < 16; ch++) {
			// 65535 stands for a channel not received yet. The loop stops at 16 because max can be
			// 18 and the decoder fills at most 16; the zeros left behind would fail the range.
			check(values[ch] == 65535 || within(values[ch], 880, 2159));
		}

		if (ok) {
			rc_fuzz_decodes++;
			check(count <= max && count <= 16);
			check(link.rssi_pct >= -1 && link.rssi_pct <= 100);
		}
	});
	return 0;
}

int rc_fuzz_st24(const uint8_t *data, size_t size)
{
	if (size == 0) {
		return 0;
	}

	St24Decoder d;
	const uint16_t max = data[0] % 19;
	std::vector<uint16_t> channels(max);

	for (size_t i = 1; i < size; i++) {
		uint8_t rssi = 0, lost = 0;
		uint16_t count = 0;
		const int ret = d.decode(data[i], &rssi, &lost, &count, channels.data(), max);
		check(ret >= 0 && ret <= 5);

		if (ret == ST24_RESULT_CHANNELS) {
			rc_fuzz_decodes++;
			check(count <= max && count <= 24 && rssi <= 100);

			for (unsigned ch = 0; ch < count; ch++) {
				check(within(channels[ch], 832, 2197));
			}
		}
	}

	return 0;
}

int rc_fuzz_sumd(const uint8_t *data, size_t size)
{
	if (size == 0) {
		return 0;
	}

	SumdDecoder d;
	const uint16_t max = data[0] % 19;
	std::vector<uint16_t> channels(max);
	uint8_t rx_count = 0;

	for (size_t i = 1; i < size; i++) {
		uint8_t rssi = 0;
		uint16_t count = 0;
		bool failsafe = false;
		const uint8_t before = rx_count;
		const int ret = d.decode(data[i], &rssi, &rx_count, &count, channels.data(), max, &failsafe);
		check(ret == SUMD_RESULT_CHANNELS || ret == SUMD_RESULT_CONSUMED || ret == SUMD_RESULT_UNSYNCED
		      || ret == SUMD_RESULT_CRC_MISMATCH);
		// rx_count is kept across bytes and must change exactly when channels come out. Testing
		// for inequality also holds when the counter wraps from 255 to 0.
		check((ret == SUMD_RESULT_CHANNELS) == (rx_count != before));

		if (ret == SUMD_RESULT_CHANNELS) {
			rc_fuzz_decodes++;
			check(count <= max && count <= SUMD_MAX_CHANNELS && rssi == 100);

			for (unsigned ch = 0; ch < count; ch++) {
				check(channels[ch] <= 8191 || channels[ch] == 65535);
			}
		}
	}

	return 0;
}
