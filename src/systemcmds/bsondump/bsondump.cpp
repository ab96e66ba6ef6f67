/*
 * The bsondump command: prints the elements of a BSON parameter file, or checks (and repairs)
 * the document length stored at its start.
 */
#define MODULE_NAME "bsondump"

#include <lib/parameters/tinybson/tinybson.h>
#include <vyr/fs.h>
#include <vyr/print.h>
#include <vyr_common/log.h>
#include <vyr_platform_common/module_usage.h>

#include <errno.h>
#include <string.h>

// Exit status: 0 after a full listing or when docsize leaves the file as it is, 1 when the first
// open fails or docsize has filled in the length, -1 for the other failures.
extern "C" int bsondump_main(int argc, char *argv[]);

namespace
{

void print_usage()
{
	PRINT_MODULE_USAGE_NAME_SIMPLE("bsondump docsize", "command");
	PRINT_MODULE_USAGE_ARG("<file>", "The BSON file to decode for document size.", false);
	PRINT_MODULE_USAGE_NAME_SIMPLE("bsondump", "command");
	PRINT_MODULE_USAGE_ARG("<file>", "The BSON file to decode and print.", false);
}

// Decoder callback for a listing. It returns 0 at the end marker and 1 for the rest, the same sign
// convention that decode() loops on.
int print_element(bson_decoder_t decoder, bson_node_t node)
{
	switch (node->type) {
	case BSON_EOO:
		vyr_printf("BSON_EOO\n");
		return 0;

	case BSON_DOUBLE:
		vyr_printf("BSON_DOUBLE: %s = %.6f\n", node->name, node->d);
		return 1;

	case BSON_BOOL:
		vyr_printf("BSON_BOOL:   %s = %d\n", node->name, node->b);
		return 1;

	case BSON_INT32:
		vyr_printf("BSON_INT32:  %s = %li\n", node->name, static_cast<long>(node->i));
		return 1;

	case BSON_INT64:
		vyr_printf("BSON_INT64:  %s = %lli\n", node->name, static_cast<long long>(node->i64));
		return 1;

	default:
		// Strings and binary blobs land here as well. Returning 1 rather than an error keeps the
		// listing going, so the elements behind them are still printed.
		vyr_printf("ERROR %s unhandled bson type %d\n", node->name, node->type);
		return 1;
	}
}

// Silent counterpart of print_element with the same return values: docsize walks the file only for
// the totals the decoder collects on the way.
int count_element(bson_decoder_t decoder, bson_node_t node)
{
	return node->type == BSON_EOO ? 0 : 1;
}

// Decodes the whole file; the last result of bson_decoder_next. *started is false when the
// decoder could not start (it said why).
int decode(int fd, bson_decoder_t decoder, bson_decoder_callback callback, bool print_size, bool *started)
{
	*started = bson_decoder_init_file(decoder, fd, callback) == 0;

	if (!*started) {
		return -1;
	}

	// The saved length is known once the decoder has started, so it can be printed ahead of the
	// first element.
	if (print_size) {
		vyr_printf("BSON document size %ld\n", static_cast<long>(decoder->total_document_size));
	}

	int result;

	// A positive result means more elements follow, 0 means the end marker was reached, and a
	// negative one is an error that the callers hand to report_error.
	do {
		result = bson_decoder_next(decoder);
	} while (result > 0);

	return result;
}

// Turns a negative decode result into the exit status -1. Running out of data is only a warning;
// the other codes are logged as errors with their number.
int report_error(int result)
{
	if (result == -ENODATA) {
		VYR_WARN("no data");

	} else {
		VYR_ERR("failed (%d)", result);
	}

	return -1;
}

int dump(const char *file)
{
	const int fd = vyr_open(file, O_RDONLY);

	if (fd < 0) {
		VYR_ERR("open '%s' failed (%i)", file, fd);
		return 1;
	}

	vyr_printf("[bsondump] reading from %s\n", file);
	bson_decoder_s decoder;
	bool started;
	const int result = decode(fd, &decoder, print_element, true, &started);
	// Closed before the results are looked at, so that no return below has to do it. The totals
	// are in the local decoder and outlive the descriptor.
	vyr_close(fd);

	if (!started) {
		return -1;
	}

	if (result != 0) {
		return report_error(result);
	}

	vyr_printf("BSON decoded %ld bytes (double:%u, string:%u, bin:%u, bool:%u, int32:%u, int64:%u)\n",
		   static_cast<long>(decoder.total_decoded_size), decoder.count_node_double, decoder.count_node_string,
		   decoder.count_node_bindata, decoder.count_node_bool, decoder.count_node_int32, decoder.count_node_int64);
	return 0;
}

int docsize(const char *file)
{
	int fd = vyr_open(file, O_RDONLY);

	if (fd < 0) {
		VYR_ERR("open '%s' failed (%i)", file, fd);
		return 1;
	}

	bson_decoder_s decoder;
	bool started;
	const int result = decode(fd, &decoder, count_element, false, &started);
	vyr_close(fd);

	if (!started) {
		return -1;
	}

	if (result != 0) {
		return report_error(result);
	}

	const long decoded = decoder.total_decoded_size;
	const long saved = decoder.total_document_size;
	VYR_INFO("DECODED_SIZE:%ld SAVED_SIZE:%ld\n", decoded, saved);

	// Only a saved length of zero in front of decoded data is repaired. A nonzero length is left
	// alone, even when it differs from the decoded size.
	if (saved != 0 || decoded == 0) {
		return 0;
	}

	// A document whose writer never came back to fill in the length: fill it in now.
	VYR_WARN("Mismatch in BSON sizes and saved size is zero. Setting document size to decoded size.");
	// The check ran on a read-only descriptor; write access is asked for only now that the file
	// has to change.
	fd = vyr_open(file, O_RDWR);

	if (fd < 0) {
		VYR_ERR("Failed to re-open source file for reading and writing");
		return -1;
	}

	if (vyr_lseek(fd, 0, SEEK_SET) != 0) {
		VYR_ERR("Failed to seek to the beginning of the file");
		vyr_close(fd);
		return -1;
	}

	// BSON keeps its length as four bytes, lowest first, whatever the byte order of the processor:
	// a decoded size of 300 (0x12C) becomes 2C 01 00 00.
	const uint8_t length[4] = {static_cast<uint8_t>(decoded), static_cast<uint8_t>(decoded >> 8),
				   static_cast<uint8_t>(decoded >> 16), static_cast<uint8_t>(decoded >> 24)
				  };

	// A short write counts as a failure too, since it would leave a length made of old and new
	// bytes.
	if (vyr_write(fd, length, sizeof(length)) != static_cast<ssize_t>(sizeof(length))) {
		VYR_ERR("Failed to write the corrected size to the file");
		vyr_close(fd);
		return -1;
	}

	vyr_close(fd);
	return 1;
}

} // namespace

int bsondump_main(int argc, char *argv[])
{
	if (argc < 2) {
		VYR_ERR("Invalid number of arguments.");
		print_usage();
		return -1;
	}

	// Compared before anything is taken as a file name, so a file called just docsize has to be
	// given with a path to be dumped.
	if (strcmp(argv[1], "docsize") == 0) {
		if (argc != 3) {
			VYR_INFO("Usage: bsondump docsize <file>");
			print_usage();
			return -1;
		}

		return docsize(argv[2]);
	}

	return dump(argv[1]);
}
