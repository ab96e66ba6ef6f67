/*
 * Serialises the log stream into buffers supplied by the caller, one file header or message per
 * call, and keeps no state between calls. The message builders work out their body length, let
 * header() check it and write the first three bytes, and fill in the payload only when it returned
 * a nonzero total. That total is also their return value, so 0 means there is nothing to write
 * out. Builders with a textual key go through make_key() first. Choosing which parameter defaults
 * to write is separate from encoding them.
 */
#include "messages.h"

#include <stdio.h>
#include <string.h>

namespace vyr::logger
{

namespace
{

void put_u16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}

// Shifting emits the lowest byte first whatever the host's byte order, and out may be unaligned,
// as it is at offset 4 of a logging message.
void put_u64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; i++) {
		p[i] = static_cast<uint8_t>(v >> (8 * i));
	}
}

// Writes the 3-byte header for a body of body_len bytes; 0 when it does not fit.
size_t header(uint8_t *out, size_t capacity, VOriMessageType type, size_t body_len)
{
	// The length limit is tested first, so the addition cannot wrap and the narrowing to 16 bits
	// below loses nothing. On failure out is left untouched.
	if (body_len > UINT16_MAX || capacity < VORI_MSG_HEADER_LEN + body_len) {
		return 0;
	}

	put_u16(out, static_cast<uint16_t>(body_len));
	out[2] = static_cast<uint8_t>(type);
	return VORI_MSG_HEADER_LEN + body_len;
}

// A key "<type> <name>" or "<type>[<n>] <name>" into buf; its length, or 0 when it does not fit.
size_t make_key(char *buf, size_t size, const char *type, const char *name, long array_len)
{
	// A negative array_len selects the form without brackets; 0 still gives "[0]".
	const int n = array_len >= 0 ? snprintf(buf, size, "%s[%ld] %s", type, array_len, name)
		      : snprintf(buf, size, "%s %s", type, name);
	// snprintf returns the length the full text needs, so n >= size means the key was cut. A key
	// of exactly size characters fails too, because the terminator needs a place.
	return (n <= 0 || static_cast<size_t>(n) >= size) ? 0 : static_cast<size_t>(n);
}

} // namespace

int vori_select_parameter_defaults(const void *value4, const void *system_default4, const void *setup_default4,
				   uint8_t kinds[2])
{
	int n = 0;

	if (memcmp(system_default4, setup_default4, 4) != 0) {
		// With value 1, system default 5 and setup default 9 both tests hold and kinds becomes {2,
		// 1}; with value 9 only the system kind is written.
		if (memcmp(value4, setup_default4, 4) != 0) {
			kinds[n++] = VORI_DEFAULT_TYPE_CURRENT_SETUP;
		}

		if (memcmp(value4, system_default4, 4) != 0) {
			kinds[n++] = VORI_DEFAULT_TYPE_SYSTEM;
		}

	} else if (memcmp(value4, system_default4, 4) != 0) {
		kinds[n++] = VORI_DEFAULT_TYPE_SYSTEM | VORI_DEFAULT_TYPE_CURRENT_SETUP;
	}

	return n;
}

size_t vori_file_header(uint8_t *out, size_t capacity, uint64_t start_time_us)
{
	if (capacity < VORI_HEADER_LEN) {
		return 0;
	}

	memcpy(out, VORI_MAGIC, sizeof(VORI_MAGIC));
	out[7] = VORI_FILE_VERSION;
	put_u64(out + 8, start_time_us);
	return VORI_HEADER_LEN;
}

size_t vori_flag_bits(uint8_t *out, size_t capacity)
{
	// The struct size includes the three header bytes, so they are subtracted to get the body: 43
	// - 3 = 40.
	const size_t len = header(out, capacity, VOriMessageType::FLAG_BITS, sizeof(vori_message_flag_bits_s) - 3);

	if (len != 0) {
		// Clearing the body first leaves the one flag set below as its only nonzero byte.
		memset(out + 3, 0, len - 3);
		out[3] = VORI_COMPAT_FLAG0_DEFAULT_PARAMETERS_MASK;
	}

	return len;
}

size_t vori_format(uint8_t *out, size_t capacity, const char *format_text, size_t len)
{
	if (len > VORI_FORMAT_MAX) {
		return 0;
	}

	const size_t total = header(out, capacity, VOriMessageType::FORMAT, len);

	if (total != 0) {
		memcpy(out + 3, format_text, len);
	}

	return total;
}

static size_t info_common(uint8_t *out, size_t capacity, const char *key, size_t key_len, const void *value,
			  size_t value_len)
{
	// This bound also guarantees that key_len fits the single length byte at out[3].
	if (key_len + value_len > VORI_INFO_MAX) {
		return 0;
	}

	// The extra 1 is the key-length byte, which tells a reader where the key ends and the value
	// starts.
	const size_t total = header(out, capacity, VOriMessageType::INFO, 1 + key_len + value_len);

	if (total != 0) {
		out[3] = static_cast<uint8_t>(key_len);
		memcpy(out + 4, key, key_len);
		memcpy(out + 4 + key_len, value, value_len);
	}

	return total;
}

size_t vori_info_string(uint8_t *out, size_t capacity, const char *name, const char *value)
{
	// One byte more than the limit leaves room for the terminator, which is never copied into the
	// message.
	char key[VORI_INFO_MAX + 1];
	const size_t value_len = strlen(value);
	// The value's length becomes part of the key, so "Vyr" under sys_name gives "char[3]
	// sys_name".
	const size_t key_len = make_key(key, sizeof(key), "char", name, static_cast<long>(value_len));
	return key_len == 0 ? 0 : info_common(out, capacity, key, key_len, value, value_len);
}

size_t vori_info_number(uint8_t *out, size_t capacity, const char *type, const char *name, const void *value,
			size_t value_len)
{
	char key[VORI_INFO_MAX + 1];
	const size_t key_len = make_key(key, sizeof(key), type, name, -1);
	return key_len == 0 ? 0 : info_common(out, capacity, key, key_len, value, value_len);
}

size_t vori_info_multiple(uint8_t *out, size_t capacity, bool is_continued, const char *key_type, const char *name,
			  const void *value, size_t value_len)
{
	char key[VORI_INFO_MULTIPLE_MAX + 1];
	const size_t key_len = make_key(key, sizeof(key), key_type, name, static_cast<long>(value_len));

	// The key buffer can hold up to 1200 characters, so the one-byte length field needs its own
	// check here.
	if (key_len == 0 || key_len > UINT8_MAX || key_len + value_len > VORI_INFO_MULTIPLE_MAX) {
		return 0;
	}

	const size_t total = header(out, capacity, VOriMessageType::INFO_MULTIPLE, 2 + key_len + value_len);

	if (total != 0) {
		out[3] = is_continued ? 1 : 0;
		out[4] = static_cast<uint8_t>(key_len);
		memcpy(out + 5, key, key_len);
		memcpy(out + 5 + key_len, value, value_len);
	}

	return total;
}

size_t vori_parameter(uint8_t *out, size_t capacity, const char *type, const char *name, const void *value4)
{
	char key[UINT8_MAX + 1];
	const size_t key_len = make_key(key, sizeof(key), type, name, -1);
	// The 5 is the key-length byte plus the four value bytes. The key buffer already caps key_len
	// at 255, so it fits that byte.
	const size_t total = key_len == 0 ? 0 : header(out, capacity, VOriMessageType::PARAMETER, key_len + 5);

	if (total != 0) {
		out[3] = static_cast<uint8_t>(key_len);
		memcpy(out + 4, key, key_len);
		memcpy(out + 4 + key_len, value4, 4);
	}

	return total;
}

size_t vori_parameter_default(uint8_t *out, size_t capacity, uint8_t default_types, const char *type,
			      const char *name, const void *value4)
{
	char key[UINT8_MAX + 1];
	const size_t key_len = make_key(key, sizeof(key), type, name, -1);
	// One byte more than a P message, for default_types, which shifts the key length and the key
	// along by one.
	const size_t total = key_len == 0 ? 0 : header(out, capacity, VOriMessageType::PARAMETER_DEFAULT, key_len + 6);

	if (total != 0) {
		out[3] = default_types;
		out[4] = static_cast<uint8_t>(key_len);
		memcpy(out + 5, key, key_len);
		memcpy(out + 5 + key_len, value4, 4);
	}

	return total;
}

size_t vori_add_logged(uint8_t *out, size_t capacity, uint8_t multi_id, uint16_t msg_id, const char *name)
{
	const size_t name_len = strlen(name);
	// The 3 covers multi_id and the two bytes of msg_id. The name carries no length of its own; it
	// runs to the end of the body.
	const size_t total = header(out, capacity, VOriMessageType::ADD_LOGGED_MSG, name_len + 3);

	if (total != 0) {
		out[3] = multi_id;
		put_u16(out + 4, msg_id);
		memcpy(out + 6, name, name_len);
	}

	return total;
}

size_t vori_data(uint8_t *out, size_t capacity, uint16_t msg_id, const void *record, size_t data_len)
{
	// The 2 is the msg_id. data_len may be shorter than the record, which is how trailing padding
	// is left out.
	const size_t total = header(out, capacity, VOriMessageType::DATA, data_len + 2);

	if (total != 0) {
		put_u16(out + 3, msg_id);
		memcpy(out + 5, record, data_len);
	}

	return total;
}

size_t vori_logging(uint8_t *out, size_t capacity, uint8_t severity, uint64_t timestamp, const char *text)
{
	// Reads at most 127 bytes of text, so longer text is cut rather than refused.
	const size_t text_len = strnlen(text, VORI_LOG_TEXT_MAX);
	// The 9 is the severity digit plus the eight timestamp bytes.
	const size_t total = header(out, capacity, VOriMessageType::LOGGING, text_len + 9);

	if (total != 0) {
		// The mask keeps the result within '0' to '7'; a severity of 12 would come out as '4'.
		out[3] = static_cast<uint8_t>('0' + (severity & 7));
		put_u64(out + 4, timestamp);
		memcpy(out + 12, text, text_len);
	}

	return total;
}

size_t vori_sync(uint8_t *out, size_t capacity)
{
	const size_t total = header(out, capacity, VOriMessageType::SYNC, sizeof(VORI_SYNC_MAGIC));

	if (total != 0) {
		memcpy(out + 3, VORI_SYNC_MAGIC, sizeof(VORI_SYNC_MAGIC));
	}

	return total;
}

size_t vori_dropout(uint8_t *out, size_t capacity, uint64_t dropout_start_us, uint64_t now_us)
{
	const size_t total = header(out, capacity, VOriMessageType::DROPOUT, 2);

	if (total != 0) {
		// Comparing first keeps the unsigned subtraction from wrapping when the clock went back.
		// Division drops the remainder, so 250999 us gives 250 ms.
		const uint64_t ms = now_us > dropout_start_us ? (now_us - dropout_start_us) / 1000 : 0;
		put_u16(out + 3, static_cast<uint16_t>(ms));
	}

	return total;
}

} // namespace vyr::logger
