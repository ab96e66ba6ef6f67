/*
 * BSON encoder and decoder for parameter documents (see tinybson.h).
 */
#define MODULE_NAME "tinybson"

#include "tinybson.h"

#include <vyr/fs.h>
#include <vyr_common/log.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Encodes and decodes parameter documents on one of two backends picked by the descriptor: an fd
// of 0 or more goes through vyr_read and vyr_write, a negative one through memory. Decoder reads
// pass through read_bytes and encoder output through write_bytes, which keep the running sizes. An
// encoder starts with a zero length, takes elements, and needs bson_encoder_fini to add the
// terminator and fill in the real length. A decoder reads the length at init, then delivers one
// element per bson_decoder_next, leaving string and binary data pending. The first failure sets a
// dead flag that holds until the next init.
constexpr size_t kGrowStep = 128;
constexpr uint8_t kErasedFlash = 0xFF;

// The 32-byte name and two one-byte enums end at 34, and the union's 8-byte alignment moves it to
// 40. Changing a member before the union stops the build here.
static_assert(offsetof(bson_node_s, i) == 40, "value union at offset 40");

// Returns -1 in every case, so a caller can log, mark its coder dead and fail in one return
// statement. A reason longer than 95 characters is cut.
__attribute__((format(printf, 2, 3))) int kill(bool *dead, const char *fmt, ...)
{
	char reason[96];
	va_list args;
	va_start(args, fmt);
	vsnprintf(reason, sizeof(reason), fmt, args);
	va_end(args);
	VYR_ERR("killed: %s", reason);
	*dead = true;
	return -1;
}

bool check_alive(bool dead)
{
	if (dead) {
		VYR_ERR("coder dead");
		return false;
	}

	return true;
}

/* ---- decoder ---- */

// Reads exactly len bytes; 0 or -1 (the caller kills with its own reason).
int read_bytes(bson_decoder_t d, void *out, size_t len)
{
	if (d->fd >= 0) {
		uint8_t *p = static_cast<uint8_t *>(out);
		size_t got = 0;

		// A short read is continued until len bytes have arrived; end of file (0) and an error
		// (negative) both end in -1.
		while (got < len) {
			const ssize_t n = vyr_read(d->fd, p + got, len - got);

			if (n <= 0) {
				return -1;
			}

			got += static_cast<size_t>(n);
		}

	} else {
		// Testing bufpos against bufsize first keeps the subtraction from wrapping. That case is
		// real: a length field of 3 sets bufsize to 3 while bufpos is already 4.
		if (d->buf == nullptr || d->bufpos > d->bufsize || len > d->bufsize - d->bufpos) {
			VYR_ERR(d->buf == nullptr ? "buffer too small for read" : "not enough data for read");
			return -1;
		}

		memcpy(out, d->buf + d->bufpos, len);
		d->bufpos += len;
	}

	d->total_decoded_size += static_cast<int32_t>(len);
	return 0;
}

int read_int8(bson_decoder_t d, uint8_t *v) { return read_bytes(d, v, 1); }

int read_int32(bson_decoder_t d, int32_t *v)
{
	uint8_t b[4];

	if (read_bytes(d, b, sizeof(b)) != 0) {
		return -1;
	}

	*v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
				  static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
	return 0;
}

int read_int64(bson_decoder_t d, int64_t *v)
{
	uint8_t b[8];

	if (read_bytes(d, b, sizeof(b)) != 0) {
		return -1;
	}

	uint64_t u = 0;

	// Goes from the highest byte down, so the result does not depend on the host's byte order.
	for (int i = 7; i >= 0; i--) {
		u = u << 8 | b[i];
	}

	*v = static_cast<int64_t>(u);
	return 0;
}

int read_double(bson_decoder_t d, double *v)
{
	int64_t bits;

	if (read_int64(d, &bits) != 0) {
		return -1;
	}

	memcpy(v, &bits, sizeof(*v));
	return 0;
}

// Skips by reading rather than seeking, which works for both backends and keeps total_decoded_size
// right. 150 pending bytes go in reads of 64, 64 and 22.
int discard_pending(bson_decoder_t d)
{
	uint8_t scratch[64];

	while (d->pending > 0) {
		const size_t n = d->pending < static_cast<int32_t>(sizeof(scratch)) ? static_cast<size_t>(d->pending) : sizeof(scratch);

		if (read_bytes(d, scratch, n) != 0) {
			return -1;
		}

		d->pending -= static_cast<int32_t>(n);
	}

	return 0;
}

void decoder_reset(bson_decoder_t d, int fd, const uint8_t *buf, size_t bufsize, bson_decoder_callback callback)
{
	*d = bson_decoder_s{};
	d->fd = fd;
	d->buf = buf;
	d->bufsize = bufsize;
	d->callback = callback;
	// The terminator takes this from 1 to 0, which bson_decoder_next treats as the end.
	d->nesting = 1;
}

/* ---- encoder ---- */

int write_bytes(bson_encoder_t e, const void *data, size_t len)
{
	const uint8_t *src = static_cast<const uint8_t *>(data);

	if (e->fd >= 0) {
		if (e->buf == nullptr || e->bufsize == 0) {
			const ssize_t n = vyr_write(e->fd, src, len);

			// A partial write counts as a failure too and is reported as EIO, since only a
			// negative result carries an error number.
			if (n != static_cast<ssize_t>(len)) {
				const int err = n < 0 ? static_cast<int>(-n) : EIO;
				return kill(&e->dead, "file write error %d, errno:%d (%s)", static_cast<int>(n), err, strerror(err));
			}

		} else {
			size_t done = 0;

			while (done < len) {
				// Flushes only when more data arrives for a full buffer, so the last bytes stay
				// here until bson_encoder_fini. With 8 bytes of buffer holding 5, a 7-byte name
				// puts in 3, flushes 8, then stores the other 4.
				if (e->bufpos == e->bufsize) {
					const ssize_t n = vyr_write(e->fd, e->buf, e->bufpos);

					if (n != static_cast<ssize_t>(e->bufpos)) {
						const int err = n < 0 ? static_cast<int>(-n) : EIO;
						return kill(&e->dead, "file write error %d, errno:%d (%s)", static_cast<int>(n), err, strerror(err));
					}

					e->bufpos = 0;
				}

				const size_t chunk = len - done < e->bufsize - e->bufpos ? len - done : e->bufsize - e->bufpos;
				memcpy(e->buf + e->bufpos, src + done, chunk);
				e->bufpos += chunk;
				done += chunk;
			}
		}

	} else {
		if (len > e->bufsize - e->bufpos) {
			if (!e->realloc_ok) {
				return kill(&e->dead, "fixed-size buffer overflow");
			}

			size_t size = e->bufsize;

			// Grows by whole steps until the data fits: with 120 of 128 bytes used, 20 more bytes
			// lead to 256. The first write starts from a null buffer of size 0, where realloc acts
			// as malloc.
			while (len > size - e->bufpos) {
				size += kGrowStep;
			}

			// Kept in a separate pointer because a failed realloc leaves the old block allocated;
			// e->buf must still point to it so the caller can free it.
			void *grown = realloc(e->buf, size);

			if (grown == nullptr) {
				return kill(&e->dead, "could not grow buffer");
			}

			e->buf = static_cast<uint8_t *>(grown);
			e->bufsize = size;
		}

		memcpy(e->buf + e->bufpos, src, len);
		e->bufpos += len;
	}

	e->total_document_size += static_cast<int32_t>(len);
	return 0;
}

void put_le(uint8_t *out, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++) {
		out[i] = static_cast<uint8_t>(v >> (8 * i));
	}
}

int write_int32(bson_encoder_t e, int32_t v)
{
	uint8_t b[4];
	put_le(b, static_cast<uint32_t>(v), 4);
	return write_bytes(e, b, sizeof(b));
}

int write_name(bson_encoder_t e, const char *name)
{
	const size_t len = name != nullptr ? strlen(name) : 0;

	// The decoder reads names of at most BSON_MAXNAME - 1 characters; a longer name would make a
	// document that cannot be read back.
	if (name == nullptr || len >= BSON_MAXNAME) {
		return kill(&e->dead, "node name too long");
	}

	return write_bytes(e, name, len + 1);
}

// The type byte and name may already be written when a later part fails, and nothing is rolled
// back. The dead flag set by write_bytes or write_name then keeps bson_encoder_fini from
// completing the partial document.
int append_element(bson_encoder_t e, bson_type_t type, const char *name, const uint8_t *value, size_t len,
		   const char *error)
{
	if (!check_alive(e->dead)) {
		return -1;
	}

	const uint8_t type_byte = type;

	if (write_bytes(e, &type_byte, 1) != 0 || write_name(e, name) != 0) {
		return -1;
	}

	if (write_bytes(e, value, len) != 0) {
		VYR_ERR("%s", error);
		return -1;
	}

	return 0;
}

} // namespace

int bson_decoder_init_file(bson_decoder_t decoder, int fd, bson_decoder_callback callback)
{
	decoder_reset(decoder, fd, nullptr, 0, callback);

	// A negative fd would send read_bytes down the memory path, so it is refused before the read.
	if (fd < 0 || read_int32(decoder, &decoder->total_document_size) != 0) {
		return kill(&decoder->dead, "failed reading length");
	}

	return 0;
}

int bson_decoder_init_buf(bson_decoder_t decoder, const void *buf, size_t bufsize, bson_decoder_callback callback)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(buf);
	// Until the length is known, allow just the length to be read.
	decoder_reset(decoder, -1, bytes, bufsize == 0 ? 4 : bufsize, callback);

	// A negative length has to be refused before the cast below, which would turn it into a huge
	// size.
	if (read_int32(decoder, &decoder->total_document_size) != 0 || decoder->total_document_size < 0) {
		return kill(&decoder->dead, "failed reading length");
	}

	const size_t length = static_cast<size_t>(decoder->total_document_size);

	// With bufsize 0 there is nothing to compare against: the caller must make sure the memory
	// holds as many bytes as the length field claims.
	if (bufsize != 0 && length > bufsize) {
		return kill(&decoder->dead, "document length larger than buffer");
	}

	// Reads stop at the document's end, not at the end of the memory that holds it: elements
	// that run past the length field are not the document's.
	decoder->bufsize = length;
	return 0;
}

int bson_decoder_next(bson_decoder_t decoder)
{
	bson_decoder_t d = decoder;

	if (!check_alive(d->dead)) {
		return -1;
	}

	if (d->nesting == 0) {
		return 0;
	}

	// Data the caller did not copy still lies before the next type byte and has to be passed
	// first.
	if (discard_pending(d) != 0) {
		return kill(&d->dead, "read error discarding pending bytes");
	}

	uint8_t type;

	if (read_int8(d, &type) != 0) {
		return kill(&d->dead, "read error on type byte");
	}

	// Sets the flag directly because kill would log; the separate result lets a caller tell erased
	// flash from a broken document.
	if (type == kErasedFlash) {
		d->dead = true;
		return -ENODATA;
	}

	bson_node_s &node = d->node;
	// The node is reused for the next element, so a callback that keeps the name or value must
	// copy it.
	node = bson_node_s{};
	node.type = static_cast<bson_type_t>(type);

	if (type == BSON_EOO) {
		d->nesting--;

	} else {
		size_t len = 0;

		for (;;) {
			// A name of 31 characters ends with its zero at index 31. With 32 characters the array
			// is full without a zero, so the last one is overwritten to make the name printable.
			if (len >= BSON_MAXNAME) {
				node.name[BSON_MAXNAME - 1] = '\0';
				return kill(&d->dead, "node name overflow, type:0x%02x, name:%.32s", type, node.name);
			}

			if (read_int8(d, reinterpret_cast<uint8_t *>(&node.name[len])) != 0) {
				return kill(&d->dead, "read error on node name");
			}

			if (node.name[len] == '\0') {
				break;
			}

			len++;
		}

		switch (type) {
		case BSON_DOUBLE:
			if (read_double(d, &node.d) != 0) {
				return kill(&d->dead, "read error on BSON_DOUBLE");
			}

			d->count_node_double++;
			break;

		case BSON_STRING:
			// The length counts the string's terminating zero: "hello" leaves 6 bytes pending.
			if (read_int32(d, &d->pending) != 0 || d->pending < 0) {
				return kill(&d->dead, "read error on BSON_STRING length");
			}

			d->count_node_string++;
			break;

		case BSON_BINDATA: {
				uint8_t subtype;

				if (read_int32(d, &d->pending) != 0 || d->pending < 0) {
					return kill(&d->dead, "read error on BSON_BINDATA size");
				}

				// The size does not count the subtype byte, so it is consumed here and pending
				// covers the data alone.
				if (read_int8(d, &subtype) != 0) {
					return kill(&d->dead, "read error on BSON_BINDATA subtype");
				}

				node.subtype = static_cast<bson_binary_subtype_t>(subtype);
				d->count_node_bindata++;
				break;
			}

		case BSON_BOOL: {
				uint8_t b;

				if (read_int8(d, &b) != 0) {
					return kill(&d->dead, "read error on BSON_BOOL");
				}

				node.b = b != 0;
				d->count_node_bool++;
				break;
			}

		case BSON_INT32:
			if (read_int32(d, &node.i) != 0) {
				return kill(&d->dead, "read error on BSON_INT");
			}

			d->count_node_int32++;
			break;

		case BSON_INT64:
			if (read_int64(d, &node.i64) != 0) {
				return kill(&d->dead, "read error on BSON_INT");
			}

			d->count_node_int64++;
			break;

		default:
			// The size of an unknown value is not known either, so the decoder cannot step over it
			// to the next element.
			return kill(&d->dead, "unsupported node type");
		}
	}

	// Without a callback the terminator also gives 1, and the end shows as 0 on the following
	// call. A callback's 0 does not mark the decoder as ended; it only tells the calling loop to
	// stop.
	return d->callback != nullptr ? d->callback(d, &node) : 1;
}

size_t bson_decoder_data_pending(bson_decoder_t decoder)
{
	return decoder->pending > 0 ? static_cast<size_t>(decoder->pending) : 0;
}

int bson_decoder_copy_data(bson_decoder_t decoder, void *buf)
{
	if (!check_alive(decoder->dead)) {
		return -1;
	}

	if (read_bytes(decoder, buf, bson_decoder_data_pending(decoder)) != 0) {
		return kill(&decoder->dead, "read error on pending data");
	}

	// Otherwise the next bson_decoder_next would skip this many bytes again and lose the elements
	// after the data.
	decoder->pending = 0;
	return 0;
}

int bson_encoder_init_buf_file(bson_encoder_t encoder, int fd, void *buf, size_t bufsize)
{
	*encoder = bson_encoder_s{};
	encoder->fd = fd;
	encoder->buf = static_cast<uint8_t *>(buf);
	encoder->bufsize = buf != nullptr ? bufsize : 0;

	if (fd < 0 || write_int32(encoder, 0) != 0) {
		VYR_ERR("write error on document length");
		encoder->dead = true;
		return -1;
	}

	return 0;
}

int bson_encoder_init_buf(bson_encoder_t encoder, void *buf, size_t bufsize)
{
	*encoder = bson_encoder_s{};
	encoder->fd = -1;
	encoder->buf = static_cast<uint8_t *>(buf);
	encoder->bufsize = buf != nullptr ? bufsize : 0;
	// Only a buffer the encoder allocated itself may be passed to realloc.
	encoder->realloc_ok = buf == nullptr;

	if (write_int32(encoder, 0) != 0) {
		VYR_ERR("write error on document length");
		return -1;
	}

	return 0;
}

int bson_encoder_append_int32(bson_encoder_t encoder, const char *name, int32_t value)
{
	uint8_t b[4];
	put_le(b, static_cast<uint32_t>(value), 4);
	return append_element(encoder, BSON_INT32, name, b, sizeof(b), "write error on BSON_INT32");
}

int bson_encoder_append_double(bson_encoder_t encoder, const char *name, double value)
{
	uint64_t bits;
	memcpy(&bits, &value, sizeof(bits));
	uint8_t b[8];
	put_le(b, bits, 8);
	return append_element(encoder, BSON_DOUBLE, name, b, sizeof(b), "write error on BSON_DOUBLE");
}

int bson_encoder_fini(bson_encoder_t encoder)
{
	bson_encoder_t e = encoder;

	if (!check_alive(e->dead)) {
		return -1;
	}

	const uint8_t terminator = BSON_EOO;

	if (write_bytes(e, &terminator, 1) != 0) {
		VYR_ERR("write error on document terminator");
		return -1;
	}

	uint8_t length[4];
	// The total now covers the length field, the elements and the terminator. The length bytes are
	// written below without write_bytes, so they are not counted twice.
	put_le(length, static_cast<uint32_t>(e->total_document_size), 4);

	if (e->fd >= 0) {
		// Buffered bytes must go out before the seek, or they would land over the start of the
		// document. Since the length goes to offset 0, the document has to begin at the start of
		// the file.
		if (e->buf != nullptr && e->bufpos > 0) {
			const ssize_t n = vyr_write(e->fd, e->buf, e->bufpos);

			if (n != static_cast<ssize_t>(e->bufpos)) {
				return kill(&e->dead, "write error");
			}

			e->bufpos = 0;
		}

		// The length is known only now: go back and fill it in.
		if (vyr_lseek(e->fd, 0, SEEK_SET) != 0 || vyr_write(e->fd, length, sizeof(length)) != static_cast<ssize_t>(sizeof(length))) {
			return kill(&e->dead, "write error on document length");
		}

	} else {
		// Init has already stored a 4-byte placeholder, so the buffer exists and is large enough.
		memcpy(e->buf, length, sizeof(length));
	}

	return 0;
}

int bson_encoder_buf_size(bson_encoder_t encoder)
{
	if (encoder->fd >= 0 || encoder->dead) {
		return -1;
	}

	return static_cast<int>(encoder->bufpos);
}

void *bson_encoder_buf_data(bson_encoder_t encoder)
{
	// Works on a dead encoder as well, so a grown buffer can still be freed after a failure. Fetch
	// the pointer again after an append, since growing may move the block.
	return encoder->fd >= 0 ? nullptr : encoder->buf;
}
