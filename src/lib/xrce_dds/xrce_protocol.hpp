/*
 * DDS-XRCE wire constants and small helpers: message and submessage headers, submessage ids,
 * object kinds and ids, stream ids, status codes, creation modes, endpoint QoS flags.
 *
 * Message header: session id, stream id, sequence number (uint16 little-endian), then the 4-byte
 * client key (most significant byte first) only for session ids below 0x80. Submessage header:
 * id, flags, payload length (uint16 little-endian); every submessage header starts at a multiple
 * of 4 from the message start. This client always sends little-endian payloads (flag 0x01).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xrce
{

// Submessage ids.
enum SubmessageId : uint8_t {
	SUBMSG_CREATE_CLIENT = 0,
	SUBMSG_CREATE = 1,
	SUBMSG_GET_INFO = 2,
	SUBMSG_DELETE = 3,
	SUBMSG_STATUS_AGENT = 4,
	SUBMSG_STATUS = 5,
	SUBMSG_INFO = 6,
	SUBMSG_WRITE_DATA = 7,
	SUBMSG_READ_DATA = 8,
	SUBMSG_DATA = 9,
	SUBMSG_ACKNACK = 10,
	SUBMSG_HEARTBEAT = 11,
	SUBMSG_RESET = 12,
	SUBMSG_FRAGMENT = 13,
	SUBMSG_TIMESTAMP = 14,
	SUBMSG_TIMESTAMP_REPLY = 15,
};

// Submessage flags.
constexpr uint8_t FLAG_LITTLE_ENDIAN = 0x01;
constexpr uint8_t FLAG_REUSE = 0x02;
constexpr uint8_t FLAG_REPLACE = 0x04;
constexpr uint8_t FLAG_LAST_FRAGMENT = 0x02;
constexpr uint8_t DATA_FORMAT_MASK = 0x0E;
constexpr uint8_t FORMAT_DATA = 0x00;

// Object kinds: the low 4 bits of an object id.
enum ObjectKind : uint8_t {
	OBJK_INVALID = 0x00,
	OBJK_PARTICIPANT = 0x01,
	OBJK_TOPIC = 0x02,
	OBJK_PUBLISHER = 0x03,
	OBJK_SUBSCRIBER = 0x04,
	OBJK_DATAWRITER = 0x05,
	OBJK_DATAREADER = 0x06,
	OBJK_REQUESTER = 0x07,
	OBJK_REPLIER = 0x08,
	OBJK_AGENT = 0x0D,
	OBJK_CLIENT = 0x0E,
};

// Representation formats of a CREATE.
constexpr uint8_t REPRESENTATION_BY_REFERENCE = 0x01;
constexpr uint8_t REPRESENTATION_AS_XML = 0x02;
constexpr uint8_t REPRESENTATION_IN_BINARY = 0x03;

// Creation modes (CREATE flags).
constexpr uint8_t CREATION_REUSE = FLAG_REUSE;
constexpr uint8_t CREATION_REPLACE = FLAG_REPLACE;

// Status codes; 0x00 and 0x01 are success. STATUS_NONE marks "no answer yet" (never on the wire).
constexpr uint8_t STATUS_OK = 0x00;
constexpr uint8_t STATUS_OK_MATCHED = 0x01;
constexpr uint8_t STATUS_ERR_DDS_ERROR = 0x80;
constexpr uint8_t STATUS_ERR_INVALID_DATA = 0x85;
constexpr uint8_t STATUS_NONE = 0xFF;

inline bool status_is_success(uint8_t status) { return status == STATUS_OK || status == STATUS_OK_MATCHED; }

// Endpoint QoS flags of a binary data writer or reader.
constexpr uint16_t QOS_RELIABLE = 0x0001;
constexpr uint16_t QOS_KEEP_LAST = 0x0002;
constexpr uint16_t QOS_OWNERSHIP_EXCLUSIVE = 0x0004;
constexpr uint16_t QOS_TRANSIENT_LOCAL = 0x0008;
constexpr uint16_t QOS_TRANSIENT = 0x0010;
constexpr uint16_t QOS_PERSISTENT = 0x0020;

// Session ids: 0x81 carries no key in the header; before a session, 0x80 (its id & 0x80).
constexpr uint8_t SESSION_ID_WITHOUT_KEY = 0x81;
constexpr uint8_t SESSION_ID_NONE_WITHOUT_KEY = 0x80;

// Stream ids: 0x00 none, 0x01-0x7F best effort, 0x80-0xFF reliable.
constexpr uint8_t STREAM_NONE = 0x00;
inline bool stream_is_reliable(uint8_t stream_id) { return stream_id >= 0x80; }
inline bool stream_is_best_effort(uint8_t stream_id) { return stream_id >= 0x01 && stream_id < 0x80; }

// Reserved object ids (as 16-bit values) and request ids.
constexpr uint16_t OBJECT_ID_AGENT = 0xFFFD;
constexpr uint16_t OBJECT_ID_CLIENT = 0xFFFE;
constexpr uint16_t REQUEST_ID_LOGOUT = 0x0002;
constexpr uint16_t REQUEST_ID_PING = 0x000A;
constexpr uint16_t REQUEST_ID_FIRST_GENERATED = 0x000A;

// GET_INFO mask bits.
constexpr uint32_t INFO_CONFIGURATION = 0x00000001;
constexpr uint32_t INFO_ACTIVITY = 0x00000002;

// CREATE_CLIENT constants: cookie "XRCE", version 1.0, vendor.
constexpr uint8_t XRCE_COOKIE[4] = {'X', 'R', 'C', 'E'};
constexpr uint8_t XRCE_VERSION[2] = {0x01, 0x00};
constexpr uint8_t XRCE_VENDOR[2] = {0x01, 0x0F};

// An object id: a 12-bit id and a 4-bit kind; on the wire two bytes, (id << 4 | kind) big-endian.
struct ObjectId {
	uint16_t id{0};
	uint8_t kind{OBJK_INVALID};

	uint16_t raw() const { return static_cast<uint16_t>((id << 4) | (kind & 0x0F)); }
	static ObjectId from_raw(uint16_t raw) { return ObjectId{static_cast<uint16_t>(raw >> 4), static_cast<uint8_t>(raw & 0x0F)}; }
	bool operator==(const ObjectId &other) const { return raw() == other.raw(); }
	bool operator!=(const ObjectId &other) const { return !(*this == other); }
};

inline ObjectId make_object_id(uint16_t id, uint8_t kind) { return ObjectId{static_cast<uint16_t>(id & 0x0FFF), kind}; }

// The identity of a request sample (writer GUID, sequence number), returned with its reply.
struct SampleIdentity {
	uint8_t writer_guid_prefix[12];
	uint8_t entity_key[3];
	uint8_t entity_kind;
	int32_t sequence_high;
	uint32_t sequence_low;
};
constexpr size_t SAMPLE_IDENTITY_SIZE = 24;

// What the agent may deliver at most, and how fast (READ_DATA delivery control).
struct DeliveryControl {
	uint16_t max_samples;
	uint16_t max_elapsed_time;
	uint16_t max_bytes_per_second;
	uint16_t min_pace_period;
};
constexpr uint16_t DELIVERY_UNLIMITED = 0xFFFF;

// Sizes.
constexpr size_t MESSAGE_HEADER_SIZE = 4;
constexpr size_t MESSAGE_HEADER_SIZE_WITH_KEY = 8;
constexpr size_t SUBMESSAGE_HEADER_SIZE = 4;
// The serial transport's largest message; the agent is told mtu - 4 in CREATE_CLIENT.
constexpr size_t SERIAL_MTU = 512;

// 16-bit serial-number arithmetic of sequence numbers.
inline bool seq_less(uint16_t a, uint16_t b) { return a != b && static_cast<uint16_t>(b - a) < 0x8000; }
inline uint16_t seq_add(uint16_t a, uint16_t n) { return static_cast<uint16_t>(a + n); }

} // namespace xrce
