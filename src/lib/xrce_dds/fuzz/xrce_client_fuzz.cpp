/*
 * Runs one client session against bytes taken from the fuzzer's input. run() turns the input into
 * line bytes, FuzzPort hands them to the transport in small pieces, and the session calls on_topic
 * and on_request for what it takes from them. Both callbacks reach the streams and object ids
 * through the Client that run() fills in, so run() sets these before it waits for statuses or
 * samples. Time comes from FuzzClock, which FuzzPort::wait moves on, so waiting for input costs no
 * real time.
 */
#include "xrce_client_fuzz.h"

#include "../xrce_framing.hpp"
#include "../xrce_session.hpp"
#include "../xrce_transport.hpp"

#include <uxrce_dds_type_info.hpp>

#include <errno.h>
#include <string.h>

namespace xrce_fuzz
{
namespace
{

class FuzzClock : public xrce::Clock
{
public:
	int64_t now_ms() override { return ms; }
	// The same counter in nanoseconds plus a fixed 123, so the value is not a whole number of
	// milliseconds: ms = 1000 gives 1000000123.
	int64_t now_ns() override { return ms * 1000000 + 123; }

	int64_t ms{1000};
};

// The agent's side of the line: what it sent waits to be read; whatever the client writes is
// taken. Waiting for input that is not there lets the time pass.
class FuzzPort : public xrce::SerialPort
{
public:
	// The bytes are not copied: they must stay in place for as long as the port is read.
	FuzzPort(const uint8_t *data, size_t size, FuzzClock &clock) : _data(data), _size(size), _clock(clock) {}

	ssize_t read(uint8_t *buffer, size_t size) override
	{
		// Short reads, as a line delivers bytes.
		size_t n = size < _size ? size : _size;
		// With 200 bytes left and a large buffer, reads return 61, 61, 61 and 17 bytes, so a frame
		// can be split at places the decoder must cope with.
		n = n > 61 ? 61 : n;

		// Leaves before memcpy, since the data pointer may be null when there is no input.
		if (n == 0) {
			return 0;
		}

		memcpy(buffer, _data, n);
		_data += n;
		_size -= n;
		return static_cast<ssize_t>(n);
	}

	ssize_t write(const uint8_t *data, size_t size) override { return static_cast<ssize_t>(size); }

	bool wait(bool for_write, int timeout_ms) override
	{
		if (for_write || _size > 0) {
			return true;
		}

		// A wait of 10 ms on an empty line returns at once with the clock 10 ms later, so the
		// client's timeouts still expire. A negative timeout leaves the clock alone.
		_clock.ms += timeout_ms > 0 ? timeout_ms : 0;
		return false;
	}

	bool empty() const { return _size == 0; }

private:
	const uint8_t *_data;
	size_t _size;
	FuzzClock &_clock;
};

constexpr size_t kStreamBufferSize = 2048;
constexpr uint16_t kHistory = 4;

struct Client {
	uint8_t reliable_out_buffer[kStreamBufferSize];
	uint8_t best_effort_out_buffer[kStreamBufferSize];
	uint8_t reliable_in_buffer[kStreamBufferSize];
	uint8_t reliable_out{0};
	uint8_t best_effort_out{0};
	uint8_t reliable_in{0};
	uint8_t best_effort_in{0};
	xrce::ObjectId writer{};
	xrce::ObjectId replier{};
	// Room for the largest record (8-byte aligned).
	alignas(8) uint8_t record[4096];
};

// A sample for one of the readers: decoded as a record type chosen by the reader, and, when it
// decodes, written back as the bridge publishes records.
void on_topic(xrce::Session &session, xrce::ObjectId object_id, uint16_t request_id, uint8_t stream_id,
	      const uint8_t *data, size_t length, void *arg)
{
	Client &c = *static_cast<Client *>(arg);
	size_t count = 0;
	const UxrceDdsTypeInfo *const *types = uxrce_dds_types(&count);
	// The same id picks the same type in every run, so an input stays reproducible. The type table
	// must not be empty.
	const UxrceDdsTypeInfo &type = *types[object_id.raw() % count];

	// Must come before deserialize, which writes into the fixed record buffer. The trap stops the
	// process, so a record type that has outgrown the buffer shows up as a crash.
	if (type.record_size > sizeof(c.record)) {
		__builtin_trap();
	}

	// Nanoseconds to microseconds, cut towards zero: 1500 ns becomes 1.
	const int64_t offset_us = session.time_offset_ns() / 1000;
	xrce::CdrBuffer in(const_cast<uint8_t *>(data), length);

	if (!type.deserialize(in, c.record, offset_us)) {
		return;
	}

	// A decode that reports success must have stayed inside the sample; ending beyond it means the
	// decoder went round CdrBuffer's bounds checks.
	if (in.offset() > length) {
		__builtin_trap();
	}

	// Starts with no room; prepare_output_stream sets it up for wire_size bytes, and on a result
	// of 0 nothing is serialized.
	xrce::CdrBuffer out(nullptr, 0);

	if (session.prepare_output_stream(c.best_effort_out, c.writer, type.wire_size, out) != 0) {
		type.serialize(c.record, out, offset_us);
	}
}

void on_request(xrce::Session &session, xrce::ObjectId object_id, uint16_t request_id,
		const xrce::SampleIdentity &sample_id, const uint8_t *data, size_t length, void *arg)
{
	const Client &c = *static_cast<const Client *>(arg);
	// Echoes the start of the request under its own sample identity: a 10-byte request returns
	// whole, a 200-byte one as its first 64 bytes.
	session.buffer_reply(c.reliable_out, c.replier, sample_id, data, length < 64 ? length : 64);
}

} // namespace

std::vector<uint8_t> as_messages(const std::vector<std::vector<uint8_t>> &messages)
{
	// The leading 1 is odd and so selects messages mode in run(). A single message AA BB becomes
	// 01 02 AA BB.
	std::vector<uint8_t> out{1};

	for (const std::vector<uint8_t> &m : messages) {
		out.push_back(static_cast<uint8_t>(m.size()));
		out.insert(out.end(), m.begin(), m.begin() + (m.size() < 255 ? m.size() : 255));
	}

	return out;
}

int run(const uint8_t *data, size_t size)
{
	if (size == 0) {
		return 0;
	}

	std::vector<uint8_t> framed;

	if (data[0] & 1) {
		for (size_t at = 1; at < size;) {
			// A length that runs past the input is cut to what is left: with size 5, at 1 and a
			// length byte of 9, three bytes are taken. A length of 0 still moves on by one, so the
			// loop ends.
			const size_t length = data[at] < size - at - 1 ? data[at] : size - at - 1;
			const size_t start = framed.size();
			// Grows to the worst case for this message, then shrinks to what frame_encode really
			// wrote, so the frames lie back to back.
			framed.resize(start + xrce::frame_capacity(length));
			framed.resize(start + xrce::frame_encode(0, 1, data + at + 1, length, framed.data() + start,
					framed.size() - start));
			at += 1 + length;
		}

		data = framed.data();
		size = framed.size();

	} else {
		data++;
		size--;
	}

	FuzzClock clock;
	FuzzPort port(data, size, clock);
	xrce::SerialTransport transport(port, clock);
	xrce::Session session(clock);
	// Static keeps some 10 KB of buffers off the stack. It outlives the run, so the stream and
	// object ids are assigned anew below.
	static Client c;

	session.init(transport, 0xAABBCCDD);
	session.ping_agent(10, 1);
	// The result is not checked: the calls below are made whether or not the input held a good
	// answer.
	session.create();

	c.reliable_out = session.create_output_reliable_stream(c.reliable_out_buffer, sizeof(c.reliable_out_buffer), kHistory);
	c.best_effort_out = session.create_output_best_effort_stream(c.best_effort_out_buffer,
			    sizeof(c.best_effort_out_buffer));
	c.reliable_in = session.create_input_reliable_stream(c.reliable_in_buffer, sizeof(c.reliable_in_buffer), kHistory);
	c.best_effort_in = session.create_input_best_effort_stream();
	session.set_topic_callback(on_topic, &c);
	session.set_request_callback(on_request, &c);

	const xrce::ObjectId participant = xrce::make_object_id(1, xrce::OBJK_PARTICIPANT);
	const xrce::ObjectId topic = xrce::make_object_id(1, xrce::OBJK_TOPIC);
	const xrce::ObjectId publisher = xrce::make_object_id(1, xrce::OBJK_PUBLISHER);
	const xrce::ObjectId subscriber = xrce::make_object_id(1, xrce::OBJK_SUBSCRIBER);
	c.writer = xrce::make_object_id(1, xrce::OBJK_DATAWRITER);
	c.replier = xrce::ObjectId::from_raw(kReplierId);
	const xrce::EndpointQos qos{xrce::QOS_KEEP_LAST, 5};

	// Nine entries get used: five single creations, three readers and the replier. status below
	// has exactly kCreations places, so another creation needs a larger kCreations; the seeds also
	// rely on this order for their request ids.
	uint16_t requests[kCreations + 4];
	size_t n = 0;
	requests[n++] = session.buffer_create_participant_ref(c.reliable_out, participant, 0, "vyr_participant",
			xrce::CREATION_REUSE);
	requests[n++] = session.buffer_create_topic_bin(c.reliable_out, topic, participant, "rt/fuzz", "vyr::msg::Fuzz",
			xrce::CREATION_REUSE);
	requests[n++] = session.buffer_create_publisher_bin(c.reliable_out, publisher, participant, xrce::CREATION_REUSE);
	requests[n++] = session.buffer_create_datawriter_bin(c.reliable_out, c.writer, publisher, topic, qos,
			xrce::CREATION_REUSE);
	requests[n++] = session.buffer_create_subscriber_bin(c.reliable_out, subscriber, participant, xrce::CREATION_REUSE);

	for (uint16_t reader : kReaderIds) {
		requests[n++] = session.buffer_create_datareader_bin(c.reliable_out, xrce::ObjectId::from_raw(reader), subscriber,
				topic, qos, xrce::CREATION_REUSE);
	}

	requests[n++] = session.buffer_create_replier_bin(c.reliable_out, c.replier, participant, "fuzz_service",
			"vyr::msg::Request", "vyr::msg::Reply", "rq/fuzz", "rr/fuzz", xrce::CREATION_REUSE);
	uint8_t status[kCreations];
	session.run_session_until_all_status(100, requests, status, n);

	const xrce::DeliveryControl control{xrce::DELIVERY_UNLIMITED, xrce::DELIVERY_UNLIMITED, xrce::DELIVERY_UNLIMITED, 0};

	for (uint16_t reader : kReaderIds) {
		// Samples are asked for on the best-effort stream and requests, below, on the reliable
		// one, so both input paths carry data.
		session.buffer_request_data(c.reliable_out, xrce::ObjectId::from_raw(reader), c.best_effort_in, control);
	}

	session.buffer_request_data(c.reliable_out, c.replier, c.reliable_in, control);
	session.sync(10);

	// The cycle limit ends the run even if the client stops taking bytes; the pings go out in
	// cycles 0, 8, 16 and so on.
	for (int cycle = 0; !port.empty() && cycle < 1000; cycle++) {
		if (cycle % 8 == 0) {
			session.send_ping();
		}

		session.run_session_time(1);
	}

	session.destroy(0);
	return 0;
}

} // namespace xrce_fuzz
