/*
 * A small BSON coder for parameter documents.
 *
 * The documents are standard BSON, little-endian: an int32 total length (counting its own 4 bytes
 * and the terminator), the elements, a 0 byte. An element is a type byte, a zero-terminated name
 * and the value. The encoder writes BSON_INT32 and BSON_DOUBLE elements; the decoder also reads
 * BSON_STRING and BSON_BINDATA (their data is left pending for the caller), BSON_BOOL and
 * BSON_INT64, and refuses every other type. Names are at most BSON_MAXNAME - 1 characters.
 *
 * A coder works on a file (a descriptor of vyr/fs.h) or on memory. Any error marks it dead and
 * logs "killed: <reason>" (module "tinybson"); a dead coder refuses every further call with -1.
 * A type byte 0xFF where an element should start is erased flash: the decoder marks itself dead
 * and returns -ENODATA without a message.
 *
 * Calling context: tasks. The memory encoder may grow its buffer (malloc/realloc) in steps of
 * 128 bytes; nothing else allocates.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

enum bson_type_t : uint8_t {
	BSON_EOO = 0,
	BSON_DOUBLE = 1,
	BSON_STRING = 2,
	BSON_OBJECT = 3,
	BSON_ARRAY = 4,
	BSON_BINDATA = 5,
	BSON_UNDEFINED = 6,
	BSON_BOOL = 8,
	BSON_DATE = 9,
	BSON_nullptr = 10,
	BSON_INT32 = 16,
	BSON_TIMESTAMP = 17,
	BSON_INT64 = 18,
};

enum bson_binary_subtype_t : uint8_t {
	BSON_BIN_BINARY = 0,
	BSON_BIN_USER = 128,
};

/* Bytes of a node name, terminator included. */
#define BSON_MAXNAME 32

/* One decoded element. */
struct bson_node_s {
	char name[BSON_MAXNAME];
	bson_type_t type;
	bson_binary_subtype_t subtype;
	union {
		int32_t i;
		int64_t i64;
		double d;
		bool b;
	};
};
typedef struct bson_node_s *bson_node_t;

struct bson_decoder_s;
typedef struct bson_decoder_s *bson_decoder_t;

/* Called for each element, the end of the document (BSON_EOO) included. Return > 0 to go on,
 * 0 to end the decoding, < 0 for an error (returned by bson_decoder_next). */
typedef int (*bson_decoder_callback)(bson_decoder_t decoder, bson_node_t node);

struct bson_decoder_s {
	int fd;                  /* file, or -1 for memory */
	const uint8_t *buf;      /* memory */
	size_t bufsize;
	size_t bufpos;
	bool dead;
	bson_decoder_callback callback;
	void *priv;              /* the caller's, for its callback; set after init */
	unsigned nesting;        /* 1 inside the document, 0 once it ended */
	struct bson_node_s node;
	int32_t pending;         /* bytes of the last element's data not yet consumed */
	int32_t total_document_size;
	int32_t total_decoded_size;
	uint16_t count_node_double;
	uint16_t count_node_string;
	uint16_t count_node_bindata;
	uint16_t count_node_bool;
	uint16_t count_node_int32;
	uint16_t count_node_int64;
};

/* Reads the document length from the file. 0, or -1 ("failed reading length"). */
int bson_decoder_init_file(bson_decoder_t decoder, int fd, bson_decoder_callback callback);
/* Decodes from memory. bufsize 0 takes the size from the document's length; a length larger than
 * a given bufsize is refused. 0 or -1. */
int bson_decoder_init_buf(bson_decoder_t decoder, const void *buf, size_t bufsize, bson_decoder_callback callback);
/* Decodes the next element and returns the callback's result; 0 once the document ended,
 * -ENODATA at erased flash, -1 on any error. Pending data of the previous element is skipped. */
int bson_decoder_next(bson_decoder_t decoder);
/* Reads the pending data of the last BSON_STRING or BSON_BINDATA element (all of it: the buffer
 * must hold bson_decoder_data_pending() bytes). 0 or -1. */
int bson_decoder_copy_data(bson_decoder_t decoder, void *buf);
size_t bson_decoder_data_pending(bson_decoder_t decoder);

struct bson_encoder_s {
	int fd;                  /* file, or -1 for memory */
	uint8_t *buf;            /* file: write buffer; memory: the document */
	size_t bufsize;
	size_t bufpos;
	bool realloc_ok;         /* memory: the buffer is ours and grows */
	bool dead;
	int32_t total_document_size; /* bytes written so far */
};
typedef struct bson_encoder_s *bson_encoder_t;

/* Encodes to a file through the caller's buffer of bufsize bytes (null: unbuffered). Writes the
 * placeholder length. 0 or -1. */
int bson_encoder_init_buf_file(bson_encoder_t encoder, int fd, void *buf, size_t bufsize);
/* Encodes to memory: into the caller's buffer of bufsize bytes, or, when buf is null, into a
 * buffer the encoder grows (freed by the caller with free(bson_encoder_buf_data())). 0 or -1. */
int bson_encoder_init_buf(bson_encoder_t encoder, void *buf, size_t bufsize);
int bson_encoder_append_int32(bson_encoder_t encoder, const char *name, int32_t value);
int bson_encoder_append_double(bson_encoder_t encoder, const char *name, double value);
/* Writes the terminator, flushes the file buffer and fills in the document length. 0 or -1. */
int bson_encoder_fini(bson_encoder_t encoder);
/* Bytes of a memory document; -1 for a file encoder or a dead one. */
int bson_encoder_buf_size(bson_encoder_t encoder);
/* The memory document, null for a file encoder. */
void *bson_encoder_buf_data(bson_encoder_t encoder);
