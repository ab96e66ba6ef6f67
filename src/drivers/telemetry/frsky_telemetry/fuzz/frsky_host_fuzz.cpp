/*
 * The FrSky host-frame parser fuzz target and its seeds (frsky_host_fuzz.h).
 */
#include "frsky_host_fuzz.h"

#include "../frsky_protocol.h"

#include <string.h>

unsigned frsky_host_fuzz_frames = 0;

namespace
{

void frsky_check(bool condition)
{
	if (!condition) {
		__builtin_trap();
	}
}

bool same(const frsky::adc_linkquality &a, const frsky::adc_linkquality &b)
{
	return a.ad1 == b.ad1 && a.ad2 == b.ad2 && a.linkq == b.linkq;
}

const uint8_t kGoodFrame[] = {0x7E, 0xFE, 0x11, 0x22, 0x33, 0x00, 0x00, 0x00, 0x00, 0x7E};

} // namespace

int frsky_host_fuzz(const uint8_t *data, size_t size)
{
	frsky::HostParser parser;
	frsky::adc_linkquality link{1, 2, 3};
	size_t at = 0;

	while (at < size) {
		const size_t n = data[at] < size - at - 1 ? data[at] : size - at - 1;
		const frsky::adc_linkquality before = link;
		const bool closed = parser.parse(data + at + 1, n, &link);
		at += 1 + n;

		if (closed) {
			frsky_host_fuzz_frames++;

		} else {
			frsky_check(same(before, link));
		}
	}

	// Whatever state the input left, two good frames in a row give their values: the first
	// may be taken as the end of a frame begun before, the second then starts clean.
	frsky::adc_linkquality out{};
	parser.parse(kGoodFrame, sizeof(kGoodFrame), &out);
	out = {};
	frsky_check(parser.parse(kGoodFrame, sizeof(kGoodFrame), &out));
	frsky_check(out.ad1 == 0x11 && out.ad2 == 0x22 && out.linkq == 0x33);
	return 0;
}

std::vector<std::vector<uint8_t>> frsky_host_fuzz_seeds()
{
	std::vector<uint8_t> good(1, sizeof(kGoodFrame));
	good.insert(good.end(), kGoodFrame, kGoodFrame + sizeof(kGoodFrame));
	const std::vector<uint8_t> other = {6, 0x7E, 0xFD, 0x05, 0x01, 0x02, 0x7E};
	std::vector<uint8_t> split = {4, 0x55, 0x7E, 0xFE, 0x40, 3, 0x41, 0x42, 0x7E};
	std::vector<uint8_t> all = good;
	all.insert(all.end(), other.begin(), other.end());
	all.insert(all.end(), split.begin(), split.end());
	return {good, other, split, all};
}
