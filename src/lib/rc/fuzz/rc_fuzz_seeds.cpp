/*
 * Starting inputs of the RC decoder fuzz targets (rc_fuzz.h): the reference frames, in the
 * targets' input format.
 */
#include "rc_fuzz.h"

#include <lib/rc/rc_test_frames.h>

#include <string.h>

namespace
{

using rc_test::Bytes;

// Wraps the reference frames in the input layout the targets parse. The leading byte is the
// channel maximum, and 18 is the largest value the targets' modulo 19 can yield. Stream decoders
// get pieces with a header byte for time and size, while byte decoders get their packets back to
// back.
constexpr uint8_t kMaxChannels = 18;

// One timed piece: step 0..3 (1 ms, 4 ms, 22 ms, 1.5 s), at most 63 bytes.
void piece(Bytes &input, unsigned step, const Bytes &bytes)
{
	// The size shares this byte with the step, so more than 63 bytes would spill into the step
	// bits. Step 2 with 16 bytes gives 0x90.
	input.push_back(static_cast<uint8_t>(step << 6 | bytes.size()));
	input.insert(input.end(), bytes.begin(), bytes.end());
}

Bytes stream(std::initializer_list<Bytes> frames, unsigned step, int repeat = 1)
{
	Bytes input{kMaxChannels};

	for (int i = 0; i < repeat; i++) {
		for (const Bytes &f : frames) {
			piece(input, step, f);
		}
	}

	return input;
}

Bytes bytewise(std::initializer_list<Bytes> packets)
{
	Bytes input{kMaxChannels};

	for (const Bytes &p : packets) {
		input.insert(input.end(), p.begin(), p.end());
	}

	return input;
}

} // namespace

std::vector<std::vector<uint8_t>> rc_fuzz_seeds(const char *target)
{
	using namespace rc_test;

	if (strcmp(target, "sbus") == 0) {
		return {stream({kSbusFrame, sbus_frame(kRaw, 0x0C, 0x14), sbus_frame(kRaw, 0x00, 0x08)}, 1)};
	}

	if (strcmp(target, "dsm") == 0) {
		// The DSM format guess takes 15 frames, so 16 repeats at 22 ms reach decoded output.
		return {stream({kDsm2048Frame}, 2, 16), stream({kDsm1024Frame}, 2, 16)};
	}

	if (strcmp(target, "st24") == 0) {
		return {bytewise({kSt24Packet, kSt24Packet})};
	}

	if (strcmp(target, "sumd") == 0) {
		return {bytewise({kSumdPacket, concat({hex("A8 00 08"), Bytes(kSumdPacket.begin() + 3, kSumdPacket.end() - 2), hex("00 00 00 CA")})})};
	}

	if (strcmp(target, "crsf") == 0) {
		return {stream({kCrsfFrame, kCrsfLinkStatistics, kCrsfFrame}, 1)};
	}

	if (strcmp(target, "ghst") == 0) {
		return {stream({kGhstFrame5to8, kGhstFrameRssi, kGhstFrame5to8}, 1)};
	}

	return {};
}
