/*
 * Seeds of the parameter file target: documents as the store writes them, and with the element
 * types others write; `param_bson_fuzz_seeds DIR` writes them.
 */
#include "param_bson_fuzz.h"

#include "../tinybson/tinybson.h"

#include <lib/fuzz/fuzz_support.h>

#include <stdlib.h>
#include <string.h>

namespace bson_fuzz
{
namespace
{

using Bytes = std::vector<uint8_t>;

void le32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		b.push_back(static_cast<uint8_t>(v >> (8 * i)));
	}
}

// A document of the store's own encoder.
Bytes encoded(int count)
{
	bson_encoder_s encoder;
	bson_encoder_init_buf(&encoder, nullptr, 0);

	for (int i = 0; i < count; i++) {
		char name[16];
		snprintf(name, sizeof(name), i % 2 ? "MPC_XY_P%d" : "SYS_AUTOSTART%d", i);

		if (i % 2) {
			bson_encoder_append_double(&encoder, name, 0.95 + i);

		} else {
			bson_encoder_append_int32(&encoder, name, 4001 + i);
		}
	}

	bson_encoder_fini(&encoder);
	const uint8_t *data = static_cast<const uint8_t *>(bson_encoder_buf_data(&encoder));
	Bytes out(data, data + bson_encoder_buf_size(&encoder));
	free(bson_encoder_buf_data(&encoder));
	return out;
}

// A document with a string, binary data, a bool and a 64-bit integer.
Bytes other_types()
{
	Bytes body;
	body.push_back(BSON_STRING);
	body.insert(body.end(), {'S', 0});
	le32(body, 6);
	body.insert(body.end(), {'h', 'e', 'l', 'l', 'o', 0});
	body.push_back(BSON_BINDATA);
	body.insert(body.end(), {'B', 0});
	le32(body, 3);
	body.push_back(BSON_BIN_BINARY);
	body.insert(body.end(), {1, 2, 3});
	body.push_back(BSON_BOOL);
	body.insert(body.end(), {'F', 0, 1});
	body.push_back(BSON_INT64);
	body.insert(body.end(), {'L', 0});
	le32(body, 0x89abcdef);
	le32(body, 0x01234567);
	body.push_back(BSON_EOO);
	Bytes out;
	le32(out, static_cast<uint32_t>(body.size() + 4));
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

} // namespace

std::vector<Bytes> seeds()
{
	Bytes erased(64, 0xff);
	Bytes erased_after = encoded(2);
	erased_after.insert(erased_after.end() - 1, {0xff, 0xff});
	// A length field that ends the document inside its last element (it was decoded past it).
	Bytes short_length = encoded(1);
	short_length[0] = static_cast<uint8_t>(short_length.size() - 1);
	return {encoded(1), encoded(12), other_types(), erased, erased_after, short_length};
}

} // namespace bson_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, bson_fuzz::seeds());
}
