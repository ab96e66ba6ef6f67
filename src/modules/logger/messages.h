/*
 * The VOri byte stream: the file header and the messages the flight logger writes.
 *
 * Every message begins with a 3-byte header: msg_size (u16, little-endian: the bytes that follow
 * the header) and msg_type (one ASCII letter). The structures below are packed and laid out
 * exactly as on the wire (the target and the host are both little-endian). The builders fill a
 * caller's buffer and return the whole message length, or 0 when the message would not fit or
 * breaks its size limit; they allocate nothing.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vyr::logger
{

enum class VOriMessageType : uint8_t {
	FORMAT = 'F',
	DATA = 'D',
	INFO = 'I',
	INFO_MULTIPLE = 'M',
	PARAMETER = 'P',
	PARAMETER_DEFAULT = 'Q',
	ADD_LOGGED_MSG = 'A',
	REMOVE_LOGGED_MSG = 'R',
	SYNC = 'S',
	DROPOUT = 'O',
	LOGGING = 'L',
	LOGGING_TAGGED = 'C',
	FLAG_BITS = 'B',
};

static constexpr size_t VORI_HEADER_LEN = 16;
static constexpr size_t VORI_MSG_HEADER_LEN = 3;
static constexpr uint8_t VORI_MAGIC[7] = {'V', 'O', 'r', 'i', 0x01, 0x12, 0x35};
static constexpr uint8_t VORI_FILE_VERSION = 1;
static constexpr uint8_t VORI_SYNC_MAGIC[8] = {0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12};

static constexpr size_t VORI_FORMAT_MAX = 1600;     // format text of an F message
static constexpr size_t VORI_INFO_MAX = 255;        // key + value of an I message
static constexpr size_t VORI_INFO_MULTIPLE_MAX = 1200; // key + value of an M message
static constexpr size_t VORI_LOG_TEXT_MAX = 127;    // text of an L message

#pragma pack(push, 1)

struct vori_file_header_s {
	uint8_t magic[7];
	uint8_t version;
	uint64_t timestamp;
};

struct vori_message_header_s {
	uint16_t msg_size;
	uint8_t msg_type;
};

// B: bit 0 of compat_flags[0] says that the stream may carry parameter defaults (Q).
struct vori_message_flag_bits_s {
	uint16_t msg_size;
	uint8_t msg_type;
	uint8_t compat_flags[8];
	uint8_t incompat_flags[8];
	uint64_t appended_offsets[3];
};

struct vori_message_add_logged_s {
	uint16_t msg_size;
	uint8_t msg_type;
	uint8_t multi_id;
	uint16_t msg_id;
	// the topic name follows, without terminator
};

struct vori_message_dropout_s {
	uint16_t msg_size;
	uint8_t msg_type;
	uint16_t duration; // ms
};

struct vori_message_logging_s {
	uint16_t msg_size;
	uint8_t msg_type;
	uint8_t log_level; // ASCII digit '0' .. '7'
	uint64_t timestamp;
	// the text follows, without terminator
};

#pragma pack(pop)

static_assert(sizeof(vori_file_header_s) == 16, "file header is 16 bytes");
static_assert(sizeof(vori_message_flag_bits_s) == 43, "flag bits message is 43 bytes");
static_assert(sizeof(vori_message_dropout_s) == 5, "dropout message is 5 bytes");
static_assert(sizeof(vori_message_add_logged_s) == 6, "add-logged header is 6 bytes");
static_assert(sizeof(vori_message_logging_s) == 12, "logging header is 12 bytes");

// Flag for compat_flags[0]: the stream may contain parameter-default messages.
static constexpr uint8_t VORI_COMPAT_FLAG0_DEFAULT_PARAMETERS_MASK = 1;

// Parameter-default kinds of a Q message.
static constexpr uint8_t VORI_DEFAULT_TYPE_SYSTEM = 1;
static constexpr uint8_t VORI_DEFAULT_TYPE_CURRENT_SETUP = 2;

/*
 * Which parameter defaults to write for one parameter (4-byte values compared bit for bit):
 * when the airframe's default differs from the compiled one, each default that differs from the
 * value is written on its own (types 2 and 1); when both defaults agree and differ from the value
 * they are written once with both bits (3). Fills kinds[] (at most 2) and returns how many; each
 * kind's value is the airframe default for type 2, else the compiled default.
 */
int vori_select_parameter_defaults(const void *value4, const void *system_default4, const void *setup_default4,
				   uint8_t kinds[2]);

/* Message builders. Each writes the complete message, header included, into out (capacity
 * bytes) and returns its length; 0 when it does not fit or is over its limit. */
size_t vori_file_header(uint8_t *out, size_t capacity, uint64_t start_time_us);
size_t vori_flag_bits(uint8_t *out, size_t capacity);
size_t vori_format(uint8_t *out, size_t capacity, const char *format_text, size_t len);

/* I with a text value: key "char[<len>] <name>". */
size_t vori_info_string(uint8_t *out, size_t capacity, const char *name, const char *value);
/* I with a number: key "<type> <name>"; type is "int32_t", "uint32_t" or "uint64_t". */
size_t vori_info_number(uint8_t *out, size_t capacity, const char *type, const char *name, const void *value,
			size_t value_len);
/* M part: key "<key_type>[<len>] <name>" where key_type is "char" or "uint8_t". */
size_t vori_info_multiple(uint8_t *out, size_t capacity, bool is_continued, const char *key_type, const char *name,
			  const void *value, size_t value_len);
/* P with a 4-byte value; type "int32_t" or "float". */
size_t vori_parameter(uint8_t *out, size_t capacity, const char *type, const char *name, const void *value4);
size_t vori_parameter_default(uint8_t *out, size_t capacity, uint8_t default_types, const char *type,
			      const char *name, const void *value4);
size_t vori_add_logged(uint8_t *out, size_t capacity, uint8_t multi_id, uint16_t msg_id, const char *name);
/* D: msg_id and the first data_len bytes of the record. */
size_t vori_data(uint8_t *out, size_t capacity, uint16_t msg_id, const void *record, size_t data_len);
/* L: log_level is the severity 0..7, written as its ASCII digit; text cut at 127 characters. */
size_t vori_logging(uint8_t *out, size_t capacity, uint8_t severity, uint64_t timestamp, const char *text);
size_t vori_sync(uint8_t *out, size_t capacity);
/* O: the duration from dropout_start to now in ms, truncated to 16 bits (0 when now is earlier). */
size_t vori_dropout(uint8_t *out, size_t capacity, uint64_t dropout_start_us, uint64_t now_us);

} // namespace vyr::logger
