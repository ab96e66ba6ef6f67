// LZSS decoder: hand-worked streams, any split of input and output, end-of-stream checks.

#include "lzss_decoder.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// "abcabcabcd", worked out by hand (items, then the bits in bytes, most significant bit first):
//   1 01100001              literal 'a'
//   1 01100010              literal 'b'
//   1 01100011              literal 'c'
//   0 00000010 0101         back-reference: distance 3 (stored 2), length 6 (stored 5)
//   1 01100100              literal 'd'
//   0000000                 fill to the byte boundary
//   10110000 11011000 10101100 01100000 00100101 10110010 00000000
const Bytes kKnownStream{0xb0, 0xd8, 0xac, 0x60, 0x25, 0xb2, 0x00};
const std::string kKnownText{"abcabcabcd"};

// "aaaaaaaaaa": literal 'a', then distance 1 and length 9, a copy that reads its own output:
//   1 01100001 | 0 00000000 1000 | 00 (fill)  ->  10110000 10000000 00100000
const Bytes kRunStream{0xb0, 0x80, 0x20};

// A back-reference of distance 256 and length 16 at the very start reaches before the first
// output byte, into the zeroed window; then literal 'x':
//   0 11111111 1111 | 1 01111000 | 00 (fill)  ->  01111111 11111101 11100000
const Bytes kBeforeStartStream{0x7f, 0xfd, 0xe0};

// Decodes the whole stream, giving the decoder at most in_chunk input and out_chunk output
// bytes per call. Returns the output and sets *end to finish() after the last call.
std::string decode_in_chunks(const Bytes &stream, size_t in_chunk, size_t out_chunk, lzss::Decoder::End *end)
{
	lzss::Decoder decoder;
	std::string result;
	size_t pos = 0;
	uint8_t out[64];

	for (int guard = 0; guard < 10000; guard++) {
		const size_t in_size = std::min(in_chunk, stream.size() - pos);
		size_t used = 0;
		const size_t produced = decoder.decode(stream.data() + pos, in_size, &used, out, out_chunk);
		EXPECT_LE(used, in_size);
		EXPECT_LE(produced, out_chunk);
		pos += used;
		result.append(reinterpret_cast<const char *>(out), produced);

		if (pos == stream.size() && decoder.finish() != lzss::Decoder::End::OutputPending) {
			break;
		}
	}

	*end = decoder.finish();
	return result;
}

TEST(LzssDecoder, DecodesHandWorkedStreamsByteForByte)
{
	struct Case {
		const char *name;
		Bytes stream;
		std::string expected;
	} cases[] = {
		{"literals and an overlapping back-reference", kKnownStream, kKnownText},
		{"run of one byte", kRunStream, std::string(10, 'a')},
		{"reference before the first byte reads zeros", kBeforeStartStream, std::string(16, '\0') + "x"},
		{"empty stream", Bytes{}, ""},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		lzss::Decoder::End end;
		EXPECT_EQ(decode_in_chunks(c.stream, 64, 64, &end), c.expected);
		EXPECT_EQ(end, lzss::Decoder::End::Done);
	}
}

TEST(LzssDecoder, AnySplitOfInputAndOutputGivesTheSameBytes)
{
	const size_t splits[][2] = {{1, 1}, {1, 64}, {64, 1}, {2, 3}, {3, 7}};

	for (const auto &split : splits) {
		SCOPED_TRACE(testing::Message() << "input " << split[0] << ", output " << split[1]);
		lzss::Decoder::End end;
		EXPECT_EQ(decode_in_chunks(kKnownStream, split[0], split[1], &end), kKnownText);
		EXPECT_EQ(end, lzss::Decoder::End::Done);
	}
}

TEST(LzssDecoder, FinishTellsPendingOutputAndDamagedStreams)
{
	{
		SCOPED_TRACE("output waiting for room");
		lzss::Decoder decoder;
		uint8_t out[4];
		size_t used = 0;
		EXPECT_EQ(decoder.decode(kRunStream.data(), kRunStream.size(), &used, out, sizeof(out)), 4u);
		EXPECT_EQ(used, kRunStream.size());
		EXPECT_EQ(decoder.finish(), lzss::Decoder::End::OutputPending);
		EXPECT_EQ(decoder.decode(nullptr, 0, &used, out, sizeof(out)), 4u);
		EXPECT_EQ(decoder.decode(nullptr, 0, &used, out, sizeof(out)), 2u);
		EXPECT_EQ(decoder.finish(), lzss::Decoder::End::Done);
	}

	struct Case {
		const char *name;
		Bytes stream;
		std::string decoded;
	} damaged[] = {
		{"ends inside a literal", Bytes{0xb0}, ""},
		{"ends inside a back-reference", Bytes{0x00}, ""},
		{"fill bits not zero", Bytes{0xb0, 0x81}, "a"},
		{"a whole zero byte is more than fill", Bytes{0xb0, 0x80, 0x20, 0x00}, std::string(10, 'a')},
	};

	for (const Case &c : damaged) {
		SCOPED_TRACE(c.name);
		lzss::Decoder::End end;
		EXPECT_EQ(decode_in_chunks(c.stream, 64, 64, &end), c.decoded);
		EXPECT_EQ(end, lzss::Decoder::End::Truncated);
	}
}

TEST(LzssDecoder, ResetStartsAFreshStream)
{
	lzss::Decoder decoder;
	uint8_t out[16];
	size_t used = 0;
	// leave the decoder in the middle of a back-reference
	EXPECT_EQ(decoder.decode(kKnownStream.data(), 4, &used, out, sizeof(out)), 3u);
	decoder.reset();
	EXPECT_EQ(decoder.decode(kRunStream.data(), kRunStream.size(), &used, out, sizeof(out)), 10u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 10), std::string(10, 'a'));
	EXPECT_EQ(decoder.finish(), lzss::Decoder::End::Done);
}

} // namespace
