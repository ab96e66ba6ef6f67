/*
 * These tests check that packets come back whole, in order and with their own lengths, although
 * headers and payloads share one byte buffer. They cover wrapping, the space taken by the header,
 * refused arguments and a packet too long for the reader. After a refusal or a drop, a further pop
 * shows whether the stored headers still line up.
 */
#include "VariableLengthRingbuffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace
{

std::vector<uint8_t> packet(size_t n, uint8_t first)
{
	std::vector<uint8_t> v(n);

	for (size_t i = 0; i < n; i++) { v[i] = static_cast<uint8_t>(first + i); }

	return v;
}

// An empty result stands for a returned 0, whether nothing was stored or the packet was longer
// than max_len and got dropped.
std::vector<uint8_t> pop(VariableLengthRingbuffer &rb, size_t max_len = 64)
{
	std::vector<uint8_t> out(max_len);
	out.resize(rb.pop_front(out.data(), max_len));
	return out;
}

TEST(VariableLengthRingbuffer, ReturnsWholePacketsInOrderAcrossTheEnd)
{
	VariableLengthRingbuffer rb;
	ASSERT_TRUE(rb.allocate(32));

	// Several rounds of three packets of different lengths (4 + len bytes each) move the
	// headers and payloads over the end of the buffer at different offsets.
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE(round);
		const auto a = packet(1, static_cast<uint8_t>(round));
		const auto b = packet(7, 50);
		// Lengths 3 to 6 make a round take 5 + 11 + 7 = 23 to 26 bytes, which fits the 31 usable
		// ones. As 32 is not a multiple of these, the next round starts at another offset.
		const auto c = packet(3 + round % 4, 200);
		ASSERT_TRUE(rb.push_back(a.data(), a.size()));
		ASSERT_TRUE(rb.push_back(b.data(), b.size()));
		ASSERT_TRUE(rb.push_back(c.data(), c.size()));

		EXPECT_EQ(pop(rb), a);
		EXPECT_EQ(pop(rb), b);
		EXPECT_EQ(pop(rb), c);
		EXPECT_TRUE(pop(rb).empty());
	}
}

TEST(VariableLengthRingbuffer, NeedsRoomForHeaderAndPacket)
{
	VariableLengthRingbuffer rb;
	ASSERT_TRUE(rb.allocate(16)); // 15 bytes usable

	const auto too_long = packet(12, 0); // 12 + 4 > 15
	EXPECT_FALSE(rb.push_back(too_long.data(), too_long.size()));
	EXPECT_TRUE(pop(rb).empty()) << "a refused packet leaves nothing behind";

	const auto fits = packet(11, 0); // 11 + 4 = 15
	EXPECT_TRUE(rb.push_back(fits.data(), fits.size()));
	const uint8_t one = 1;
	EXPECT_FALSE(rb.push_back(&one, 1));
	EXPECT_EQ(pop(rb), fits);
}

TEST(VariableLengthRingbuffer, RejectsNullAndEmptyPackets)
{
	VariableLengthRingbuffer rb;
	ASSERT_TRUE(rb.allocate(16));
	const uint8_t data[2] = {1, 2};

	EXPECT_FALSE(rb.push_back(nullptr, 2));
	EXPECT_FALSE(rb.push_back(data, 0));
	EXPECT_TRUE(pop(rb).empty());

	ASSERT_TRUE(rb.push_back(data, sizeof(data)));
	EXPECT_EQ(rb.pop_front(nullptr, 16), 0u);
	EXPECT_EQ(pop(rb), std::vector<uint8_t>(data, data + 2)) << "a null buffer takes nothing";
}

TEST(VariableLengthRingbuffer, DropsAPacketLongerThanTheCallersBufferAndStaysInStep)
{
	VariableLengthRingbuffer rb;
	ASSERT_TRUE(rb.allocate(64));
	const auto big = packet(20, 0);
	const auto small = packet(5, 100);
	ASSERT_TRUE(rb.push_back(big.data(), big.size()));
	ASSERT_TRUE(rb.push_back(small.data(), small.size()));

	// The 20-byte packet exceeds 10, so its header and payload are both discarded; the next pop
	// must read the header of the 5-byte packet.
	EXPECT_TRUE(pop(rb, 10).empty());
	EXPECT_EQ(pop(rb, 10), small);
	EXPECT_TRUE(pop(rb, 10).empty());
}

} // namespace
