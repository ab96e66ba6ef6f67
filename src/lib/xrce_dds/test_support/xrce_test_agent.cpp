/*
 * Plays the agent's end of an XRCE session for tests: it parses the client's messages, records
 * what they ask for and answers them. TestAgent works on unframed messages, which enter through
 * handle_message and leave through the send callback. MemoryPort and PtyAgent each install that
 * callback and do the framing, so an agent serves one of them at a time. MemoryPort handles
 * messages inside the client's write() call, whereas PtyAgent does it on a thread of its own. One
 * recursive mutex therefore guards the agent's records, and tests read them as copies.
 */
#include "xrce_test_agent.hpp"

#include <lib/xrce_dds/cdr_buffer.hpp>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace xrce_test
{

using namespace xrce;

// Digits pair up across whatever separates them, so "0a 1B" and "0a1B" give the same two bytes,
// and "1 2" gives 0x12. A last digit without a partner is dropped.
Bytes hex(const std::string &text)
{
	Bytes out;
	unsigned value = 0;
	int digits = 0;

	for (char c : text) {
		int d = -1;

		if (c >= '0' && c <= '9') { d = c - '0'; }

		else if (c >= 'a' && c <= 'f') { d = c - 'a' + 10; }

		else if (c >= 'A' && c <= 'F') { d = c - 'A' + 10; }

		if (d < 0) {
			continue;
		}

		value = value * 16 + static_cast<unsigned>(d);

		if (++digits == 2) {
			out.push_back(static_cast<uint8_t>(value));
			value = 0;
			digits = 0;
		}
	}

	return out;
}

std::string to_hex(const Bytes &bytes)
{
	std::string out;
	// Room for two digits, a space and the terminator; the last byte is printed without the space.
	char b[4];

	for (size_t i = 0; i < bytes.size(); i++) {
		snprintf(b, sizeof(b), i + 1 < bytes.size() ? "%02x " : "%02x", bytes[i]);
		out += b;
	}

	return out;
}

namespace
{

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void push_be16(Bytes &b, uint16_t v) { b.push_back(static_cast<uint8_t>(v >> 8)); b.push_back(static_cast<uint8_t>(v)); }
void push_le16(Bytes &b, uint16_t v) { b.push_back(static_cast<uint8_t>(v)); b.push_back(static_cast<uint8_t>(v >> 8)); }
void push_le32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++) {
		b.push_back(static_cast<uint8_t>(v >> (8 * i)));
	}
}

bool get_string(CdrBuffer &in, std::string &out)
{
	uint32_t length = 0;

	// The length counts the terminator, so 0 is malformed and would wrap in length - 1 below.
	// Checking it against the remaining bytes first keeps a bad length from causing a huge
	// allocation.
	if (!in.get(length) || length == 0 || length > in.remaining()) {
		return false;
	}

	std::string text(length, '\0');
	in.get_bytes(&text[0], length);
	// Drops the terminator: "abc" arrives with length 4 and ends up as 3 characters.
	text.resize(length - 1);
	out = text;
	return true;
}

// A bool comes before the string. When it is false, or cannot be read, out keeps its value and the
// result is true.
bool get_optional_string(CdrBuffer &in, std::string &out)
{
	bool present = false;
	in.get(present);
	return !present || get_string(in, out);
}

} // namespace

// Sends one submessage behind a 4-byte header. Only stream 0x01 has a running sequence number
// here; on stream 0 the field stays 0. The number is used up even when no send callback is
// installed.
void TestAgent::reply(uint8_t stream_id, uint8_t submessage_id, const Bytes &payload)
{
	Bytes message{_session_id, stream_id, 0, 0};

	if (stream_id == 0x01) {
		message[2] = static_cast<uint8_t>(_best_effort_out_seq);
		message[3] = static_cast<uint8_t>(_best_effort_out_seq >> 8);
		_best_effort_out_seq++;
	}

	message.push_back(submessage_id);
	message.push_back(FLAG_LITTLE_ENDIAN);
	push_le16(message, static_cast<uint16_t>(payload.size()));
	message.insert(message.end(), payload.begin(), payload.end());

	if (send) {
		send(message);
	}
}

// Sends on reliable stream 0x80 with the next number of its own counter. No copy is kept, and an
// ACKNACK from the client is only counted, so a message lost on the way is not sent again.
void TestAgent::reply_reliable(uint8_t submessage_id, const Bytes &payload)
{
	Bytes message{_session_id, 0x80};
	push_le16(message, _reliable_out_seq++);
	message.push_back(submessage_id);
	message.push_back(FLAG_LITTLE_ENDIAN);
	push_le16(message, static_cast<uint16_t>(payload.size()));
	message.insert(message.end(), payload.begin(), payload.end());

	if (send) {
		send(message);
	}
}

void TestAgent::handle_message(const uint8_t *message, size_t length)
{
	// Held while the answers go out as well. Being recursive, it lets a send or clock callback use
	// the agent again on the same thread.
	std::lock_guard<std::recursive_mutex> lock(_mutex);

	if (length < 4) {
		return;
	}

	const uint8_t stream_id = message[1];
	const uint16_t seq = le16(message + 2);
	// Session ids below 0x80 carry a 4-byte client key after the usual header, so their
	// submessages start at 8 instead of 4.
	const size_t offset = message[0] < 0x80 ? 8 : 4;

	if (stream_id < 0x80) {
		handle_submessages(message, length, offset);
		return;
	}

	// Looks like loss on the line: no acknowledgement, and the expected number stays, so the
	// client's repeat is taken as new.
	if (_drop_reliable > 0) {
		_drop_reliable--;
		return;
	}

	// Only the next message in order is taken. A later one is not stored, so the client has to
	// send it again once the gap is filled; an earlier one is a repeat and is just acknowledged.
	if (seq == _client_reliable_expected) {
		_client_reliable_expected++;
		handle_submessages(message, length, offset);
	}

	// Acknowledge what was taken; a gap shows as the first missing number.
	Bytes ack;
	push_le16(ack, _client_reliable_expected);
	// The 16-bit difference survives wrap-around, with results below 0x8000 counting as ahead.
	// Expecting 5, a message 7 differs by 2 and sets bit 0, which asks for 5; a repeated 3 differs
	// by 0xFFFE and asks for nothing.
	const bool gap = seq != static_cast<uint16_t>(_client_reliable_expected - 1)
			 && static_cast<uint16_t>(seq - _client_reliable_expected) < 0x8000;
	ack.push_back(0);
	ack.push_back(gap ? 1 : 0);
	ack.push_back(stream_id);
	reply(0, SUBMSG_ACKNACK, ack);
}

void TestAgent::handle_submessages(const uint8_t *message, size_t length, size_t offset)
{
	while (offset + 4 <= length) {
		const uint8_t id = message[offset];
		const uint8_t flags = message[offset + 1];
		const size_t sub_length = le16(message + offset + 2);
		const uint8_t *p = message + offset + 4;

		// A submessage that claims more than the message holds ends the parsing; those before it
		// have already taken effect.
		if (offset + 4 + sub_length > length) {
			return;
		}

		switch (id) {
		case SUBMSG_CREATE_CLIENT: {
				const uint32_t key = (static_cast<uint32_t>(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
				const uint8_t session_id = p[12];

				if (!_answer_create_client) {
					break;
				}

				// Set before the reply, whose header is built from it.
				_session_id = session_id;
				_key = key;
				const uint8_t status = key == 0 ? STATUS_ERR_INVALID_DATA : STATUS_OK;

				if (status == STATUS_OK) {
					_session = true;
					_sessions_created++;
					// A new session counts from 0 on both sides; an old expected number would make
					// the client's first reliable message look like a repeat. Entities, samples
					// and read requests of earlier sessions stay recorded.
					_reliable_out_seq = 0;
					_best_effort_out_seq = 0;
					_client_reliable_expected = 0;
				}

				Bytes payload{status, 0, 'X', 'R', 'C', 'E', 1, 0, 1, 0x0F, 0};
				reply(0, SUBMSG_STATUS_AGENT, payload);
				break;
			}

		case SUBMSG_GET_INFO: {
				_pings++;

				if (!_answer_pings) {
					break;
				}

				// The first four bytes, the request and object ids, are echoed so that the client
				// can match the answer to its ping.
				Bytes payload(p, p + 4);
				payload.push_back(STATUS_OK);
				payload.push_back(_session ? 1 : 0);
				const Bytes rest{0x01, 0x0D, 'X', 'R', 'C', 'E', 1, 0, 1, 0x0F, 0, 0x01, 0x0D, 0, 1, 0, 0, 0, 0, 0, 0, 0};
				payload.insert(payload.end(), rest.begin(), rest.end());
				// The answer goes back under the header the request came with.
				const uint8_t saved = _session_id;
				_session_id = message[0];
				reply(0, SUBMSG_INFO, payload);
				_session_id = saved;
				break;
			}

		case SUBMSG_CREATE:
			// Runs before the status is looked up, so an entity is recorded even when the test has
			// set an error status for it.
			handle_create(flags, p, sub_length);

			if (sub_length >= 4) {
				Bytes status(p, p + 4);
				const uint16_t object_id = be16(p + 2);
				auto it = _create_status.find(object_id);
				status.push_back(it == _create_status.end() ? STATUS_OK : it->second);
				status.push_back(0);

				// The status returns on the same kind of stream as the request came on.
				if (message[1] >= 0x80) {
					reply_reliable(SUBMSG_STATUS, status);

				} else {
					reply(0x01, SUBMSG_STATUS, status);
				}
			}

			break;

		case SUBMSG_DELETE:
			// Only deleting the client itself has an effect and an answer. The session id is kept,
			// so the status still goes out under the id the client used.
			if (sub_length >= 4 && be16(p + 2) == OBJECT_ID_CLIENT) {
				_sessions_deleted++;
				_session = false;
				Bytes status(p, p + 4);
				status.push_back(STATUS_OK);
				status.push_back(0);
				reply(0, SUBMSG_STATUS, status);
			}

			break;

		case SUBMSG_WRITE_DATA:
			if (sub_length >= 4) {
				_written.push_back(WrittenSample{be16(p + 2), Bytes(p + 4, p + sub_length), clock_ns ? clock_ns() : 0});
			}

			break;

		case SUBMSG_READ_DATA:
			// Ids are big-endian and the delivery limits little-endian. The limits are only
			// recorded: send_data does not apply them.
			if (sub_length >= 16) {
				ReadRequest r{};
				r.request_id = be16(p);
				r.object_id = be16(p + 2);
				r.stream_id = p[4];
				r.control = DeliveryControl{le16(p + 8), le16(p + 10), le16(p + 12), le16(p + 14)};
				_read_requests.push_back(r);
			}

			break;

		case SUBMSG_ACKNACK:
			_acknacks++;
			break;

		case SUBMSG_HEARTBEAT:
			_heartbeats++;

			if (sub_length >= 5) {
				Bytes ack;
				push_le16(ack, _client_reliable_expected);
				const uint16_t last = le16(p + 2);
				uint16_t bitmap = 0;

				// Marks the messages from the expected one up to the heartbeat's last as missing,
				// at most 16. Expecting 5 with a last of 7 gives bits 0 to 2, a bitmap of 7; a
				// last of 4 gives 0, as nothing is missing.
				for (uint16_t i = 0; i < 16; i++) {
					const uint16_t s = static_cast<uint16_t>(_client_reliable_expected + i);

					if (static_cast<uint16_t>(last - s) >= 0x8000) {
						break;
					}

					bitmap = static_cast<uint16_t>(bitmap | (1u << i));
				}

				push_be16(ack, bitmap);
				ack.push_back(p[4]);
				reply(0, SUBMSG_ACKNACK, ack);
			}

			break;

		case SUBMSG_TIMESTAMP:
			_timestamps++;

			if (_answer_timestamps && sub_length >= 8) {
				const int64_t now = clock_ns ? clock_ns() : 0;
				Bytes payload;

				// The same reading serves as both receive and transmit time, so the agent seems to
				// spend no time on the request. 1500000000 ns goes out as 1 s and 500000000 ns.
				// The client's own stamp follows unchanged.
				for (int i = 0; i < 2; i++) {
					push_le32(payload, static_cast<uint32_t>(now / 1000000000));
					push_le32(payload, static_cast<uint32_t>(now % 1000000000));
				}

				payload.insert(payload.end(), p, p + 8);
				reply(0, SUBMSG_TIMESTAMP_REPLY, payload);
			}

			break;

		default:
			break;
		}

		// Submessages start at multiples of 4: one at 8 with 5 payload bytes ends at 17, so the
		// next is looked for at 20.
		offset = (offset + 4 + sub_length + 3) & ~static_cast<size_t>(3);
	}
}

void TestAgent::handle_create(uint8_t flags, const uint8_t *payload, size_t length)
{
	// Six bytes of ids, kind and format, two of padding and the 4-byte body length make 12.
	if (length < 12) {
		return;
	}

	CreatedEntity e{};
	e.object_id = be16(payload + 2);
	e.kind = payload[4];
	e.flags = flags;
	e.format = payload[5];
	CdrBuffer in(const_cast<uint8_t *>(payload), length);
	// The origin is the payload's start, so the length read next is aligned from 6 to 8 and the
	// body starts at 12.
	in.skip(6);
	uint32_t body_length = 0;

	if (!in.get(body_length) || body_length > in.remaining()) {
		return;
	}

	const uint8_t *body = in.position();
	in.skip(body_length);

	// What follows the body depends on the kind: a participant has an aligned domain number, the
	// others a raw big-endian parent id, which is read without alignment.
	if (e.kind == OBJK_PARTICIPANT) {
		in.get(e.domain_id);

	} else if (in.remaining() >= 2) {
		e.parent = be16(in.position());
	}

	if (e.format != REPRESENTATION_IN_BINARY) {
		// Text ends with a terminator, which is left out; an empty body gives an empty text.
		e.text.assign(reinterpret_cast<const char *>(body), body_length > 0 ? body_length - 1 : 0);

	} else {
		e.blob.assign(body, body + body_length);
		// The blob is an encoding of its own, so its alignment counts from its first byte. Results
		// are not checked below: a field that cannot be read keeps its default, and the entity is
		// still recorded.
		CdrBuffer blob(const_cast<uint8_t *>(body), body_length);

		switch (e.kind) {
		case OBJK_TOPIC: {
				std::string reference;
				get_string(blob, e.name);
				get_optional_string(blob, reference);
				get_optional_string(blob, e.type_name);
				break;
			}

		case OBJK_DATAWRITER:
		case OBJK_DATAREADER: {
				uint8_t raw[2] {};
				bool qos = false;
				blob.get_bytes(raw, 2);
				e.topic_id = be16(raw);
				blob.get(qos);

				if (qos) {
					bool depth = false;
					blob.get(e.qos_flags);
					blob.get(depth);

					if (depth) {
						blob.get(e.history_depth);
					}
				}

				break;
			}

		case OBJK_REPLIER:
			get_string(blob, e.name);
			get_string(blob, e.request_type);
			get_string(blob, e.reply_type);
			get_optional_string(blob, e.request_topic);
			get_optional_string(blob, e.reply_topic);
			break;

		default:
			break;
		}
	}

	_entities.push_back(e);
}

bool TestAgent::send_data(uint16_t object_id, const Bytes &before, const Bytes &sample, bool reliable)
{
	std::lock_guard<std::recursive_mutex> lock(_mutex);

	// The DATA answers the latest READ_DATA of the object.
	for (auto it = _read_requests.rbegin(); it != _read_requests.rend(); ++it) {
		if (it->object_id == object_id) {
			Bytes payload;
			push_be16(payload, it->request_id);
			push_be16(payload, object_id);
			// For a replier this is the sample identity that precedes the request; for a topic
			// sample it is empty.
			payload.insert(payload.end(), before.begin(), before.end());
			payload.insert(payload.end(), sample.begin(), sample.end());

			if (reliable) {
				reply_reliable(SUBMSG_DATA, payload);

			} else {
				reply(0x01, SUBMSG_DATA, payload);
			}

			return true;
		}
	}

	return false;
}

bool TestAgent::send_sample(uint16_t object_id, const Bytes &sample)
{
	return send_data(object_id, {}, sample, false);
}

bool TestAgent::send_request(uint16_t replier_id, const Bytes &identity, const Bytes &request)
{
	return send_data(replier_id, identity, request, true);
}

// These accessors lock because PtyAgent's thread may be changing the same fields. Lists are
// returned by value, so a test can go through them while messages keep arriving.
void TestAgent::set_answer_pings(bool on) { std::lock_guard<std::recursive_mutex> l(_mutex); _answer_pings = on; }
void TestAgent::set_answer_create_client(bool on) { std::lock_guard<std::recursive_mutex> l(_mutex); _answer_create_client = on; }
void TestAgent::set_answer_timestamps(bool on) { std::lock_guard<std::recursive_mutex> l(_mutex); _answer_timestamps = on; }
void TestAgent::set_create_status(uint16_t object_id, uint8_t status) { std::lock_guard<std::recursive_mutex> l(_mutex); _create_status[object_id] = status; }
void TestAgent::drop_reliable(int n) { std::lock_guard<std::recursive_mutex> l(_mutex); _drop_reliable = n; }
uint32_t TestAgent::client_key() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _key; }
int TestAgent::sessions_created() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _sessions_created; }
int TestAgent::sessions_deleted() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _sessions_deleted; }
int TestAgent::pings() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _pings; }
int TestAgent::timestamps() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _timestamps; }
std::vector<CreatedEntity> TestAgent::entities() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _entities; }
std::vector<ReadRequest> TestAgent::read_requests() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _read_requests; }
std::vector<WrittenSample> TestAgent::written() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _written; }
void TestAgent::clear_written() { std::lock_guard<std::recursive_mutex> l(_mutex); _written.clear(); }
int TestAgent::acknacks() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _acknacks; }
int TestAgent::heartbeats() const { std::lock_guard<std::recursive_mutex> l(_mutex); return _heartbeats; }

std::vector<CreatedEntity> TestAgent::entities_of_kind(uint8_t kind) const
{
	std::lock_guard<std::recursive_mutex> l(_mutex);
	std::vector<CreatedEntity> out;

	for (const auto &e : _entities) {
		if (e.kind == kind) {
			out.push_back(e);
		}
	}

	return out;
}

std::vector<WrittenSample> TestAgent::written_to(uint16_t object_id) const
{
	std::lock_guard<std::recursive_mutex> l(_mutex);
	std::vector<WrittenSample> out;

	for (const auto &w : _written) {
		if (w.object_id == object_id) {
			out.push_back(w);
		}
	}

	return out;
}

MemoryPort::MemoryPort(TestAgent &agent, ManualClock &clock)
	: _agent(agent), _clock(clock), _decoder(0, 1, _message, sizeof(_message))
{
	// The callback refers to this port, so the port must exist for as long as the agent may send.
	// A later port or PtyAgent on the same agent replaces it.
	_agent.send = [this](const Bytes &message) {
		Bytes frame(frame_capacity(message.size()));
		frame.resize(frame_encode(0, 1, message.data(), message.size(), frame.data(), frame.size()));
		inject(frame);
	};
}

ssize_t MemoryPort::read(uint8_t *buffer, size_t size)
{
	size_t n = 0;

	while (n < size && !_to_client.empty()) {
		buffer[n++] = _to_client.front();
		_to_client.pop_front();
	}

	return static_cast<ssize_t>(n);
}

ssize_t MemoryPort::write(const uint8_t *data, size_t size)
{
	for (size_t i = 0; i < size; i++) {
		// A flag byte opens a frame, so it closes the one being collected; a single write with two
		// frames is recorded as two entries.
		if (data[i] == FRAME_FLAG && !_current.empty()) {
			_frames.push_back(_current);
			_current.clear();
		}

		_current.push_back(data[i]);
	}

	// Frames are written whole: close the last one now.
	if (!_current.empty()) {
		_frames.push_back(_current);
		_current.clear();
	}

	// Frames are recorded above even while disconnected, so a test can see what the client sent
	// although the agent gets none of it. When connected, the agent's answers are injected before
	// write() returns.
	if (!_disconnected) {
		for (size_t i = 0; i < size; i++) {
			const size_t length = _decoder.push(data[i]);

			if (length > 0) {
				_agent.handle_message(_message, length);
			}
		}
	}

	return static_cast<ssize_t>(size);
}

bool MemoryPort::wait(bool for_write, int timeout_ms)
{
	if (for_write || !_to_client.empty()) {
		return true;
	}

	// Moves the manual clock instead of sleeping, so timeouts expire at once in real time.
	_clock.advance_ms(timeout_ms > 0 ? timeout_ms : 0);
	return false;
}

PtyAgent::PtyAgent(TestAgent &agent) : _agent(agent)
{
	_agent.send = [this](const Bytes &message) {
		Bytes frame(frame_capacity(message.size()));
		frame.resize(frame_encode(0, 1, message.data(), message.size(), frame.data(), frame.size()));
		// Keeps frames from different threads apart, and keeps close() from closing the descriptor
		// in the middle of a frame.
		std::lock_guard<std::mutex> lock(_write_mutex);
		size_t done = 0;

		// The line may take only part of a frame, so writing goes on from where it stopped. When
		// the line is full it waits up to 100 ms at a time for room; another error, or a closed
		// line, drops the rest.
		while (_fd >= 0 && done < frame.size()) {
			const ssize_t n = ::write(_fd, frame.data() + done, frame.size() - done);

			if (n > 0) {
				done += static_cast<size_t>(n);

			} else if (n < 0 && errno == EAGAIN) {
				pollfd p{_fd, POLLOUT, 0};
				::poll(&p, 1, 100);

			} else {
				break;
			}
		}
	};
}

PtyAgent::~PtyAgent()
{
	// Joins the thread first, so it can no longer be using the callback that is cleared next.
	close();
	_agent.send = nullptr;
}

int PtyAgent::open(const std::string &path)
{
	// Non-blocking, so that a full line shows as EAGAIN in the send callback; O_NOCTTY keeps the
	// device from becoming the process's controlling terminal. The result is 0 or a negative
	// errno.
	_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);

	if (_fd < 0) {
		return -errno;
	}

	// Raw line: no echo, no line editing, bytes as they are.
	termios t{};

	if (tcgetattr(_fd, &t) == 0) {
		cfmakeraw(&t);
		tcsetattr(_fd, TCSANOW, &t);
	}

	// Must exist before the thread starts, as serve() polls its read end.
	if (pipe(_wake) != 0) {
		return -errno;
	}

	_stop = false;
	_thread = std::thread([this] { serve(); });
	return 0;
}

void PtyAgent::close()
{
	if (_thread.joinable()) {
		// The byte in the pipe ends the thread's poll at once rather than after up to a second.
		// The join comes before any descriptor is closed, because serve() uses them all. Do not
		// call this from the agent's callbacks on that thread: it would join itself.
		_stop = true;
		const char c = 0;
		(void)!::write(_wake[1], &c, 1);
		_thread.join();
	}

	for (int &fd : _wake) {
		if (fd >= 0) {
			::close(fd);
			fd = -1;
		}
	}

	std::lock_guard<std::mutex> lock(_write_mutex);

	if (_fd >= 0) {
		::close(_fd);
		_fd = -1;
	}
}

void PtyAgent::serve()
{
	uint8_t message[SERIAL_MTU];
	// Kept outside the loop, so a frame split over several reads is still put together.
	FrameDecoder decoder(0, 1, message, sizeof(message));
	uint8_t buffer[512];

	while (!_stop) {
		pollfd p[2] = {{_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};

		// A timeout or an interrupted poll just leads to another look at _stop.
		if (::poll(p, 2, 1000) <= 0) {
			continue;
		}

		if (p[1].revents) {
			break;
		}

		const ssize_t n = ::read(_fd, buffer, sizeof(buffer));

		if (n <= 0) {
			// A hung-up line reports itself at once: wait for the stop instead of spinning.
			if (p[0].revents & (POLLHUP | POLLERR)) {
				pollfd w{_wake[0], POLLIN, 0};
				::poll(&w, 1, 50);
			}

			continue;
		}

		// The bytes are taken off the line and discarded, so the client can go on writing but gets
		// no answer.
		if (_deaf) {
			continue;
		}

		for (ssize_t i = 0; i < n; i++) {
			const size_t length = decoder.push(buffer[i]);

			if (length > 0) {
				// Runs before the next byte is pushed, because the decoder reuses the message
				// buffer.
				_agent.handle_message(message, length);
			}
		}
	}
}

} // namespace xrce_test
