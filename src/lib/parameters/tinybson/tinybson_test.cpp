// The BSON coder: the byte layout it writes, what it reads, and how it fails.

#include "tinybson.h"

#include "../persistence_test_support.h"

#include <vyr/fs.h>

#include <gtest/gtest.h>
#include <support/stdout_capture.h>

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

using persistence_test::DocBuilder;
using persistence_test::TempRoot;

namespace
{

// Drives the coder through its public functions, with documents from its own encoder or from
// DocBuilder, and checks bytes, elements, sizes and log text. Recorder's callback copies each
// decoded element into a Seen, and decode_all runs a memory document until bson_decoder_next stops
// returning a positive result. The callback finds its Recorder through priv, which init clears, so
// priv is set between init and the first bson_decoder_next. Where the encoder grows its own
// buffer, the test copies out what it needs and then frees it.
struct Seen {
	std::string name;
	int type;
	int64_t i;
	double d;
};

// Records every element; stops with the result the test asks for at a given element.
struct Recorder {
	std::vector<Seen> seen;
	// Index into seen; -1 matches no element, so by default the whole document is recorded.
	int stop_at{-1};
	int stop_result{0};

	static int callback(bson_decoder_t decoder, bson_node_t node)
	{
		Recorder *self = static_cast<Recorder *>(decoder->priv);
		// The decoder reuses its node for the next element, so the name is copied into a string
		// here.
		Seen s{node->name, node->type, 0, 0.0};

		switch (node->type) {
		case BSON_INT32: s.i = node->i; break;

		case BSON_INT64: s.i = node->i64; break;

		case BSON_BOOL: s.i = node->b; break;

		case BSON_DOUBLE: s.d = node->d; break;

		// Strings, binaries and the terminator are recorded by name and type alone, with i and d
		// left at 0.
		default: break;
		}

		self->seen.push_back(s);

		// The element was just added, so size minus 1 is its index: the first one is checked as 0.
		if (static_cast<int>(self->seen.size()) - 1 == self->stop_at) {
			return self->stop_result;
		}

		return 1;
	}
};

// Decodes a whole memory document; the last result of bson_decoder_next.
int decode_all(const std::vector<uint8_t> &doc, Recorder &rec, bson_decoder_s &dec, size_t bufsize)
{
	if (bson_decoder_init_buf(&dec, doc.data(), bufsize, Recorder::callback) != 0) {
		// Differs from the -1 and -ENODATA that bson_decoder_next gives, so a refused init cannot
		// pass for a decoding result.
		return -1000;
	}

	dec.priv = &rec;
	int result;

	do {
		// The callback returns 1 for the terminator too, so a complete document takes one more
		// call, which returns 0.
		result = bson_decoder_next(&dec);
	} while (result > 0);

	return result;
}

// Returns a copy, so the document outlives the encoder's buffer. A dead or file encoder reports
// size -1 and gives an empty vector.
std::vector<uint8_t> encode(bson_encoder_s &enc)
{
	const int size = bson_encoder_buf_size(&enc);
	const uint8_t *data = static_cast<const uint8_t *>(bson_encoder_buf_data(&enc));
	return size > 0 ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

TEST(TinyBson, TheEncoderWritesStandardBsonBytes)
{
	bson_encoder_s enc;
	ASSERT_EQ(bson_encoder_init_buf(&enc, nullptr, 0), 0);
	ASSERT_EQ(bson_encoder_append_int32(&enc, "A", -2), 0);
	ASSERT_EQ(bson_encoder_append_double(&enc, "BC", 1.5), 0);
	ASSERT_EQ(bson_encoder_fini(&enc), 0);

	// Checked by hand: length 24, int32 "A" = -2, double "BC" = 1.5 (0x3FF8000000000000), EOO.
	const std::vector<uint8_t> expected = {
		0x18, 0x00, 0x00, 0x00,
		0x10, 'A', 0x00, 0xFE, 0xFF, 0xFF, 0xFF,
		0x01, 'B', 'C', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,
		0x00,
	};
	// The length of 24 is made up of 4 bytes for itself, 7 for the int32 element, 12 for the
	// double element and 1 for the terminator.
	EXPECT_EQ(encode(enc), expected);
	free(bson_encoder_buf_data(&enc));
}

TEST(TinyBson, ADocumentDecodesToWhatWasEncoded)
{
	bson_encoder_s enc;
	ASSERT_EQ(bson_encoder_init_buf(&enc, nullptr, 0), 0);
	// Enough elements to make the buffer grow several times (steps of 128 bytes).
	for (int k = 0; k < 40; k++) {
		const std::string name = "P" + std::to_string(k);
		// Even k gives an int32 and odd k a double. The elements take 430 bytes and the document
		// 435, so the buffer passes through 128, 256, 384 and 512 bytes.
		ASSERT_EQ(k % 2 ? bson_encoder_append_double(&enc, name.c_str(), k * 0.25) : bson_encoder_append_int32(&enc, name.c_str(), -k), 0);
	}

	ASSERT_EQ(bson_encoder_fini(&enc), 0);
	const std::vector<uint8_t> doc = encode(enc);
	free(bson_encoder_buf_data(&enc));

	Recorder rec;
	bson_decoder_s dec;
	// A bufsize of 0 makes the decoder rely on the document's own length field.
	EXPECT_EQ(decode_all(doc, rec, dec, 0), 0);
	// The 40 elements plus the terminator, which is handed to the callback as well.
	ASSERT_EQ(rec.seen.size(), 41u);
	EXPECT_EQ(rec.seen.back().type, BSON_EOO);

	for (int k = 0; k < 40; k++) {
		EXPECT_EQ(rec.seen[k].name, "P" + std::to_string(k));

		if (k % 2) {
			EXPECT_EQ(rec.seen[k].type, BSON_DOUBLE);
			EXPECT_EQ(rec.seen[k].d, k * 0.25); // exact: quarters are exact in binary

		} else {
			EXPECT_EQ(rec.seen[k].type, BSON_INT32);
			EXPECT_EQ(rec.seen[k].i, -k);
		}
	}

	EXPECT_EQ(dec.count_node_int32, 20);
	EXPECT_EQ(dec.count_node_double, 20);
	EXPECT_EQ(dec.total_document_size, static_cast<int32_t>(doc.size()));
	// Equal sizes show that decoding used up exactly the bytes the length field announced.
	EXPECT_EQ(dec.total_decoded_size, dec.total_document_size);
	EXPECT_EQ(bson_decoder_next(&dec), 0) << "after the end of the document";
}

TEST(TinyBson, TheDecoderReadsOtherTypesAndSkipsOrHandsOverTheirData)
{
	const std::vector<uint8_t> doc = DocBuilder()
					 .string("S", "hello")
					 .binary("B", {1, 2, 3}, BSON_BIN_USER)
					 .boolean("T", true)
					 .int64("L", -5000000000LL)
					 .string("S2", "xy")
					 .int32("I", 7)
					 .doc();

	// Skipping: the pending data of strings and binaries is passed over.
	Recorder rec;
	bson_decoder_s dec;
	EXPECT_EQ(decode_all(doc, rec, dec, doc.size()), 0);
	// Six elements and the terminator; reaching "I" with the right value shows that the data
	// before it was skipped by the right amount.
	ASSERT_EQ(rec.seen.size(), 7u);
	EXPECT_EQ(rec.seen[2].i, 1);
	// The value does not fit in 32 bits, so losing the upper half would show here.
	EXPECT_EQ(rec.seen[3].i, -5000000000LL);
	EXPECT_EQ(rec.seen[5].i, 7);
	EXPECT_EQ(dec.count_node_string, 2);
	EXPECT_EQ(dec.count_node_bindata, 1);
	EXPECT_EQ(dec.count_node_bool, 1);
	EXPECT_EQ(dec.count_node_int64, 1);
	// Skipped string and binary bytes count as decoded, so the total still reaches the document's
	// size.
	EXPECT_EQ(dec.total_decoded_size, static_cast<int32_t>(doc.size()));

	// Reading: the caller takes the data of the first string.
	ASSERT_EQ(bson_decoder_init_buf(&dec, doc.data(), doc.size(), nullptr), 0);
	// With no callback, bson_decoder_next returns 1 and the element is read from dec.node.
	ASSERT_EQ(bson_decoder_next(&dec), 1);
	ASSERT_EQ(bson_decoder_data_pending(&dec), 6u);
	char text[6];
	ASSERT_EQ(bson_decoder_copy_data(&dec, text), 0);
	EXPECT_STREQ(text, "hello");
	// Copying cleared the pending count, so this call must land on the binary element's type byte.
	ASSERT_EQ(bson_decoder_next(&dec), 1);
	EXPECT_EQ(dec.node.type, BSON_BINDATA);
	EXPECT_EQ(dec.node.subtype, BSON_BIN_USER);
}

TEST(TinyBson, BrokenDocumentsKillTheDecoderWithTheirReason)
{
	const std::vector<uint8_t> good = DocBuilder().int32("A", 1).dbl("B", 2.0).doc();
	// Cut inside the double, with a length field that agrees with the cut (so only the value
	// reads run short).
	std::vector<uint8_t> truncated(good.begin(), good.end() - 6);
	// The 23-byte document is cut to 17. The double's value starts at offset 14, so 3 of its 8
	// bytes remain.
	truncated[0] = static_cast<uint8_t>(truncated.size());
	std::vector<uint8_t> name_overflow = DocBuilder().int32(std::string(32, 'N'), 1).doc();
	// An embedded empty document of 5 bytes under the name "O". The decoder reads the name and
	// then refuses type 3 without touching the value.
	std::vector<uint8_t> nested = DocBuilder().raw({3, 'O', 0, 5, 0, 0, 0, 0}).doc();
	std::vector<uint8_t> erased = DocBuilder().int32("A", 1).raw({0xFF, 0xFF}).doc();
	std::vector<uint8_t> long_length = good;
	// Claims 240 bytes where the buffer holds 23, which init can refuse before reading an element.
	long_length[0] = 0xF0;
	// A length field that ends the document inside its last element, in a larger buffer.
	std::vector<uint8_t> short_length = good;
	// At 22 of 23 bytes both elements still fit and just the terminator falls outside, so two
	// elements are seen before the read of the next type byte fails.
	short_length[0] = static_cast<uint8_t>(good.size() - 1);

	const struct {
		const char *name;
		// A reference, so the documents above must stay alive and unchanged while the table is in
		// use.
		const std::vector<uint8_t> &doc;
		size_t bufsize;
		int init_result;
		int result;
		size_t elements_seen;
		// Null for the case that must log nothing.
		const char *message;
	} cases[] = {
		{"document cut in a value", truncated, truncated.size(), 0, -1, 1, "killed: read error on BSON_DOUBLE"},
		{"name of 32 characters", name_overflow, 0, 0, -1, 0, "killed: node name overflow, type:0x10, name:NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},
		{"nested document", nested, 0, 0, -1, 0, "killed: unsupported node type"},
		{"erased flash after an element", erased, 0, 0, -ENODATA, 1, nullptr},
		{"length beyond the buffer", long_length, good.size(), -1, 0, 0, "killed: document length larger than buffer"},
		{"elements beyond the length", short_length, good.size(), 0, -1, 2, "killed: read error on type byte"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Starts before init so that the message of a refused init is captured as well.
		vyr_test::StdoutCapture out;
		Recorder rec;
		bson_decoder_s dec;
		int init = bson_decoder_init_buf(&dec, c.doc.data(), c.bufsize, Recorder::callback);
		EXPECT_EQ(init, c.init_result);
		int result = 0;

		// After a refused init nothing is decoded and result stays 0, which is what the table
		// lists for that case.
		if (init == 0) {
			dec.priv = &rec;

			do {
				result = bson_decoder_next(&dec);
			} while (result > 0);
		}

		const std::string text = out.text();
		EXPECT_EQ(result, c.result);
		EXPECT_EQ(rec.seen.size(), c.elements_seen);

		if (c.message != nullptr) {
			EXPECT_NE(text.find(c.message), std::string::npos) << text;
			EXPECT_TRUE(dec.dead);

		} else if (c.result == -ENODATA) {
			EXPECT_EQ(text, "") << "erased flash is not an error worth a message";
			EXPECT_TRUE(dec.dead);
		}
	}
}

TEST(TinyBson, ADocumentLongerThanItsLengthFieldShowsInTheDecodedSize)
{
	// A length field that claims more than the document holds (a bad file): decoding ends at the
	// terminator and the sizes disagree, which the importer reports.
	std::vector<uint8_t> doc = DocBuilder().int32("A", 1).doc();
	std::vector<uint8_t> padded = doc;
	padded[0] = 100;
	// Init refuses a length beyond the buffer, so the memory is filled up to the claimed 100
	// bytes. Decoding then ends at the terminator, the 12th byte.
	padded.resize(100, 0);
	Recorder rec;
	bson_decoder_s dec;
	ASSERT_EQ(decode_all(padded, rec, dec, padded.size()), 0);
	EXPECT_EQ(dec.total_document_size, 100);
	EXPECT_EQ(dec.total_decoded_size, static_cast<int32_t>(doc.size()));
}

TEST(TinyBson, ADeadCoderRefusesEveryCall)
{
	vyr_test::StdoutCapture out;
	bson_encoder_s enc;
	uint8_t small[12];
	ASSERT_EQ(bson_encoder_init_buf(&enc, small, sizeof(small)), 0);
	// The length and the type byte take 5 of the 12 bytes; the name needs 9 with its zero and only
	// 7 are left.
	EXPECT_EQ(bson_encoder_append_int32(&enc, "LONGNAME", 1), -1);
	// This element takes 7 bytes and would fit in the space left, so the refusal comes from the
	// dead flag and not from the buffer size.
	EXPECT_EQ(bson_encoder_append_int32(&enc, "A", 1), -1);
	EXPECT_EQ(bson_encoder_fini(&enc), -1);
	EXPECT_EQ(bson_encoder_buf_size(&enc), -1);
	const std::string text = out.text();
	EXPECT_NE(text.find("killed: fixed-size buffer overflow"), std::string::npos) << text;
	EXPECT_NE(text.find("coder dead"), std::string::npos) << text;
}

TEST(TinyBson, NamesAreLimitedToWhatTheDecoderReads)
{
	vyr_test::StdoutCapture out;
	bson_encoder_s enc;
	ASSERT_EQ(bson_encoder_init_buf(&enc, nullptr, 0), 0);
	// 31 characters and the zero fill the decoder's 32-byte name exactly; one more character is
	// refused.
	EXPECT_EQ(bson_encoder_append_int32(&enc, std::string(31, 'X').c_str(), 1), 0);
	EXPECT_EQ(bson_encoder_append_int32(&enc, std::string(32, 'Y').c_str(), 1), -1);
	EXPECT_NE(out.text().find("killed: node name too long"), std::string::npos);
	// The encoder is dead by now, but it still gives out its buffer, which has to be freed.
	free(bson_encoder_buf_data(&enc));
}

TEST(TinyBson, AFileDocumentThroughASmallBufferEqualsTheMemoryDocument)
{
	TempRoot root;
	const int fd = vyr_open("/fs/microsd/doc.bson", O_RDWR | O_CREAT, 0666);
	ASSERT_GE(fd, 0);
	// Smaller than a single element here (12 bytes for an int32, 16 for a double), so flushes fall
	// in the middle of elements.
	uint8_t filebuf[8];
	bson_encoder_s fenc;
	bson_encoder_s menc;
	ASSERT_EQ(bson_encoder_init_buf_file(&fenc, fd, filebuf, sizeof(filebuf)), 0);
	ASSERT_EQ(bson_encoder_init_buf(&menc, nullptr, 0), 0);

	for (int k = 0; k < 10; k++) {
		const std::string name = "NAME_" + std::to_string(k);
		ASSERT_EQ(bson_encoder_append_int32(&fenc, name.c_str(), k * 1000), 0);
		// Both encoders get the same calls in the same order, since the results are compared byte
		// for byte. Using one name for two elements is fine: the coder does not look for
		// duplicates.
		ASSERT_EQ(bson_encoder_append_int32(&menc, name.c_str(), k * 1000), 0);
		ASSERT_EQ(bson_encoder_append_double(&fenc, name.c_str(), k / 3.0), 0);
		ASSERT_EQ(bson_encoder_append_double(&menc, name.c_str(), k / 3.0), 0);
	}

	ASSERT_EQ(bson_encoder_fini(&fenc), 0);
	ASSERT_EQ(bson_encoder_fini(&menc), 0);
	EXPECT_EQ(bson_encoder_buf_size(&fenc), -1);
	EXPECT_EQ(bson_encoder_buf_data(&fenc), nullptr);
	ASSERT_EQ(vyr_close(fd), 0);
	const std::vector<uint8_t> memory_doc = encode(menc);
	free(bson_encoder_buf_data(&menc));
	// Also covers the length field, which the file encoder fills in by seeking back while the
	// memory encoder patches its buffer.
	EXPECT_EQ(root.read("/fs/microsd/doc.bson"), memory_doc);

	// And the file decoder reads it back.
	const int rfd = vyr_open("/fs/microsd/doc.bson", O_RDONLY);
	ASSERT_GE(rfd, 0);
	Recorder rec;
	bson_decoder_s dec;
	ASSERT_EQ(bson_decoder_init_file(&dec, rfd, Recorder::callback), 0);
	dec.priv = &rec;
	int result;

	do {
		result = bson_decoder_next(&dec);
	} while (result > 0);

	vyr_close(rfd);
	EXPECT_EQ(result, 0);
	// Ten int32 elements, ten doubles and the terminator.
	EXPECT_EQ(rec.seen.size(), 21u);
	// The file decoder counts the 4 length bytes read at init, so its total matches the whole
	// document of 285 bytes.
	EXPECT_EQ(dec.total_decoded_size, static_cast<int32_t>(memory_doc.size()));
}

} // namespace
