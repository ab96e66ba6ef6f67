// CRSF and GHST decoders (sync, skipping, checksums, lengths) and their telemetry frame builders.

#include "crsf.h"
#include "ghst.h"
#include "rc_test_frames.h"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using namespace rc_test;

// Pushes bytes through CrsfDecoder and GhstDecoder and compares result, channels, sync and link
// data with reference frames and values. Each feed helper wraps one parse call and copies its
// outputs, while the decoder object stays with the test, so repeated feeds show what state
// survives between reads. Frames made by crsf_rc_frame and ghst_frame can be relied on as input
// because both builders are checked against a reference frame. The telemetry tests compare whole
// frames, checksum included.
struct Decoded {
	bool ok{false};
	std::vector<uint16_t> values;
};

// max may go up to 18, the size of values; the default lies above the 16 channels and so does not
// limit the result. After a failed parse the vector is empty, because count means something only
// when parse returns true.
Decoded crsf_feed(CrsfDecoder &d, const Bytes &bytes, uint16_t max = 18)
{
	Decoded r;
	uint16_t values[18] {};
	uint16_t count = 0;
	r.ok = d.parse(0, bytes.data(), static_cast<unsigned>(bytes.size()), values, &count, max);
	r.values.assign(values, values + (r.ok ? count : 0));
	return r;
}

std::vector<unsigned> raw_all(unsigned v)
{
	return std::vector<unsigned>(16, v);
}

TEST(CrsfDecoder, TheReferenceFrame)
{
	EXPECT_EQ(crsf_rc_frame(kRaw), kCrsfFrame);
	CrsfDecoder d;
	const Decoded r = crsf_feed(d, kCrsfFrame);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.values, kCrsfValues);

	CrsfDecoder d8;
	EXPECT_EQ(crsf_feed(d8, kCrsfFrame, 8).values, std::vector<uint16_t>(kCrsfValues.begin(), kCrsfValues.begin() + 8));
}

TEST(CrsfDecoder, LinkStatisticsBetweenChannelFramesAreSkippedWithoutLosingSync)
{
	CrsfDecoder d;
	ASSERT_TRUE(crsf_feed(d, kCrsfFrame).ok);
	// A good frame of another type still returns false, so sync has to be asked for separately.
	EXPECT_FALSE(crsf_feed(d, kCrsfLinkStatistics).ok);
	EXPECT_TRUE(d.synced());
	const Decoded r = crsf_feed(d, crsf_rc_frame(raw_all(992)));
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.values, std::vector<uint16_t>(16, 1500));

	// All three in one read: the last channel frame's values.
	CrsfDecoder d2;
	EXPECT_EQ(crsf_feed(d2, concat({kCrsfFrame, kCrsfLinkStatistics, crsf_rc_frame(raw_all(172))})).values,
		  std::vector<uint16_t>(16, 988));
}

TEST(CrsfDecoder, AStreamStartedMidFrameSyncsOnTheNextChannelHeader)
{
	// The tail of a channel frame and a link-statistics frame, then channel frames.
	const Bytes stream = concat({Bytes(kCrsfFrame.begin() + 11, kCrsfFrame.end()), kCrsfLinkStatistics, kCrsfFrame,
				     crsf_rc_frame(raw_all(1811))});

	// The 200-byte piece holds the whole stream, so parse returns once, with the last frame. The
	// smaller pieces finish the two channel frames in different reads, which is why the count of 2
	// is checked only up to 30.
	for (size_t piece : {1u, 5u, 30u, 200u}) {
		SCOPED_TRACE(testing::Message() << "pieces of " << piece);
		CrsfDecoder d;
		std::vector<std::vector<uint16_t>> frames;

		for (size_t i = 0; i < stream.size(); i += piece) {
			const Bytes part(stream.begin() + i, stream.begin() + std::min(stream.size(), i + piece));
			const Decoded r = crsf_feed(d, part);

			if (r.ok) {
				frames.push_back(r.values);
			}
		}

		ASSERT_FALSE(frames.empty());
		EXPECT_EQ(frames.back(), std::vector<uint16_t>(16, 2012));

		if (piece <= 30) {
			EXPECT_EQ(frames.size(), 2u);
			EXPECT_EQ(frames.front(), kCrsfValues);
		}
	}
}

TEST(CrsfDecoder, BadChecksumsAndLengths)
{
	Bytes bad_crc = kCrsfFrame;
	bad_crc.back() ^= 0x01;
	Bytes bad_length = kCrsfLinkStatistics;
	// 40 is above 28, the 30-byte frame limit less the address and length bytes, so the end of the
	// frame cannot be found and sync is lost.
	bad_length[1] = 40;
	Bytes wrong_type_size = kCrsfFrame; // a 0x16 frame whose length is not 24
	// Length 12 plus the address and length bytes makes 14, so the resized frame is complete by
	// its own count.
	wrong_type_size[1] = 12;
	wrong_type_size.resize(14);

	struct Case {
		const char *name;
		Bytes between;
		bool stays_synced;
	};
	const Case cases[] = {
		{"channel frame with a wrong checksum", bad_crc, true},
		{"length outside 2..28", bad_length, false},
		{"channel type with another length", wrong_type_size, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		CrsfDecoder d;
		ASSERT_TRUE(crsf_feed(d, kCrsfFrame).ok);
		EXPECT_FALSE(crsf_feed(d, c.between).ok);
		EXPECT_EQ(d.synced(), c.stays_synced);
		EXPECT_EQ(crsf_feed(d, crsf_rc_frame(raw_all(992))).values, std::vector<uint16_t>(16, 1500));
	}
}

TEST(CrsfDecoder, GarbageNeverDecodesAndKeepsTheBufferBounded)
{
	CrsfDecoder d;
	Bytes garbage(500);
	uint32_t x = 12345;

	for (uint8_t &b : garbage) {
		// A fixed seed gives the same bytes on every run; the uint32_t arithmetic wraps by
		// definition, and the byte comes from bits 16 to 23.
		x = x * 1103515245 + 12345;
		b = static_cast<uint8_t>(x >> 16);
	}

	EXPECT_FALSE(crsf_feed(d, garbage).ok);
	// Leftover garbage may swallow the first frame, so it is sent twice; either copy gives the
	// same values.
	EXPECT_EQ(crsf_feed(d, concat({kCrsfFrame, kCrsfFrame})).values, kCrsfValues);
}

TEST(CrsfTelemetry, FramesFromEncoderValues)
{
	struct Builder {
		const char *name;
		size_t (*build)(uint8_t *);
		Bytes expected;
	};
	// In the battery frame 160 is 00 A0, 25 is 00 19, 1200 is 00 04 B0 in 24 bits and 50 is 32:
	// eight payload bytes, so the length byte is 8 + 2 = 0A.
	const Builder builders[] = {
		{"battery", [](uint8_t *b) { return crsf_frame_battery(b, 160, 25, 1200, 50); },
		 hex("C8 0A 08 00 A0 00 19 00 04 B0 32 91")},
		{"gps", [](uint8_t *b) { return crsf_frame_gps(b, 465000000, 66000000, 180, 9000, 1400, 10); },
		 hex("C8 11 02 1B B7 56 40 03 EF 14 80 00 B4 23 28 05 78 0A 73")},
		{"attitude", [](uint8_t *b) { return crsf_frame_attitude(b, -1000, 5000, 10000); },
		 hex("C8 08 1E FC 18 13 88 27 10 1B")},
		{"flight mode", [](uint8_t *b) { return crsf_frame_flight_mode(b, "Position"); },
		 hex("C8 0B 21 50 6F 73 69 74 69 6F 6E 00 AC")},
	};

	for (const Builder &c : builders) {
		SCOPED_TRACE(c.name);
		uint8_t frame[CRSF_FRAME_SIZE_MAX];
		const size_t n = c.build(frame);
		EXPECT_EQ(Bytes(frame, frame + n), c.expected);
	}

	// A 20-character text goes out as its first 15 characters and a zero.
	uint8_t frame[CRSF_FRAME_SIZE_MAX];
	const size_t n = crsf_frame_flight_mode(frame, "ABCDEFGHIJKLMNOPQRST");
	ASSERT_EQ(n, 20u);
	EXPECT_EQ(frame[1], 18);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(frame + 3)), "ABCDEFGHIJKLMNO");
	EXPECT_EQ(frame[19], crc8_dvb_s2_buf(frame + 2, 17));
}

struct GhstDecoded {
	bool ok{false};
	std::vector<uint16_t> values; // always the 16 outputs
	ghstLinkStatistics_t link{};
};

// rssi_pct starts at 77 to show whether parse wrote link. The 16 values are copied even when parse
// returns false, since it then still gives out the remembered channels.
GhstDecoded ghst_feed(GhstDecoder &d, const Bytes &bytes)
{
	GhstDecoded r;
	uint16_t values[16];
	uint16_t count = 0;
	r.link.rssi_pct = 77;
	r.ok = d.parse(0, bytes.data(), static_cast<unsigned>(bytes.size()), values, &r.link, &count, 16);
	r.values.assign(values, values + 16);
	return r;
}

// payload must be 10 bytes, since the fixed length 12 counts type, payload and checksum. The
// checksum leaves out address and length, so a frame with a wrong address still gets a matching
// one.
Bytes ghst_frame(uint8_t type, const Bytes &payload, uint8_t address = GHST_ADDR_FC)
{
	Bytes body = concat({{type}, payload});
	return concat({{address, 12}, body, {crc8_dvb_s2_buf(body.data(), body.size())}});
}

std::vector<uint16_t> concat16(std::initializer_list<std::vector<uint16_t>> parts)
{
	std::vector<uint16_t> out;

	for (const std::vector<uint16_t> &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}

	return out;
}

// 65535 is what the decoder gives for a channel that no frame has set yet.
std::vector<uint16_t> unset(size_t n)
{
	return std::vector<uint16_t>(n, 65535);
}

TEST(GhstDecoder, FramesUpdateTheirChannelsAndTheRestKeepTheirValues)
{
	GhstDecoder d;
	GhstDecoded r = ghst_feed(d, kGhstFrame5to8);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.values, concat16({kGhstValues1to8, unset(8)}));
	EXPECT_EQ(kGhstFrame5to8, ghst_frame(0x10, Bytes(kGhstFrame5to8.begin() + 3, kGhstFrame5to8.end() - 1)));

	// A 9-12 frame with other channels 1-4 (all 12-bit 0x7D0 -> 1505) and 9-12 (0x7C -> 1500).
	r = ghst_feed(d, ghst_frame(0x11, hex("D0 07 7D D0 07 7D 7C 7C 7C 7C")));
	ASSERT_TRUE(r.ok);
	// Three bytes hold two 12-bit channels, low bits first: D0 07 7D is 0x7D0 twice. Channels 5-8
	// keep the values of the first frame and 13-16 are still unset.
	std::vector<uint16_t> expected = concat16({{1505, 1505, 1505, 1505}, std::vector<uint16_t>(kGhstValues1to8.begin() + 4,
					 kGhstValues1to8.end()), {1500, 1500, 1500, 1500}, unset(4)});
	EXPECT_EQ(r.values, expected);

	// Without a valid frame the remembered values come out and the result is false.
	r = ghst_feed(d, hex("00 11 22"));
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.values, expected);
	EXPECT_EQ(r.link.rssi_pct, 77) << "link statistics are given only with a frame";
}

TEST(GhstDecoder, TheRssiFrameGivesTheLinkStatistics)
{
	GhstDecoder d;
	GhstDecoded r = ghst_feed(d, kGhstFrame5to8);
	EXPECT_EQ(r.link.rssi_pct, -1) << "unknown before the first link frame";
	EXPECT_TRUE(isnan(r.link.rssi_dbm));
	EXPECT_EQ(r.link.link_quality, -1);

	r = ghst_feed(d, kGhstFrameRssi);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.link.link_quality, 95);
	EXPECT_EQ(r.link.rssi_dbm, -60.f);
	EXPECT_EQ(r.link.rssi_pct, 83);
	EXPECT_EQ(std::vector<uint16_t>(r.values.begin(), r.values.begin() + 8), kGhstValues1to8);
}

TEST(GhstDecoder, InvalidFramesAreSkipped)
{
	Bytes bad_crc = kGhstFrame5to8;
	bad_crc.back() ^= 0x10;

	const struct {
		const char *name;
		Bytes frame;
	} cases[] = {
		{"wrong address", ghst_frame(0x10, Bytes(10, 0x55), 0x89)},
		{"wrong checksum", bad_crc},
		{"type outside 0x10..0x1F", ghst_frame(0x20, Bytes(10, 0x55))},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		GhstDecoder d;
		// Apart from the checksum case the bad frames carry a matching checksum, so the address or
		// the type alone must cause the refusal.
		EXPECT_FALSE(ghst_feed(d, c.frame).ok);
		const GhstDecoded r = ghst_feed(d, kGhstFrame5to8);
		EXPECT_TRUE(r.ok) << "the next good frame is found";
		EXPECT_EQ(std::vector<uint16_t>(r.values.begin(), r.values.begin() + 8), kGhstValues1to8);
	}
}

TEST(GhstTelemetry, FramesFromEncoderValues)
{
	uint8_t frame[GHST_TELEMETRY_FRAME_SIZE];
	ASSERT_EQ(ghst_frame_battery_status(frame, 1600, 250, 120), 14u);
	// GHST fields are little-endian, unlike those of CRSF: 1600 is 0x0640, sent as 40 06, and 250
	// goes out as FA 00.
	EXPECT_EQ(Bytes(frame, frame + 14), hex("89 0C 23 40 06 FA 00 78 00 00 00 00 00 78"));
	ASSERT_EQ(ghst_frame_gps1_status(frame, 465000000, 66000000, 400), 14u);
	EXPECT_EQ(Bytes(frame, frame + 14), hex("89 0C 25 40 56 B7 1B 80 14 EF 03 90 01 7F"));
	ASSERT_EQ(ghst_frame_gps2_status(frame, 500, 9000, 10, 0x1234, 0x5678, 0x9A), 14u);
	const Bytes body = hex("26 F4 01 28 23 0A 34 12 78 56 9A");
	EXPECT_EQ(Bytes(frame, frame + 14), concat({{0x89, 0x0C}, body, {crc8_dvb_s2_buf(body.data(), body.size())}}));
}

} // namespace
