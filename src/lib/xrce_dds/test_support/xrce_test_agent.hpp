/*
 * Tests only: a stand-in for the DDS agent, speaking the agent's side of DDS-XRCE to one client.
 *
 * TestAgent takes the client's messages (unframed), records what they carry (sessions, created
 * entities with their names and QoS, read requests, written samples, replies, pings, time
 * requests) and answers as an agent does: STATUS_AGENT, STATUS on its reliable stream, INFO to
 * pings, TIMESTAMP_REPLY from its own clock, an ACKNACK after every reliable message, in-order
 * handling of the client's reliable stream. Knobs make it misbehave (no pings answered, no
 * time replies, failed creations, lost messages). It can send samples to a reader and requests to
 * a replier.
 *
 * AgentLink puts the agent on a serial line: on an in-memory port for single-threaded tests
 * (MemoryPort, with a hand-driven clock), or on the host end of a pseudo-terminal with a thread
 * of its own (PtyAgent). All public calls lock the agent; records are returned as copies.
 */
#pragma once

#include <lib/xrce_dds/xrce_framing.hpp>
#include <lib/xrce_dds/xrce_protocol.hpp>
#include <lib/xrce_dds/xrce_transport.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xrce_test
{

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &text);
std::string to_hex(const Bytes &bytes);

struct CreatedEntity {
	uint16_t object_id;      // raw (id << 4 | kind)
	uint8_t kind;
	uint8_t flags;           // CREATE flags (creation mode | endianness)
	uint8_t format;          // representation format
	uint16_t parent;         // raw parent id (topic: participant; writer: publisher ...)
	int16_t domain_id;       // participants
	std::string text;        // reference or XML text
	std::string name;        // topic name / service name
	std::string type_name;   // topic type
	uint16_t topic_id;       // writers and readers
	uint16_t qos_flags;
	uint16_t history_depth;  // 0 when absent
	std::string request_type, reply_type, request_topic, reply_topic; // repliers
	Bytes blob;
};

struct ReadRequest {
	uint16_t request_id;
	uint16_t object_id;
	uint8_t stream_id;
	xrce::DeliveryControl control;
};

struct WrittenSample {
	uint16_t object_id;
	Bytes data;              // for a replier: identity (24 bytes), then the reply
	int64_t agent_time_ns;   // the agent's clock when it arrived
};

class TestAgent
{
public:
	// Messages to the client (unframed) go out through this.
	std::function<void(const Bytes &)> send;
	// The agent's clock (ns since the Unix epoch); TIMESTAMP_REPLY uses it.
	std::function<int64_t()> clock_ns;

	void handle_message(const uint8_t *message, size_t length);

	// Knobs.
	void set_answer_pings(bool on);
	void set_answer_create_client(bool on);
	void set_answer_timestamps(bool on);
	// Status answered to a CREATE of this raw object id (default 0x00).
	void set_create_status(uint16_t object_id, uint8_t status);
	// Drops the next n reliable messages of the client without handling them.
	void drop_reliable(int n);

	// To the client: a sample for reader object_id (raw), DATA on best-effort stream 0x01 with
	// the request id of its READ_DATA; a request for a replier on reliable stream 0x80.
	bool send_sample(uint16_t object_id, const Bytes &sample);
	bool send_request(uint16_t replier_id, const Bytes &identity, const Bytes &request);

	// Records (copies).
	uint32_t client_key() const;
	int sessions_created() const;
	int sessions_deleted() const;
	int pings() const;
	int timestamps() const;
	std::vector<CreatedEntity> entities() const;
	std::vector<CreatedEntity> entities_of_kind(uint8_t kind) const;
	std::vector<ReadRequest> read_requests() const;
	std::vector<WrittenSample> written() const;
	std::vector<WrittenSample> written_to(uint16_t object_id) const;
	void clear_written();
	int acknacks() const;
	int heartbeats() const;

private:
	void reply(uint8_t stream_id, uint8_t submessage_id, const Bytes &payload);
	void reply_reliable(uint8_t submessage_id, const Bytes &payload);
	void handle_submessages(const uint8_t *message, size_t length, size_t offset);
	void handle_create(uint8_t flags, const uint8_t *payload, size_t length);
	bool send_data(uint16_t object_id, const Bytes &before, const Bytes &sample, bool reliable);

	mutable std::recursive_mutex _mutex;
	uint8_t _session_id{0x81};
	uint32_t _key{0};
	bool _session{false};
	bool _answer_pings{true};
	bool _answer_create_client{true};
	bool _answer_timestamps{true};
	int _drop_reliable{0};
	std::map<uint16_t, uint8_t> _create_status;
	uint16_t _reliable_out_seq{0};
	uint16_t _best_effort_out_seq{0};
	uint16_t _client_reliable_expected{0};
	int _sessions_created{0};
	int _sessions_deleted{0};
	int _pings{0};
	int _timestamps{0};
	int _acknacks{0};
	int _heartbeats{0};
	std::vector<CreatedEntity> _entities;
	std::vector<ReadRequest> _read_requests;
	std::vector<WrittenSample> _written;
};

/*
 * A serial port held in memory: what the client writes is deframed and handed to the agent,
 * whose answers come back framed. The clock only moves when the client waits for input that is
 * not there (by the time it waits) or when a test advances it. Every frame the client wrote is
 * kept for byte comparisons.
 */
class ManualClock : public xrce::Clock
{
public:
	int64_t now_ms() override { return _ns / 1000000; }
	int64_t now_ns() override { return _ns; }
	void advance_ms(int64_t ms) { _ns += ms * 1000000; }

private:
	int64_t _ns{5'000'000'000};
};

class MemoryPort : public xrce::SerialPort
{
public:
	MemoryPort(TestAgent &agent, ManualClock &clock);

	ssize_t read(uint8_t *buffer, size_t size) override;
	ssize_t write(const uint8_t *data, size_t size) override;
	bool wait(bool for_write, int timeout_ms) override;

	// Frames written by the client, each whole.
	std::vector<Bytes> frames_from_client() const { return _frames; }
	void clear_frames() { _frames.clear(); }
	// Queues raw bytes for the client, as if the agent had sent them.
	void inject(const Bytes &bytes) { _to_client.insert(_to_client.end(), bytes.begin(), bytes.end()); }
	// While set, the agent hears nothing (a cut line).
	void set_disconnected(bool on) { _disconnected = on; }

private:
	TestAgent &_agent;
	ManualClock &_clock;
	std::deque<uint8_t> _to_client;
	uint8_t _message[xrce::SERIAL_MTU];
	xrce::FrameDecoder _decoder;
	Bytes _current;
	std::vector<Bytes> _frames;
	bool _disconnected{false};
};

// The agent on the host end of a pseudo-terminal (path), served by a thread of its own.
class PtyAgent
{
public:
	explicit PtyAgent(TestAgent &agent);
	~PtyAgent();

	// Opens the host path and starts serving. 0 or a negated errno.
	int open(const std::string &path);
	void close();
	// While set, bytes from the client are read and dropped (an agent that went away).
	void set_deaf(bool on) { _deaf = on; }

private:
	void serve();

	TestAgent &_agent;
	int _fd{-1};
	int _wake[2] {-1, -1};
	std::thread _thread;
	std::atomic<bool> _stop{false};
	std::atomic<bool> _deaf{false};
	std::mutex _write_mutex;
};

} // namespace xrce_test
