/*
 * Runs the client's side of an XRCE session over a Transport. The buffer_ methods,
 * prepare_output_stream among them, reserve room in an output stream through reserve_submessage,
 * and flush_output_streams sends it. Control messages such as session set-up, pings, time requests
 * and acknowledgements bypass the streams through send_control. Incoming messages pass from listen
 * through process_message to process_submessage, which calls the callbacks or sets the members
 * that waiting methods watch. init must come first, because it clears streams and callbacks, and a
 * stream must be created before anything is buffered on it.
 */
#include "xrce_session.hpp"

#include <string.h>

namespace xrce
{

namespace
{

// Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8.
constexpr size_t round_up4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

constexpr int64_t NS_PER_S = 1000000000;

// Most messages taken by one run_session_time(0): what is waiting, but not forever.
constexpr int MAX_DRAIN = 64;

void put_u16_le(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v & 0xFF);
	p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get_u16_le(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint16_t get_u16_be(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void put_u16_be(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v & 0xFF);
}

// Writes the 4-byte header without a client key, so it is complete just for session ids from 0x80
// up.
void put_message_header(uint8_t *p, uint8_t session_id, uint8_t stream_id, uint16_t seq)
{
	p[0] = session_id;
	p[1] = stream_id;
	put_u16_le(p + 2, seq);
}

// A Time_t (int32 seconds, uint32 nanoseconds) as nanoseconds.
bool get_time(CdrBuffer &in, int64_t &ns)
{
	int32_t seconds = 0;
	uint32_t nanoseconds = 0;
	const bool ok = in.get(seconds) && in.get(nanoseconds);
	// Seconds 5 and nanoseconds 250 give 5000000250. When a read fails ns is still written, so
	// callers must look at the result first.
	ns = static_cast<int64_t>(seconds) * NS_PER_S + nanoseconds;
	return ok;
}

} // namespace

// Puts the session back to its starting state. Streams and callbacks are dropped as well, so they
// have to be set up again after each call. The buffers belong to the caller and are merely
// forgotten here.
void Session::init(Transport &transport, uint32_t client_key)
{
	_transport = &transport;
	_key = client_key;
	_session_id = SESSION_ID_WITHOUT_KEY;
	// One below the first id, so that next_request_id hands out 0x000A first.
	_last_request_id = REQUEST_ID_FIRST_GENERATED - 1;
	_best_effort_out = OutputBestEffort{};
	_reliable_out = OutputReliable{};
	_reliable_in = InputReliable{};
	_best_effort_in = InputBestEffort{};
	_topic_callback = nullptr;
	_request_callback = nullptr;
	_time_callback = nullptr;
	_create_status = STATUS_NONE;
	_create_answered = false;
	_pong = false;
	_pre_session_pong = false;
	_timestamp_reply = false;
	_time_offset_ns = 0;
	_wait_requests = nullptr;
	_wait_status = nullptr;
	_wait_count = 0;
}

// Listens until done() holds or the time is up. done() is tested before the clock, so an answer
// that arrives in the last slice still counts, and a timeout of 0 tests once without listening.
template<typename Done>
bool Session::listen_until(Done done, int timeout_ms)
{
	const int64_t deadline = _clock.now_ms() + timeout_ms;

	while (!done()) {
		send_heartbeat_if_due();
		const int64_t left = deadline - _clock.now_ms();

		if (left <= 0) {
			return false;
		}

		// Waiting in slices of at most one heartbeat period lets heartbeats go out during a long
		// wait.
		listen(static_cast<int>(left < HEARTBEAT_PERIOD_MS ? left : HEARTBEAT_PERIOD_MS));
	}

	return true;
}

// After 0xFFFF the ids start again at 0x000A. This skips 0, which the buffer_ methods return for
// failure, and the logout id 0x0002, which process_status treats apart.
uint16_t Session::next_request_id()
{
	_last_request_id = (_last_request_id == 0xFFFF) ? REQUEST_ID_FIRST_GENERATED
			   : static_cast<uint16_t>(_last_request_id + 1);
	return _last_request_id;
}

// Asks the agent for a session and repeats the request after each interval without an answer. Any
// STATUS_AGENT ends the attempts, so a refusal returns false at once instead of being retried.
bool Session::create()
{
	uint8_t payload[16];
	memcpy(payload, XRCE_COOKIE, 4);
	memcpy(payload + 4, XRCE_VERSION, 2);
	memcpy(payload + 6, XRCE_VENDOR, 2);
	payload[8] = static_cast<uint8_t>(_key >> 24);
	payload[9] = static_cast<uint8_t>(_key >> 16);
	payload[10] = static_cast<uint8_t>(_key >> 8);
	payload[11] = static_cast<uint8_t>(_key);
	payload[12] = _session_id;
	payload[13] = 0; // no properties
	// 512 - 4 = 508, which is 0x01FC and goes out as FC 01.
	put_u16_le(payload + 14, static_cast<uint16_t>(SERIAL_MTU - 4));

	_create_status = STATUS_NONE;

	for (int attempt = 0; attempt < CREATE_SESSION_ATTEMPTS; attempt++) {
		_create_answered = false;

		// No session exists yet, so the header carries 0x81 & 0x80 = 0x80; the id being asked for
		// is in the payload.
		if (!send_control(static_cast<uint8_t>(_session_id & 0x80), SUBMSG_CREATE_CLIENT, payload, sizeof(payload))) {
			return false;
		}

		if (listen_until([this] { return _create_answered; }, CREATE_SESSION_INTERVAL_MS)) {
			return status_is_success(_create_status);
		}
	}

	return false;
}

// Sends DELETE once; retries is the number of seconds to wait for the STATUS. Without an answer
// _delete_status stays STATUS_NONE, which is no success code, so the result is false.
bool Session::destroy(int retries)
{
	uint8_t payload[4];
	put_u16_be(payload, REQUEST_ID_LOGOUT);
	put_u16_be(payload + 2, OBJECT_ID_CLIENT);
	_delete_status = STATUS_NONE;

	if (!send_control(_session_id, SUBMSG_DELETE, payload, sizeof(payload))) {
		return false;
	}

	listen_until([this] { return _delete_status != STATUS_NONE; }, retries * 1000);
	return status_is_success(_delete_status);
}

// Starts the stream afresh on a buffer that stays the caller's and must outlive its use here.
// Messages are built in multiples of 4 bytes, so the size is cut to at most 512 and rounded down:
// 510 gives 508.
uint8_t Session::create_output_best_effort_stream(uint8_t *buffer, size_t size)
{
	_best_effort_out = OutputBestEffort{};
	_best_effort_out.buffer = buffer;
	_best_effort_out.size = (size < SERIAL_MTU ? size : SERIAL_MTU) & ~static_cast<size_t>(3);
	return BEST_EFFORT_OUT_ID;
}

// Divides the buffer into history equal slots, one message in each, kept until the agent
// acknowledges it. A history of 0 counts as 1. With four slots, 1000 bytes give 250 each, rounded
// down to 248.
uint8_t Session::create_output_reliable_stream(uint8_t *buffer, size_t size, uint16_t history)
{
	_reliable_out = OutputReliable{};
	_reliable_out.history = (history > MAX_HISTORY) ? MAX_HISTORY : (history == 0 ? 1 : history);
	_reliable_out.buffer = buffer;
	const size_t slot = size / _reliable_out.history;
	_reliable_out.slot_size = (slot < SERIAL_MTU ? slot : SERIAL_MTU) & ~static_cast<size_t>(3);
	return RELIABLE_OUT_ID;
}

// The slots hold messages that arrive ahead of a missing one. They take whole copies of received
// messages, so unlike the output slots their size needs no rounding to 4.
uint8_t Session::create_input_reliable_stream(uint8_t *buffer, size_t size, uint16_t history)
{
	_reliable_in = InputReliable{};
	_reliable_in.history = (history > MAX_HISTORY) ? MAX_HISTORY : (history == 0 ? 1 : history);
	_reliable_in.buffer = buffer;
	const size_t slot = size / _reliable_in.history;
	_reliable_in.slot_size = slot < SERIAL_MTU ? slot : SERIAL_MTU;
	return RELIABLE_IN_ID;
}

// Needs no buffer, because messages of this stream are handled on arrival or dropped.
uint8_t Session::create_input_best_effort_stream()
{
	_best_effort_in = InputBestEffort{};
	_best_effort_in.exists = true;
	return BEST_EFFORT_IN_ID;
}

// Adds a submessage header to the stream's current message, starting a new message when needed,
// and returns where the payload goes, or nullptr when there is no room. The payload area is
// already zeroed. The caller must fill it before the next call that can flush, since the message
// may then be sent.
uint8_t *Session::reserve_submessage(uint8_t stream_id, uint8_t id, uint8_t flags, size_t payload_length)
{
	const size_t total = SUBMESSAGE_HEADER_SIZE + payload_length;

	// The length field of a submessage header has 16 bits.
	if (payload_length > 0xFFFF) {
		return nullptr;
	}

	uint8_t *message = nullptr;
	size_t *length = nullptr;
	size_t length_value = 0;
	size_t capacity = 0;

	if (stream_id == BEST_EFFORT_OUT_ID && _best_effort_out.buffer != nullptr) {
		OutputBestEffort &s = _best_effort_out;
		capacity = s.size;

		if (s.length > 0 && round_up4(s.length) + round_up4(total) > capacity) {
			// Sends the full message and sets s.length to 0, so the block below opens a new one.
			// This happens before it is known whether the submessage fits an empty message.
			flush_output_streams();
		}

		if (s.length == 0) {
			if (MESSAGE_HEADER_SIZE + round_up4(total) > capacity) {
				return nullptr;
			}

			// The number is provisional: last_sent itself moves when the message is flushed.
			put_message_header(s.buffer, _session_id, stream_id, static_cast<uint16_t>(s.last_sent + 1));
			s.length = MESSAGE_HEADER_SIZE;
		}

		message = s.buffer;
		length = &s.length;

	} else if (stream_id == RELIABLE_OUT_ID && _reliable_out.buffer != nullptr) {
		OutputReliable &s = _reliable_out;
		capacity = s.slot_size;
		// Flushing sends everything written, so when the two numbers differ the newest slot is
		// still being filled and can take more submessages.
		const bool open_slot = s.last_written != s.last_sent;
		uint8_t *slot = s.buffer + (s.last_written % s.history) * s.slot_size;
		length_value = s.slot_length[s.last_written % s.history];

		if (!open_slot || round_up4(length_value) + round_up4(total) > capacity) {
			const uint16_t seq = static_cast<uint16_t>(s.last_written + 1);

			// Every slot holds a message the agent has not acknowledged yet: no room.
			if (static_cast<uint16_t>(seq - s.last_acknowledged) > s.history
			    || MESSAGE_HEADER_SIZE + round_up4(total) > capacity) {
				// With history 4, last_acknowledged 10 and last_written 14, the next number 15 is
				// 5 ahead, so the slots are full until an ACKNACK arrives. Returning before the
				// flush leaves the stream unchanged.
				return nullptr;
			}

			// An open slot that is full goes out first, so slots are sent in order.
			if (open_slot) {
				flush_output_streams();
			}

			s.last_written = seq;
			slot = s.buffer + (seq % s.history) * s.slot_size;
			put_message_header(slot, _session_id, stream_id, seq);
			length_value = MESSAGE_HEADER_SIZE;
		}

		message = slot;
		length = &length_value;

	} else {
		return nullptr;
	}

	const size_t start = round_up4(*length);
	// Clears padding and payload in one go, so alignment gaps the caller skips go out as zeros and
	// not as bytes of an earlier message. After a 4-byte header, a 5-byte payload takes 4 +
	// round_up4(9) = 16 bytes in all.
	memset(message + *length, 0, start - *length + round_up4(total));
	message[start] = id;
	message[start + 1] = flags;
	put_u16_le(message + start + 2, static_cast<uint16_t>(payload_length));
	// The message ends with the padding that closes its last submessage.
	*length = start + round_up4(total);

	// For the reliable stream length points at a local copy. Without storing it back the next
	// submessage would overwrite this one, and the slot would be sent too short.
	if (stream_id == RELIABLE_OUT_ID) {
		_reliable_out.slot_length[_reliable_out.last_written % _reliable_out.history] = static_cast<uint16_t>(*length);
	}

	return message + start + SUBMESSAGE_HEADER_SIZE;
}

bool Session::append_submessage(uint8_t stream_id, uint8_t id, uint8_t flags, const uint8_t *payload, size_t length)
{
	uint8_t *out = reserve_submessage(stream_id, id, flags, length);

	if (out == nullptr) {
		return false;
	}

	memcpy(out, payload, length);
	return true;
}

// Lays out a CREATE payload: request id and object id (big-endian), kind, format, body length,
// body, then the domain id or the parent id. Two padding bytes align the length, so the body
// starts at offset 12, a multiple of 4, and a body serialised on its own keeps its alignment up to
// 4 bytes. Returns 0 when out is too small.
size_t Session::create_payload(uint8_t *out, size_t size, uint16_t request_id, ObjectId id, uint8_t format,
			       const uint8_t *body, size_t body_length, bool is_string, const ObjectId *parent,
			       const int16_t *domain_id)
{
	memset(out, 0, size);
	CdrBuffer cdr(out, size);
	uint8_t base[4];
	put_u16_be(base, request_id);
	put_u16_be(base + 2, id.raw());
	cdr.put_bytes(base, sizeof(base));
	cdr.put(static_cast<uint8_t>(id.kind));
	cdr.put(format);

	// A string carries its terminator in its length; a blob is a sequence of bytes.
	cdr.put(static_cast<uint32_t>(body_length + (is_string ? 1 : 0)));
	cdr.put_bytes(body, body_length);

	if (is_string) {
		cdr.put(static_cast<uint8_t>(0));
	}

	if (domain_id != nullptr) {
		cdr.put(*domain_id);

	} else if (parent != nullptr) {
		uint8_t raw[2];
		put_u16_be(raw, parent->raw());
		cdr.put_bytes(raw, sizeof(raw));
	}

	// 0 is passed straight to buffer_create, which takes it as a failure.
	return cdr.error() ? 0 : cdr.offset();
}

uint16_t Session::buffer_create(uint8_t stream_id, ObjectId id, uint8_t mode, const uint8_t *payload, size_t length)
{
	(void)id;

	if (length == 0) {
		return 0;
	}

	// Other bits of mode are masked off; CREATION_REPLACE gives 0x04 | 0x01 = 0x05.
	const uint8_t flags = static_cast<uint8_t>(FLAG_LITTLE_ENDIAN | (mode & (FLAG_REUSE | FLAG_REPLACE)));

	if (!append_submessage(stream_id, SUBMSG_CREATE, flags, payload, length)) {
		return 0;
	}

	// create_payload put the request id in the first two bytes, so it is read back from there for
	// the caller to match with the STATUS.
	return get_u16_be(payload);
}

// The text goes in as a terminated string and the domain id follows it in place of a parent id.
// text must not be null, as its length is taken with strlen.
uint16_t Session::buffer_create_participant(uint8_t stream_id, ObjectId id, int16_t domain_id, uint8_t format,
		const char *text, uint8_t mode)
{
	uint8_t payload[SERIAL_MTU];
	const size_t length = create_payload(payload, sizeof(payload), next_request_id(), id, format,
					     reinterpret_cast<const uint8_t *>(text), strlen(text), true, nullptr, &domain_id);
	return buffer_create(stream_id, id, mode, payload, length);
}

uint16_t Session::buffer_create_participant_xml(uint8_t stream_id, ObjectId id, int16_t domain_id, const char *xml,
		uint8_t mode)
{
	return buffer_create_participant(stream_id, id, domain_id, REPRESENTATION_AS_XML, xml, mode);
}

uint16_t Session::buffer_create_participant_ref(uint8_t stream_id, ObjectId id, int16_t domain_id, const char *ref,
		uint8_t mode)
{
	return buffer_create_participant(stream_id, id, domain_id, REPRESENTATION_BY_REFERENCE, ref, mode);
}

// The names are serialised into a blob of their own first, because the CREATE payload carries the
// blob's length ahead of it. Names too long for either buffer give 0 and nothing is buffered.
uint16_t Session::buffer_create_topic_bin(uint8_t stream_id, ObjectId id, ObjectId participant_id,
		const char *topic_name, const char *type_name, uint8_t mode)
{
	uint8_t blob[SERIAL_MTU] {};
	CdrBuffer cdr(blob, sizeof(blob));
	cdr.put_string(topic_name);
	cdr.put(false); // no type reference
	cdr.put(true);
	cdr.put_string(type_name);

	if (cdr.error()) {
		return 0;
	}

	uint8_t payload[SERIAL_MTU];
	const size_t length = create_payload(payload, sizeof(payload), next_request_id(), id, REPRESENTATION_IN_BINARY,
					     blob, cdr.offset(), false, &participant_id, nullptr);
	return buffer_create(stream_id, id, mode, payload, length);
}

// The payload is 12 bytes before the body, 2 of body and 2 of parent id, 16 in all, well within
// the 32 bytes.
uint16_t Session::buffer_create_publisher_bin(uint8_t stream_id, ObjectId id, ObjectId participant_id, uint8_t mode)
{
	// Publishers and subscribers (the kind is in the id) carry neither a name nor a QoS.
	const uint8_t blob[2] = {0, 0};
	uint8_t payload[32];
	const size_t length = create_payload(payload, sizeof(payload), next_request_id(), id, REPRESENTATION_IN_BINARY,
					     blob, sizeof(blob), false, &participant_id, nullptr);
	return buffer_create(stream_id, id, mode, payload, length);
}

uint16_t Session::buffer_create_subscriber_bin(uint8_t stream_id, ObjectId id, ObjectId participant_id, uint8_t mode)
{
	// create_payload takes the kind from the id, so the same bytes describe a subscriber when the
	// id has that kind.
	return buffer_create_publisher_bin(stream_id, id, participant_id, mode);
}

namespace
{

// A binary writer or reader: topic id, QoS present, the endpoint QoS, then `trailing` absent
// optionals (writer: ownership strength; reader: time filter and content filter).
size_t endpoint_blob(uint8_t *blob, size_t size, ObjectId topic_id, const EndpointQos &qos, int trailing)
{
	memset(blob, 0, size);
	CdrBuffer cdr(blob, size);
	uint8_t raw[2];
	put_u16_be(raw, topic_id.raw());
	cdr.put_bytes(raw, sizeof(raw));
	cdr.put(true);
	cdr.put(qos.flags);
	// A depth of 0 means absent: the flag goes out false and no value follows.
	cdr.put(qos.history_depth > 0);

	if (qos.history_depth > 0) {
		cdr.put(qos.history_depth);
	}

	cdr.put(false); // deadline
	cdr.put(false); // lifespan
	cdr.put(false); // user data

	for (int i = 0; i < trailing; i++) {
		cdr.put(false);
	}

	return cdr.error() ? 0 : cdr.offset();
}

} // namespace

uint16_t Session::buffer_create_datawriter_bin(uint8_t stream_id, ObjectId id, ObjectId publisher_id,
		ObjectId topic_id, const EndpointQos &qos, uint8_t mode)
{
	// A writer with flags 0x000A and no depth needs 11 bytes: topic id 2, QoS flag 1, padding 1,
	// flags 2, and five absent optionals. With a depth it needs 14, so 32 is ample.
	uint8_t blob[32];
	const size_t blob_length = endpoint_blob(blob, sizeof(blob), topic_id, qos, 1);
	uint8_t payload[64];
	const size_t length = create_payload(payload, sizeof(payload), next_request_id(), id, REPRESENTATION_IN_BINARY,
					     blob, blob_length, false, &publisher_id, nullptr);
	return buffer_create(stream_id, id, mode, payload, length);
}

uint16_t Session::buffer_create_datareader_bin(uint8_t stream_id, ObjectId id, ObjectId subscriber_id,
		ObjectId topic_id, const EndpointQos &qos, uint8_t mode)
{
	// The second absent optional makes a reader's blob one byte longer than a writer's with the
	// same QoS, 15 bytes with a depth.
	uint8_t blob[32];
	const size_t blob_length = endpoint_blob(blob, sizeof(blob), topic_id, qos, 2);
	uint8_t payload[64];
	const size_t length = create_payload(payload, sizeof(payload), next_request_id(), id, REPRESENTATION_IN_BINARY,
					     blob, blob_length, false, &subscriber_id, nullptr);
	return buffer_create(stream_id, id, mode, payload, length);
}

// The three names come first, then each topic name behind a flag saying that it is present. All
// five strings share one 512-byte blob, and the payload around it must fit 512 bytes too, so long
// names make the call return 0.
uint16_t Session::buffer_create_replier_bin(uint8_t stream_id, ObjectId id, ObjectId participant_id,
		const char *service_name, const char *request_type, const char *reply_type, const char *request_topic,
		const char *reply_topic, uint8_t mode)
{
	uint8_t blob[SERIAL_MTU] {};
	CdrBuffer cdr(blob, sizeof(blob));
	cdr.put_string(service_name);
	cdr.put_string(request_type);
	cdr.put_string(reply_type);
	cdr.put(true);
	cdr.put_string(request_topic);
	cdr.put(true);
	cdr.put_string(reply_topic);

	if (cdr.error()) {
		return 0;
	}

	uint8_t payload[SERIAL_MTU];
	const size_t length = create_payload(payload, sizeof(payload), next_request_id(), id, REPRESENTATION_IN_BINARY,
					     blob, cdr.offset(), false, &participant_id, nullptr);
	return buffer_create(stream_id, id, mode, payload, length);
}

// Asks the agent to deliver samples of this object on in_stream_id within the limits of control.
// The returned request id can be compared with the one a callback gets along with each DATA.
uint16_t Session::buffer_request_data(uint8_t stream_id, ObjectId id, uint8_t in_stream_id,
				      const DeliveryControl &control)
{
	uint8_t payload[16] {};
	const uint16_t request_id = next_request_id();
	put_u16_be(payload, request_id);
	put_u16_be(payload + 2, id.raw());
	CdrBuffer cdr(payload, sizeof(payload));
	// Step over the two ids written by hand, so that the fields after them align from the payload
	// start. The four 16-bit limits begin at offset 8 and fill the 16 bytes exactly.
	cdr.skip(4);
	cdr.put(in_stream_id);
	cdr.put(FORMAT_DATA);
	cdr.put(false); // no content filter
	cdr.put(true);
	cdr.put(control.max_samples);
	cdr.put(control.max_elapsed_time);
	cdr.put(control.max_bytes_per_second);
	cdr.put(control.min_pace_period);

	if (cdr.error() || !append_submessage(stream_id, SUBMSG_READ_DATA, FLAG_LITTLE_ENDIAN, payload, cdr.offset())) {
		return 0;
	}

	return request_id;
}

// Reserves a WRITE_DATA in place and points out at its sample area, so the caller serialises
// straight into the stream buffer. size is already fixed in the header, so it has to be the
// serialised size. Write the sample before buffering or flushing anything else. On failure 0 is
// returned and out is left alone.
uint16_t Session::prepare_output_stream(uint8_t stream_id, ObjectId id, size_t size, CdrBuffer &out)
{
	uint8_t *payload = reserve_submessage(stream_id, SUBMSG_WRITE_DATA, FLAG_LITTLE_ENDIAN | FORMAT_DATA, 4 + size);

	if (payload == nullptr) {
		return 0;
	}

	const uint16_t request_id = next_request_id();
	put_u16_be(payload, request_id);
	put_u16_be(payload + 2, id.raw());
	out = CdrBuffer(payload + 4, size);
	return request_id;
}

// Sends a reply as WRITE_DATA to the replier, with the request's identity ahead of the data; the
// identity is what ties the reply to its request. data must already be serialised and is copied
// into the stream.
uint16_t Session::buffer_reply(uint8_t stream_id, ObjectId replier_id, const SampleIdentity &sample_id,
			       const uint8_t *data, size_t length)
{
	uint8_t *payload = reserve_submessage(stream_id, SUBMSG_WRITE_DATA, FLAG_LITTLE_ENDIAN | FORMAT_DATA,
					      4 + SAMPLE_IDENTITY_SIZE + length);

	if (payload == nullptr) {
		return 0;
	}

	const uint16_t request_id = next_request_id();
	put_u16_be(payload, request_id);
	put_u16_be(payload + 2, replier_id.raw());
	// The identity is 12 + 3 + 1 bytes of GUID and two 4-byte halves of the sequence number, which
	// gives the 24 bytes.
	CdrBuffer identity(payload + 4, SAMPLE_IDENTITY_SIZE);
	identity.put_bytes(sample_id.writer_guid_prefix, sizeof(sample_id.writer_guid_prefix));
	identity.put_bytes(sample_id.entity_key, sizeof(sample_id.entity_key));
	identity.put(sample_id.entity_kind);
	identity.put(sample_id.sequence_high);
	identity.put(sample_id.sequence_low);
	memcpy(payload + 4 + SAMPLE_IDENTITY_SIZE, data, length);
	return request_id;
}

// Sends what both output streams hold. Results of the transport are not looked at: a lost
// best-effort message is gone, while a reliable one stays in its slot until acknowledged and can
// be sent again.
void Session::flush_output_streams()
{
	OutputBestEffort &be = _best_effort_out;

	if (be.buffer != nullptr && be.length > 0) {
		_transport->send_message(be.buffer, be.length);
		// The number moves on even when sending failed, and a length of 0 makes the next
		// reservation write a fresh header.
		be.last_sent = static_cast<uint16_t>(be.last_sent + 1);
		be.length = 0;
	}

	OutputReliable &r = _reliable_out;

	if (r.buffer != nullptr && r.last_sent != r.last_written) {
		while (r.last_sent != r.last_written) {
			r.last_sent = static_cast<uint16_t>(r.last_sent + 1);
			const size_t slot = r.last_sent % r.history;
			_transport->send_message(r.buffer + slot * r.slot_size, r.slot_length[slot]);
		}

		// The agent gets a full period to acknowledge these messages before the first heartbeat
		// asks for it.
		r.next_heartbeat_ms = _clock.now_ms() + HEARTBEAT_PERIOD_MS;
	}
}

// Sends every message after the last acknowledged one again, oldest first: with 7 acknowledged and
// 10 sent, that is 8, 9 and 10. Comparing through seq_less keeps this working when the numbers
// wrap from 65535 to 0.
void Session::resend_unacknowledged()
{
	OutputReliable &r = _reliable_out;

	for (uint16_t seq = static_cast<uint16_t>(r.last_acknowledged + 1); seq_less(r.last_acknowledged, seq)
	     && !seq_less(r.last_sent, seq); seq = static_cast<uint16_t>(seq + 1)) {
		const size_t slot = seq % r.history;
		_transport->send_message(r.buffer + slot * r.slot_size, r.slot_length[slot]);
	}
}

// Builds a one-submessage message on the stack and sends it at once on stream 0 with sequence
// number 0. It uses no stream buffer, so it works before streams exist and while the reliable
// slots are full.
bool Session::send_control(uint8_t session_id, uint8_t submessage_id, const uint8_t *payload, size_t length)
{
	uint8_t message[64] {};

	if (MESSAGE_HEADER_SIZE + SUBMESSAGE_HEADER_SIZE + round_up4(length) > sizeof(message)) {
		return false;
	}

	size_t at = 0;
	put_message_header(message, session_id, STREAM_NONE, 0);
	at += MESSAGE_HEADER_SIZE;

	if (session_id < 0x80) {
		message[at++] = static_cast<uint8_t>(_key >> 24);
		message[at++] = static_cast<uint8_t>(_key >> 16);
		message[at++] = static_cast<uint8_t>(_key >> 8);
		message[at++] = static_cast<uint8_t>(_key);
	}

	message[at] = submessage_id;
	message[at + 1] = FLAG_LITTLE_ENDIAN;
	put_u16_le(message + at + 2, static_cast<uint16_t>(length));
	at += SUBMESSAGE_HEADER_SIZE;
	memcpy(message + at, payload, length);
	// The end is not padded: an ACKNACK with its 5-byte payload makes a message of 4 + 4 + 5 = 13
	// bytes.
	at += length;
	return _transport->send_message(message, at);
}

// Tells the agent the first number still wanted, which acknowledges all before it, and a bitmap
// where bit i set means first + i is missing. With 4 handled and 6 held, first is 5 and the bitmap
// 0x0001: 5 is missing, 6 is here.
void Session::send_acknack()
{
	InputReliable &r = _reliable_in;
	const uint16_t first = static_cast<uint16_t>(r.last_handled + 1);
	uint16_t highest_known = r.last_announced;

	for (uint16_t i = 0; i < r.history; i++) {
		const uint16_t seq = static_cast<uint16_t>(first + i);

		if (r.slot_length[seq % r.history] > 0 && seq_less(highest_known, seq)) {
			highest_known = seq;
		}
	}

	uint16_t bitmap = 0;

	for (uint16_t i = 0; i < 16; i++) {
		const uint16_t seq = static_cast<uint16_t>(first + i);

		// Numbers beyond the highest one known are not reported missing, as they may not have been
		// sent yet. With nothing outstanding the bitmap stays 0 and the message is a plain
		// acknowledgement.
		if (seq_less(highest_known, seq)) {
			break;
		}

		// Beyond history the slot index repeats, so without the first test a held message would
		// pass for a later number.
		const bool held = i < r.history && r.slot_length[seq % r.history] > 0;

		if (!held) {
			bitmap = static_cast<uint16_t>(bitmap | (1u << i));
		}
	}

	uint8_t payload[5];
	put_u16_le(payload, first);
	// The bitmap goes out high byte first, although the numbers in this payload are little-endian;
	// process_acknack gets its bitmap read the same way.
	put_u16_be(payload + 2, bitmap);
	payload[4] = RELIABLE_IN_ID;
	send_control(_session_id, SUBMSG_ACKNACK, payload, sizeof(payload));
}

// Asks the agent to report on the reliable stream while sent messages are unacknowledged. This
// recovers losses: an ACKNACK with missing bits makes process_acknack send the messages again.
// With 7 acknowledged and 10 sent it announces 8 to 10.
void Session::send_heartbeat_if_due()
{
	OutputReliable &r = _reliable_out;

	if (r.buffer == nullptr || r.last_acknowledged == r.last_sent) {
		return;
	}

	const int64_t now = _clock.now_ms();

	if (now < r.next_heartbeat_ms) {
		return;
	}

	r.next_heartbeat_ms = now + HEARTBEAT_PERIOD_MS;
	uint8_t payload[5];
	put_u16_le(payload, static_cast<uint16_t>(r.last_acknowledged + 1));
	put_u16_le(payload + 2, r.last_sent);
	payload[4] = RELIABLE_OUT_ID;
	send_control(_session_id, SUBMSG_HEARTBEAT, payload, sizeof(payload));
}

// Takes at most one message and handles it before returning, callbacks included. True means that a
// message arrived, not that it was accepted; a negative timeout counts as 0.
bool Session::listen(int timeout_ms)
{
	const uint8_t *message = nullptr;
	size_t length = 0;

	if (!_transport->receive_message(&message, &length, timeout_ms < 0 ? 0 : timeout_ms)) {
		return false;
	}

	process_message(message, length);
	return true;
}

// Flushes, then handles messages until the time is over. With a timeout of 0 it takes what is
// already waiting. The result is true in every case and says nothing about traffic.
bool Session::run_session_time(int timeout_ms)
{
	flush_output_streams();
	const int64_t deadline = _clock.now_ms() + timeout_ms;
	int drained = 0;

	for (;;) {
		send_heartbeat_if_due();
		const int64_t left = deadline - _clock.now_ms();
		const int wait = left <= 0 ? 0 : static_cast<int>(left < HEARTBEAT_PERIOD_MS ? left : HEARTBEAT_PERIOD_MS);

		if (listen(wait)) {
			// Messages count towards MAX_DRAIN once the time is up, so a steady stream of input
			// cannot hold the caller for good.
			if (left <= 0 && ++drained >= MAX_DRAIN) {
				break;
			}

		} else if (_clock.now_ms() >= deadline) {
			break;
		}
	}

	return true;
}

// Flushes and waits until each listed request has its STATUS; true when all of them succeeded.
// Call it right after buffering the requests: a STATUS handled by an earlier listening call is not
// remembered. An entry of 0 from a failed buffer_ call matches no generated id, so such a list
// normally runs into the timeout.
bool Session::run_session_until_all_status(int timeout_ms, const uint16_t *requests, uint8_t *status, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		status[i] = STATUS_NONE;
	}

	// process_status writes answers through these pointers while listen_until runs.
	_wait_requests = requests;
	_wait_status = status;
	_wait_count = count;
	flush_output_streams();
	listen_until([&] {
		for (size_t i = 0; i < count; i++) {
			if (status[i] == STATUS_NONE) {
				return false;
			}
		}

		return true;
	}, timeout_ms);

	// The arrays belong to the caller and may be gone after the return, so a late STATUS must not
	// find them.
	_wait_requests = nullptr;
	_wait_status = nullptr;
	_wait_count = 0;

	for (size_t i = 0; i < count; i++) {
		if (!status_is_success(status[i])) {
			return false;
		}
	}

	return true;
}

// Sends our time and waits for the agent's reply. The clock offset is worked out, or the time
// callback called, in process_submessage; the flag merely ends the wait.
bool Session::sync(int timeout_ms)
{
	const int64_t now = _clock.now_ns();
	uint8_t payload[8];
	CdrBuffer cdr(payload, sizeof(payload));
	// 5000000250 ns goes out as 5 seconds and 250 nanoseconds.
	cdr.put(static_cast<int32_t>(now / NS_PER_S));
	cdr.put(static_cast<uint32_t>(now % NS_PER_S));
	_timestamp_reply = false;

	if (!send_control(_session_id, SUBMSG_TIMESTAMP, payload, sizeof(payload))) {
		return false;
	}

	return listen_until([this] { return _timestamp_reply; }, timeout_ms);
}

bool Session::send_get_info(uint8_t session_id)
{
	// A ping: GET_INFO of the agent's activity, with the request id kept for pings.
	uint8_t payload[8];
	put_u16_be(payload, REQUEST_ID_PING);
	put_u16_be(payload + 2, OBJECT_ID_AGENT);
	CdrBuffer cdr(payload + 4, 4);
	cdr.put(INFO_ACTIVITY);
	return send_control(session_id, SUBMSG_GET_INFO, payload, sizeof(payload));
}

// Pings with the session-less id 0x80, so it works without a session. Each attempt sends a new
// ping and waits up to timeout_ms, giving about attempts * timeout_ms at worst.
bool Session::ping_agent(int timeout_ms, int attempts)
{
	for (int attempt = 0; attempt < attempts; attempt++) {
		_pre_session_pong = false;

		if (!send_get_info(static_cast<uint8_t>(_session_id & 0x80))) {
			return false;
		}

		if (listen_until([this] { return _pre_session_pong; }, timeout_ms)) {
			return true;
		}
	}

	return false;
}

// Pings inside the session and returns without waiting. _pong turns true when a later listening
// call handles the agent's INFO.
void Session::send_ping()
{
	_pong = false;
	send_get_info(_session_id);
}

// Sorts a message by its stream: stream 0 is handled without a sequence check, best effort if it
// is newer than the last one, reliable through the ordering in process_reliable. Streams that were
// not created are ignored.
void Session::process_message(const uint8_t *message, size_t length)
{
	if (length < MESSAGE_HEADER_SIZE) {
		return;
	}

	const uint8_t session_id = message[0];
	const uint8_t stream_id = message[1];
	const uint16_t seq = get_u16_le(message + 2);
	size_t offset = MESSAGE_HEADER_SIZE;

	if (session_id < 0x80) {
		offset = MESSAGE_HEADER_SIZE_WITH_KEY;

		if (length < offset) {
			return;
		}
	}

	// Answers before a session carry the session-less id (0x80 for 0x81).
	if (session_id != _session_id && session_id != (_session_id & 0x80)) {
		return;
	}

	if (stream_id == STREAM_NONE) {
		process_submessages(message, length, offset, stream_id);

	} else if (stream_id == BEST_EFFORT_IN_ID && _best_effort_in.exists) {
		// Gaps are accepted here, while a duplicate or a message overtaken by a newer one is
		// dropped: after 7, 9 is handled and a late 8 is not.
		if (seq_less(_best_effort_in.last_handled, seq)) {
			_best_effort_in.last_handled = seq;
			process_submessages(message, length, offset, stream_id);
		}

	} else if (stream_id == RELIABLE_IN_ID && _reliable_in.buffer != nullptr) {
		process_reliable(message, length, seq, offset);
	}
}

// Hands reliable messages on in sequence. The expected one is handled at once, followed by held
// ones that now fit; one that came early is copied into a slot; the others are ignored.
void Session::process_reliable(const uint8_t *message, size_t length, uint16_t seq, size_t offset)
{
	InputReliable &r = _reliable_in;
	const uint16_t expected = static_cast<uint16_t>(r.last_handled + 1);

	if (seq == expected) {
		r.last_handled = seq;
		process_submessages(message, length, offset, RELIABLE_IN_ID);

		// Deliver what was held for the numbers that follow.
		for (;;) {
			const uint16_t next = static_cast<uint16_t>(r.last_handled + 1);
			const size_t slot = next % r.history;

			if (r.slot_length[slot] == 0) {
				break;
			}

			const size_t held_length = r.slot_length[slot];
			// The slot is released and the number advanced before the submessages run; the bytes
			// remain in the slot for them to read.
			r.slot_length[slot] = 0;
			r.last_handled = next;
			// The offset of the message just received serves held ones too, since the accepted
			// session ids 0x81 and 0x80 both have a 4-byte header.
			process_submessages(r.buffer + slot * r.slot_size, held_length, offset, RELIABLE_IN_ID);
		}

	} else if (seq_less(expected, seq) && static_cast<uint16_t>(seq - r.last_handled) <= r.history
		   && length <= r.slot_size) {
		const size_t slot = seq % r.history;
		memcpy(r.buffer + slot * r.slot_size, message, length);
		r.slot_length[slot] = static_cast<uint16_t>(length);

		if (seq_less(r.last_announced, seq)) {
			r.last_announced = seq;
		}
	}

	// Sent for duplicates and dropped messages too, so an agent that missed an earlier ACKNACK
	// still learns where we are.
	send_acknack();
}

void Session::process_submessages(const uint8_t *message, size_t length, size_t offset, uint8_t stream_id)
{
	while (offset + SUBMESSAGE_HEADER_SIZE <= length) {
		const uint8_t id = message[offset];
		const uint8_t flags = message[offset + 1];
		const size_t sub_length = get_u16_le(message + offset + 2);
		const size_t start = offset + SUBMESSAGE_HEADER_SIZE;

		// A submessage that claims more bytes than arrived ends the message; those before it have
		// already been handled.
		if (start + sub_length > length) {
			return;
		}

		process_submessage(id, flags, message, start, sub_length, stream_id);
		// A 5-byte payload starting at 8 ends at 13, so the next header is looked for at 16.
		offset = round_up4(start + sub_length);
	}
}

// Decodes one submessage and either calls a callback or records the answer for a waiting method.
// Too short ones are ignored. Callbacks get pointers into the receive buffer or a reliable slot,
// so they must copy what they want to keep.
void Session::process_submessage(uint8_t id, uint8_t flags, const uint8_t *message, size_t start, size_t length,
				 uint8_t stream_id)
{
	const uint8_t *payload = message + start;
	// Payload fields align from the message start; a submessage starts at a multiple of 4, so
	// counting from the payload gives the same positions. The buffer only reads.
	CdrBuffer in(const_cast<uint8_t *>(payload), length);
	in.set_big_endian((flags & FLAG_LITTLE_ENDIAN) == 0);

	switch (id) {
	case SUBMSG_STATUS_AGENT:
		if (length >= 1) {
			_create_status = payload[0];
			_create_answered = true;
		}

		break;

	case SUBMSG_STATUS:
		if (length >= 5) {
			process_status(get_u16_be(payload), ObjectId::from_raw(get_u16_be(payload + 2)), payload[4]);
		}

		break;

	case SUBMSG_INFO: {
			// Base reply (6), config (optional ObjectVariant), activity (optional); the agent's
			// answer to a ping has activity kind agent with availability above 0.
			uint8_t config_present = 0;
			in.skip(6);
			in.get(config_present);

			if (config_present) {
				uint8_t kind = 0;
				uint8_t properties = 0;
				in.get(kind);

				if (kind != OBJK_AGENT) {
					break;
				}

				in.skip(8); // cookie, version, vendor
				in.get(properties);

				// Properties are not parsed, so where the activity part starts would be unknown.
				if (properties) {
					break;
				}
			}

			uint8_t activity_present = 0;
			uint8_t kind = 0;
			int16_t availability = 0;
			in.get(activity_present);
			in.get(kind);
			in.get(availability);

			if (!in.error() && activity_present && kind == OBJK_AGENT && availability > 0) {
				// An answer to either kind of ping sets both flags, whichever method is waiting.
				_pong = true;
				_pre_session_pong = true;
			}

			break;
		}

	case SUBMSG_DATA: {
			// Needs the two ids of 2 bytes each, and sample data in the plain format; other
			// formats are not decoded.
			if (length < 4 || (flags & DATA_FORMAT_MASK) != FORMAT_DATA) {
				break;
			}

			const uint16_t request_id = get_u16_be(payload);
			const ObjectId object_id = ObjectId::from_raw(get_u16_be(payload + 2));

			if (object_id.kind == OBJK_REPLIER) {
				// Without a request callback a request is dropped here; it does not fall through
				// to the topic callback.
				if (length < 4 + SAMPLE_IDENTITY_SIZE || _request_callback == nullptr) {
					break;
				}

				SampleIdentity identity{};
				CdrBuffer id_in(const_cast<uint8_t *>(payload + 4), SAMPLE_IDENTITY_SIZE);
				id_in.set_big_endian((flags & FLAG_LITTLE_ENDIAN) == 0);
				id_in.get_bytes(identity.writer_guid_prefix, sizeof(identity.writer_guid_prefix));
				id_in.get_bytes(identity.entity_key, sizeof(identity.entity_key));
				id_in.get(identity.entity_kind);
				id_in.get(identity.sequence_high);
				id_in.get(identity.sequence_low);
				_request_callback(*this, object_id, request_id, identity, payload + 4 + SAMPLE_IDENTITY_SIZE,
						  length - 4 - SAMPLE_IDENTITY_SIZE, _request_arg);

			} else if (_topic_callback != nullptr) {
				_topic_callback(*this, object_id, request_id, stream_id, payload + 4, length - 4, _topic_arg);
			}

			break;
		}

	case SUBMSG_ACKNACK:
		if (length >= 5) {
			uint16_t first = 0;
			in.get(first);
			process_acknack(first, get_u16_be(payload + 2), payload[4]);
		}

		break;

	case SUBMSG_HEARTBEAT:
		if (length >= 5) {
			uint16_t first = 0;
			uint16_t last = 0;
			in.get(first);
			in.get(last);
			process_heartbeat(first, last, payload[4]);
		}

		break;

	case SUBMSG_TIMESTAMP_REPLY: {
			int64_t transmit = 0;
			int64_t receive = 0;
			int64_t originate = 0;

			// The order on the wire is transmit, receive, originate; originate is our own time
			// sent by sync, returned by the agent.
			if (!get_time(in, transmit) || !get_time(in, receive) || !get_time(in, originate)) {
				break;
			}

			const int64_t now = _clock.now_ns();

			if (_time_callback != nullptr) {
				_time_callback(*this, now, transmit, receive, originate, _time_arg);

			} else {
				// The agent's clock minus ours, taking the agent's stamps half way through the trip.
				_time_offset_ns = ((receive + transmit) - (originate + now)) / 2;
			}

			// Set with or without a callback, so sync returns in both cases.
			_timestamp_reply = true;
			break;
		}

	default:
		// Fragments are not reassembled: nothing this client receives is that large.
		break;
	}
}

// A STATUS answers either the DELETE of the session, known by its fixed pair of ids, or a request
// that run_session_until_all_status is waiting for. Outside such a wait _wait_count is 0 and the
// status is dropped.
void Session::process_status(uint16_t request_id, ObjectId object_id, uint8_t status)
{
	if (request_id == REQUEST_ID_LOGOUT && object_id.raw() == OBJECT_ID_CLIENT) {
		_delete_status = status;
		return;
	}

	for (size_t i = 0; i < _wait_count; i++) {
		if (_wait_requests[i] == request_id) {
			_wait_status[i] = status;
		}
	}
}

// Advances the acknowledged number, which frees slots for reserve_submessage, and resends when
// something is missing. Stale or impossible numbers do not move it.
void Session::process_acknack(uint16_t first_unacked, uint16_t bitmap, uint8_t stream_id)
{
	OutputReliable &r = _reliable_out;

	if (stream_id != RELIABLE_OUT_ID || r.buffer == nullptr) {
		return;
	}

	const uint16_t acknowledged = static_cast<uint16_t>(first_unacked - 1);

	// Only numbers that were sent can be acknowledged.
	if (seq_less(r.last_acknowledged, acknowledged) && !seq_less(r.last_sent, acknowledged)) {
		r.last_acknowledged = acknowledged;
	}

	// Which bits are set does not matter: with 10 sent, first_unacked 8 and any bit set, 8, 9 and
	// 10 all go out again.
	if (bitmap != 0) {
		resend_unacknowledged();
	}
}

// The agent announces the range it still holds. Raising last_announced lets send_acknack report
// messages as missing that never arrived at all, such as the last of a burst.
void Session::process_heartbeat(uint16_t first_unacked, uint16_t last_unacked, uint8_t stream_id)
{
	InputReliable &r = _reliable_in;

	if (stream_id != RELIABLE_IN_ID || r.buffer == nullptr) {
		return;
	}

	if (seq_less(r.last_announced, last_unacked)) {
		r.last_announced = last_unacked;
	}

	// The agent no longer holds what came before first_unacked: skip it.
	while (seq_less(static_cast<uint16_t>(r.last_handled + 1), first_unacked)) {
		// With 4 handled and first_unacked 8, the numbers 5, 6 and 7 are passed over and
		// last_handled becomes 7. Waiting for them would block the stream for good.
		r.last_handled = static_cast<uint16_t>(r.last_handled + 1);
		r.slot_length[r.last_handled % r.history] = 0;
	}

	send_acknack();
}

} // namespace xrce
