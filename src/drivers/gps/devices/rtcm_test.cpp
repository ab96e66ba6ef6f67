// The RTCM 3 frame splitter and the checksums shared by the GNSS protocols.
#include "rtcm.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// A frame of the given payload length whose first 12 bits say `message`.
std::vector<uint8_t> rtcm_frame(uint16_t message, uint16_t length)
{
	std::vector<uint8_t> f(length + 6u, 0);
	f[0] = 0xD3;
	f[1] = static_cast<uint8_t>(length >> 8);
	f[2] = static_cast<uint8_t>(length & 0xFF);

	if (length >= 2) {
		f[3] = static_cast<uint8_t>(message >> 4);
		f[4] = static_cast<uint8_t>((message & 0x0F) << 4);
	}

	for (uint16_t i = 2; i < length; i++) {
		f[3 + i] = static_cast<uint8_t>(i * 7);
	}

	const uint32_t crc = crc24(f.data(), length + 3u);
	f[length + 3u] = static_cast<uint8_t>(crc >> 16);
	f[length + 4u] = static_cast<uint8_t>(crc >> 8);
	f[length + 5u] = static_cast<uint8_t>(crc);
	return f;
}

// Feeds bytes; the frames recognised (copied at once, as the drivers do before resetting).
std::vector<std::vector<uint8_t>> split(RTCMParsing &parser, const std::vector<uint8_t> &bytes)
{
	std::vector<std::vector<uint8_t>> frames;

	for (uint8_t b : bytes) {
		if (parser.addByte(b)) {
			frames.emplace_back(parser.message(), parser.message() + parser.messageLength());
			parser.reset();
		}
	}

	return frames;
}

TEST(GnssChecksums, KnownValues)
{
	const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(crc24(digits, sizeof(digits)), 0xCDE703u) << "CRC-24Q check value";
	EXPECT_EQ(crc24(digits, 0), 0u);
	// Reflected 0xEDB88320 from 0, no final inversion.
	EXPECT_EQ(calculateCRC32(sizeof(digits), digits, 0), 0x2DFD2D88u);
	EXPECT_EQ(calculateCRC32(5, digits + 4, calculateCRC32(4, digits, 0)), 0x2DFD2D88u) << "continued over two buffers";
}

TEST(RtcmSplitter, FramesOfEveryLengthUpTo1023AreRecognisedAndNoiseBetweenThemSkipped)
{
	for (uint16_t length : {0, 1, 19, 294, 295, 300, 1023}) {
		SCOPED_TRACE(length);
		RTCMParsing parser;
		std::vector<uint8_t> stream = {0x00, 0x55, 0xAA, 0xFF};
		const std::vector<uint8_t> frame = rtcm_frame(1077, length);
		stream.insert(stream.end(), frame.begin(), frame.end());
		stream.insert(stream.end(), {0x01, 0x02});
		stream.insert(stream.end(), frame.begin(), frame.end());

		const auto frames = split(parser, stream);
		ASSERT_EQ(frames.size(), 2u);
		EXPECT_EQ(frames[0], frame);
		EXPECT_EQ(frames[1], frame);
	}

	RTCMParsing parser;
	const std::vector<uint8_t> longest = rtcm_frame(1230, 1023);
	const auto frames = split(parser, longest);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(frames[0].size(), 1029u) << "the buffer grew to the whole frame";
	RTCMParsing again;

	for (size_t i = 0; i + 1 < longest.size(); i++) {
		ASSERT_FALSE(again.addByte(longest[i]));
	}

	ASSERT_TRUE(again.addByte(longest.back()));
	EXPECT_EQ(again.messageId(), 1230);
}

TEST(RtcmSplitter, AWrongCrcResetsAndTheNextPreambleStartsAFrame)
{
	RTCMParsing parser;
	std::vector<uint8_t> bad = rtcm_frame(1005, 19);
	bad.back() ^= 0x01;
	const std::vector<uint8_t> good = rtcm_frame(1005, 19);
	std::vector<uint8_t> stream = bad;
	stream.insert(stream.end(), good.begin(), good.end());

	const auto frames = split(parser, stream);
	ASSERT_EQ(frames.size(), 1u);
	EXPECT_EQ(frames[0], good);
}

} // namespace
