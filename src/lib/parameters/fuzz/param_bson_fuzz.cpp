#include "param_bson_fuzz.h"

#include "../tinybson/tinybson.h"

#include <lib/fuzz/host_root.h>
#include <vyr/fs.h>

#include <errno.h>
#include <string.h>

namespace bson_fuzz
{
namespace
{

constexpr char kPath[] = "/fs/microsd/params";

struct Walk {
	size_t document_size;
	unsigned elements;
	uint8_t data[1024];
};

int element(bson_decoder_t decoder, bson_node_t node)
{
	Walk &w = *static_cast<Walk *>(decoder->priv);

	if (strnlen(node->name, sizeof(node->name)) >= sizeof(node->name)) {
		__builtin_trap();
	}

	if (node->type == BSON_EOO) {
		return 0;
	}

	w.elements++;
	const size_t pending = bson_decoder_data_pending(decoder);

	// Every third string or binary element's data is read, the others skipped by the next element.
	if ((node->type == BSON_STRING || node->type == BSON_BINDATA) && pending > 0 && pending <= sizeof(w.data)
	    && w.elements % 3 == 0) {
		if (bson_decoder_copy_data(decoder, w.data) != 0) {
			return -1;
		}

		if (decoder->fd < 0 && decoder->bufpos > decoder->bufsize) {
			__builtin_trap();
		}
	}

	return 1;
}

// Decodes to the end; the last result, with *decoded the bytes taken.
int decode(bson_decoder_s &decoder, Walk &walk, int32_t *decoded)
{
	decoder.priv = &walk;
	int result;

	do {
		result = bson_decoder_next(&decoder);
	} while (result > 0);

	*decoded = decoder.total_decoded_size;
	return result;
}

} // namespace

int run(const uint8_t *data, size_t size)
{
	const int free_descriptor = fuzz_support::lowest_free_descriptor();
	static Walk walk;

	// From memory, as the flash store reads its copy.
	bson_decoder_s memory;
	int memory_result = -1;
	int32_t memory_decoded = -1;
	walk = Walk{};

	// (A size of 0 asks the decoder to take the document's own length: only for callers that
	// know the memory holds it.)
	if (size > 0 && bson_decoder_init_buf(&memory, data, size, element) == 0) {
		memory_result = decode(memory, walk, &memory_decoded);
	}

	// From a file on the card, as an import reads it (the decoder changes no file: the root is
	// made once).
	static bool root_made = false;

	if (!root_made) {
		fuzz_support::reset_host_root();
		root_made = true;
	}

	if (!fuzz_support::write_board_file(kPath, data, size)) {
		__builtin_trap();
	}

	const int fd = vyr_open(kPath, O_RDONLY);

	if (fd < 0) {
		__builtin_trap();
	}

	bson_decoder_s file;
	int file_result = -1;
	int32_t file_decoded = -1;
	walk = Walk{};

	if (bson_decoder_init_file(&file, fd, element) == 0) {
		file_result = decode(file, walk, &file_decoded);
	}

	vyr_close(fd);

	// A document that decodes whole from memory decodes the same from the file.
	if (memory_result == 0 && (file_result != 0 || file_decoded != memory_decoded)) {
		__builtin_trap();
	}

	if (memory_result == 0 && memory_decoded > memory.total_document_size) {
		__builtin_trap();
	}

	fuzz_support::check_descriptors_closed(free_descriptor);
	return 0;
}

} // namespace bson_fuzz
