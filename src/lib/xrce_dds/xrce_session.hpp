/*
 * Session: the client side of one DDS-XRCE session with an agent, over a Transport.
 *
 * Owns what a client needs and nothing more: the session with its client key (session id 0x81,
 * no key in the headers), one best-effort and one reliable output stream, one reliable and one
 * best-effort input stream, entity creation (participant by XML or by reference; topic,
 * publisher, subscriber, data writer, data reader and replier in binary form), data writing and
 * read requests with delivery control, replies carrying the request's sample identity, time
 * synchronisation and pings. Large messages are not fragmented: every sample the client sends fits
 * one message, and incoming fragments are ignored.
 *
 * Streams: the reliable output stream keeps every message until the agent acknowledges it
 * (HEARTBEAT every 100 ms while something is unacknowledged; a NACK resends what it holds); the
 * reliable input stream delivers in order, holds out-of-order messages within its history and
 * answers every message and HEARTBEAT with an ACKNACK. Best-effort input drops messages that are
 * not newer than the last one taken.
 *
 * Buffers are the owner's (given when a stream is created); nothing is allocated. Callbacks run
 * inside the run_* calls of the owning task. Functions returning a request id return 0 when the
 * submessage did not fit its stream (nothing is sent then).
 */
#pragma once

#include "cdr_buffer.hpp"
#include "xrce_protocol.hpp"
#include "xrce_transport.hpp"

#include <stddef.h>
#include <stdint.h>

namespace xrce
{

class Session;

// A DATA for a data reader: the sample bytes (CDR, alignment counted from data).
using TopicCallback = void (*)(Session &session, ObjectId object_id, uint16_t request_id, uint8_t stream_id,
			       const uint8_t *data, size_t length, void *arg);
// A request for a replier, with the identity its reply must carry.
using RequestCallback = void (*)(Session &session, ObjectId object_id, uint16_t request_id,
				 const SampleIdentity &sample_id, const uint8_t *data, size_t length, void *arg);
/*
 * A TIMESTAMP_REPLY: current_ns the session clock at arrival, transmit/receive the agent's clock,
 * originate the session clock at sending. Without a callback the session sets its time offset
 * itself; with one, the callback decides (set_time_offset_ns).
 */
using TimeCallback = void (*)(Session &session, int64_t current_ns, int64_t transmit_ns, int64_t received_ns,
			      int64_t originate_ns, void *arg);

// QoS of a binary data writer or reader.
struct EndpointQos {
	uint16_t flags;          // QOS_* bits
	uint16_t history_depth;  // sent only when above 0
};

class Session
{
public:
	static constexpr uint16_t MAX_HISTORY = 16;
	static constexpr int CREATE_SESSION_ATTEMPTS = 10;
	static constexpr int CREATE_SESSION_INTERVAL_MS = 1000;
	static constexpr int HEARTBEAT_PERIOD_MS = 100;

	explicit Session(Clock &clock) : _clock(clock) {}

	// Prepares a new session with the key on the transport (nothing sent yet); forgets streams,
	// callbacks and the time offset. Every other call needs it first.
	void init(Transport &transport, uint32_t client_key);

	/*
	 * CREATE_CLIENT until the agent answers (every 1000 ms, 10 attempts). true when the
	 * session was created (status 0x00 or 0x01); the agent's status is in last_create_status().
	 */
	bool create();
	uint8_t last_create_status() const { return _create_status; }

	/*
	 * Ends the session: DELETE of the client object on stream 0, then waits for the agent's
	 * STATUS up to 1000 ms per retry (none with 0 retries). true when answered with success.
	 */
	bool destroy(int retries);

	// Streams; the ids returned are what the other calls take. size: the buffer's bytes.
	uint8_t create_output_best_effort_stream(uint8_t *buffer, size_t size);
	uint8_t create_output_reliable_stream(uint8_t *buffer, size_t size, uint16_t history);
	uint8_t create_input_reliable_stream(uint8_t *buffer, size_t size, uint16_t history);
	uint8_t create_input_best_effort_stream();

	void set_topic_callback(TopicCallback callback, void *arg) { _topic_callback = callback; _topic_arg = arg; }
	void set_request_callback(RequestCallback callback, void *arg) { _request_callback = callback; _request_arg = arg; }
	void set_time_callback(TimeCallback callback, void *arg) { _time_callback = callback; _time_arg = arg; }

	// Entity creation, buffered on an output stream; mode is CREATION_REUSE / CREATION_REPLACE.
	uint16_t buffer_create_participant_xml(uint8_t stream_id, ObjectId id, int16_t domain_id, const char *xml,
					       uint8_t mode);
	uint16_t buffer_create_participant_ref(uint8_t stream_id, ObjectId id, int16_t domain_id, const char *ref,
					       uint8_t mode);
	uint16_t buffer_create_topic_bin(uint8_t stream_id, ObjectId id, ObjectId participant_id, const char *topic_name,
					 const char *type_name, uint8_t mode);
	uint16_t buffer_create_publisher_bin(uint8_t stream_id, ObjectId id, ObjectId participant_id, uint8_t mode);
	uint16_t buffer_create_subscriber_bin(uint8_t stream_id, ObjectId id, ObjectId participant_id, uint8_t mode);
	uint16_t buffer_create_datawriter_bin(uint8_t stream_id, ObjectId id, ObjectId publisher_id, ObjectId topic_id,
					      const EndpointQos &qos, uint8_t mode);
	uint16_t buffer_create_datareader_bin(uint8_t stream_id, ObjectId id, ObjectId subscriber_id, ObjectId topic_id,
					      const EndpointQos &qos, uint8_t mode);
	uint16_t buffer_create_replier_bin(uint8_t stream_id, ObjectId id, ObjectId participant_id,
					   const char *service_name, const char *request_type, const char *reply_type,
					   const char *request_topic, const char *reply_topic, uint8_t mode);

	// Asks the agent for samples of a reader or requests of a replier on input stream in_stream_id.
	uint16_t buffer_request_data(uint8_t stream_id, ObjectId id, uint8_t in_stream_id, const DeliveryControl &control);

	/*
	 * Reserves a WRITE_DATA of `size` sample bytes for writer `id` on the output stream and points
	 * out at the sample (alignment counted from its first byte; the bytes are zeroed). The
	 * sample goes out with the next flush.
	 */
	uint16_t prepare_output_stream(uint8_t stream_id, ObjectId id, size_t size, CdrBuffer &out);

	// A reply: WRITE_DATA to the replier with the request's identity, then the reply bytes.
	uint16_t buffer_reply(uint8_t stream_id, ObjectId replier_id, const SampleIdentity &sample_id,
			      const uint8_t *data, size_t length);

	// Sends every buffered message of the output streams.
	void flush_output_streams();

	/*
	 * Runs the session: flushes, then takes messages for timeout_ms (0: those already there).
	 * Returns false when the transport failed to send.
	 */
	bool run_session_time(int timeout_ms);

	/*
	 * Flushes and takes messages until every request has its STATUS or timeout_ms passed.
	 * status[i] gets each answer (STATUS_NONE when none came). true when all succeeded.
	 */
	bool run_session_until_all_status(int timeout_ms, const uint16_t *requests, uint8_t *status, size_t count);

	/*
	 * One time-sync exchange: TIMESTAMP, then messages until its reply or timeout_ms.
	 * true when the reply came (the time callback or the default offset rule ran).
	 */
	bool sync(int timeout_ms);

	// The agent's clock minus the session clock (ns), from the last time sync.
	int64_t time_offset_ns() const { return _time_offset_ns; }
	void set_time_offset_ns(int64_t offset) { _time_offset_ns = offset; }

	/*
	 * Ping outside a session (header 0x80): up to `attempts` GET_INFO, each waiting timeout_ms
	 * for the agent's INFO. true when the agent answered.
	 */
	bool ping_agent(int timeout_ms, int attempts);

	// Ping inside the session, not waited for: clears pong_received(), which the agent's answer sets.
	void send_ping();
	bool pong_received() const { return _pong; }

private:
	struct OutputBestEffort {
		uint8_t *buffer{nullptr};
		size_t size{0};
		size_t length{0};          // bytes of the message being built; 0 when empty
		uint16_t last_sent{0xFFFF};
	};

	struct OutputReliable {
		uint8_t *buffer{nullptr};
		size_t slot_size{0};
		uint16_t history{0};
		uint16_t slot_length[MAX_HISTORY] {};
		uint16_t last_written{0xFFFF};  // newest slot with content
		uint16_t last_sent{0xFFFF};
		uint16_t last_acknowledged{0xFFFF};
		int64_t next_heartbeat_ms{0};
	};

	struct InputReliable {
		uint8_t *buffer{nullptr};
		size_t slot_size{0};
		uint16_t history{0};
		uint16_t slot_length[MAX_HISTORY] {};
		uint16_t last_handled{0xFFFF};
		uint16_t last_announced{0xFFFF};
	};

	struct InputBestEffort {
		bool exists{false};
		uint16_t last_handled{0xFFFF};
	};

	static constexpr uint8_t BEST_EFFORT_OUT_ID = 0x01;
	static constexpr uint8_t RELIABLE_OUT_ID = 0x80;
	static constexpr uint8_t BEST_EFFORT_IN_ID = 0x01;
	static constexpr uint8_t RELIABLE_IN_ID = 0x80;

	uint16_t next_request_id();
	// Takes messages (heartbeats going out when due) until done() or timeout_ms passed; done().
	template<typename Done>
	bool listen_until(Done done, int timeout_ms);
	bool send_get_info(uint8_t session_id);
	uint16_t buffer_create_participant(uint8_t stream_id, ObjectId id, int16_t domain_id, uint8_t format,
					   const char *text, uint8_t mode);

	// Reserves a submessage of payload_length bytes on an output stream; the payload pointer or null.
	uint8_t *reserve_submessage(uint8_t stream_id, uint8_t id, uint8_t flags, size_t payload_length);
	// Appends a whole submessage whose payload was built in scratch space.
	bool append_submessage(uint8_t stream_id, uint8_t id, uint8_t flags, const uint8_t *payload, size_t length);
	uint16_t buffer_create(uint8_t stream_id, ObjectId id, uint8_t mode, const uint8_t *payload, size_t length);
	// A CREATE payload: base, kind, representation format, string or blob, then the parent or domain.
	size_t create_payload(uint8_t *out, size_t size, uint16_t request_id, ObjectId id, uint8_t format,
			      const uint8_t *body, size_t body_length, bool is_string, const ObjectId *parent,
			      const int16_t *domain_id);

	// Sends a one-submessage message on stream 0 (header session id given).
	bool send_control(uint8_t session_id, uint8_t submessage_id, const uint8_t *payload, size_t length);
	void send_acknack();
	void send_heartbeat_if_due();

	bool listen(int timeout_ms);
	void process_message(const uint8_t *message, size_t length);
	void process_submessages(const uint8_t *message, size_t length, size_t offset, uint8_t stream_id);
	void process_submessage(uint8_t id, uint8_t flags, const uint8_t *message, size_t start, size_t length,
				uint8_t stream_id);
	void process_reliable(const uint8_t *message, size_t length, uint16_t seq, size_t offset);
	void process_status(uint16_t request_id, ObjectId object_id, uint8_t status);
	void process_acknack(uint16_t first_unacked, uint16_t bitmap, uint8_t stream_id);
	void process_heartbeat(uint16_t first_unacked, uint16_t last_unacked, uint8_t stream_id);
	void resend_unacknowledged();

	Transport *_transport{nullptr};
	Clock &_clock;
	uint32_t _key{0};
	uint8_t _session_id{SESSION_ID_WITHOUT_KEY};
	uint16_t _last_request_id{REQUEST_ID_FIRST_GENERATED - 1};

	OutputBestEffort _best_effort_out;
	OutputReliable _reliable_out;
	InputReliable _reliable_in;
	InputBestEffort _best_effort_in;

	TopicCallback _topic_callback{nullptr};
	void *_topic_arg{nullptr};
	RequestCallback _request_callback{nullptr};
	void *_request_arg{nullptr};
	TimeCallback _time_callback{nullptr};
	void *_time_arg{nullptr};

	uint8_t _create_status{STATUS_NONE};
	bool _create_answered{false};
	bool _pong{false};
	bool _pre_session_pong{false};
	bool _timestamp_reply{false};
	int64_t _time_offset_ns{0};

	// The requests being waited for by run_session_until_all_status.
	const uint16_t *_wait_requests{nullptr};
	uint8_t *_wait_status{nullptr};
	size_t _wait_count{0};
	uint8_t _delete_status{STATUS_NONE};
};

} // namespace xrce
