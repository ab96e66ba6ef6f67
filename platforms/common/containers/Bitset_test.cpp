#include <containers/Bitset.hpp>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

// The receiver decoders use a 20-bit set; its byte image is part of the contract: bit i lives in
// byte i/8 at bit position i%8, in ceil(20/8) = 3 bytes.
TEST(Bitset, BitILivesInByteIOver8AtPositionIMod8)
{
	static_assert(sizeof(vyr::Bitset<20>) == 3, "ceil(20/8) bytes");
	static_assert(vyr::Bitset<20>::size() == 20, "");

	struct Case {
		size_t bit;
		uint8_t bytes[3];
	};
	const Case cases[] = {
		{0, {0x01, 0x00, 0x00}},
		{1, {0x02, 0x00, 0x00}},
		{7, {0x80, 0x00, 0x00}},
		{8, {0x00, 0x01, 0x00}},
		{13, {0x00, 0x20, 0x00}},
		{16, {0x00, 0x00, 0x01}},
		{19, {0x00, 0x00, 0x08}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.bit);
		vyr::Bitset<20> bits;
		EXPECT_EQ(bits.count(), 0u);
		bits.set(c.bit);

		uint8_t image[3];
		memcpy(image, &bits, sizeof(image));
		EXPECT_EQ(memcmp(image, c.bytes, sizeof(image)), 0)
				<< "got " << int(image[0]) << " " << int(image[1]) << " " << int(image[2]);

		for (size_t i = 0; i < 20; i++) {
			EXPECT_EQ(bits[i], i == c.bit) << "bit " << i;
		}

		EXPECT_EQ(bits.count(), 1u);
	}
}

TEST(Bitset, ClearingABitLeavesItsNeighboursAlone)
{
	vyr::Bitset<20> bits;

	for (size_t i = 0; i < 20; i++) { bits.set(i); }

	EXPECT_EQ(bits.count(), 20u);

	bits.set(9, false);
	bits.set(9, false); // clearing twice is harmless
	bits.set(0, false);

	EXPECT_EQ(bits.count(), 18u);
	EXPECT_FALSE(bits[9]);
	EXPECT_FALSE(bits[0]);
	EXPECT_TRUE(bits[8]);
	EXPECT_TRUE(bits[10]);
	EXPECT_TRUE(bits[19]);

	uint8_t image[3];
	memcpy(image, &bits, sizeof(image));
	EXPECT_EQ(image[0], 0xfe);
	EXPECT_EQ(image[1], 0xfd);
	EXPECT_EQ(image[2], 0x0f); // bits above 19 are never touched
}
