/*
 * Seeds of the XRCE-DDS client target: an agent's side of whole sessions, framed for the serial
 * line; `xrce_client_fuzz_seeds DIR` writes them.
 */
#include "xrce_client_fuzz.h"

#include "../xrce_framing.hpp"
#include "../xrce_protocol.hpp"

#include <lib/fuzz/fuzz_support.h>

namespace xrce_fuzz
{
namespace
{

using Bytes = std::vector<uint8_t>;

struct Submessage {
	uint8_t id;
	uint8_t flags;
	Bytes payload;
};

void push_be16(Bytes &b, uint16_t v)
{
	b.push_back(static_cast<uint8_t>(v >> 8));
	b.push_back(static_cast<uint8_t>(v));
}

void push_le(Bytes &b, uint64_t v, int bytes)
{
	for (int i = 0; i < bytes; i++) {
		b.push_back(static_cast<uint8_t>(v >> (8 * i)));
	}
}

// One message of the agent on a stream.
void send(std::vector<Bytes> &line, uint8_t session, uint8_t stream, uint16_t seq, const std::vector<Submessage> &subs)
{
	Bytes m{session, stream};
	push_le(m, seq, 2);

	for (const Submessage &s : subs) {
		while (m.size() % 4 != 0) {
			m.push_back(0);
		}

		m.push_back(s.id);
		m.push_back(s.flags);
		push_le(m, s.payload.size(), 2);
		m.insert(m.end(), s.payload.begin(), s.payload.end());
	}

	line.push_back(m);
}

// The line as it is: a 0, then every message framed (agent address 0 to client 1).
Bytes framed(const std::vector<Bytes> &messages)
{
	Bytes line{0};

	for (const Bytes &m : messages) {
		Bytes frame(xrce::frame_capacity(m.size()));
		frame.resize(xrce::frame_encode(0, 1, m.data(), m.size(), frame.data(), frame.size()));
		line.insert(line.end(), frame.begin(), frame.end());
	}

	return line;
}

Submessage status(uint16_t request, uint16_t object, uint8_t result)
{
	Bytes p;
	push_be16(p, request);
	push_be16(p, object);
	p.push_back(result);
	p.push_back(0);
	return {xrce::SUBMSG_STATUS, xrce::FLAG_LITTLE_ENDIAN, p};
}

// The agent's INFO for a ping: no configuration, its activity with availability 1.
Submessage info()
{
	Bytes p(6, 0);
	p.push_back(0); // no configuration
	p.push_back(1); // activity
	p.push_back(xrce::OBJK_AGENT);
	p.push_back(0);
	push_le(p, 1, 2);
	return {xrce::SUBMSG_INFO, xrce::FLAG_LITTLE_ENDIAN, p};
}

Submessage data(uint16_t object, const Bytes &sample)
{
	Bytes p;
	push_be16(p, 0x0010);
	push_be16(p, object);
	p.insert(p.end(), sample.begin(), sample.end());
	return {xrce::SUBMSG_DATA, xrce::FLAG_LITTLE_ENDIAN, p};
}

Submessage timestamp_reply(int32_t seconds)
{
	Bytes p;

	for (int i = 0; i < 3; i++) {
		push_le(p, static_cast<uint32_t>(seconds), 4);
		push_le(p, 500000000u, 4);
	}

	return {xrce::SUBMSG_TIMESTAMP_REPLY, xrce::FLAG_LITTLE_ENDIAN, p};
}

// A sample: an 8-byte time stamp, then counting bytes.
Bytes sample(size_t size)
{
	Bytes s;
	push_le(s, 5000000, 8);

	for (size_t i = 8; i < size; i++) {
		s.push_back(static_cast<uint8_t>(i));
	}

	return s;
}

// Ping answered, session created, every creation acknowledged.
std::vector<Bytes> opening()
{
	std::vector<Bytes> line;
	send(line, xrce::SESSION_ID_NONE_WITHOUT_KEY, 0, 0, {info()});
	send(line, xrce::SESSION_ID_NONE_WITHOUT_KEY, 0, 0, {{xrce::SUBMSG_STATUS_AGENT, xrce::FLAG_LITTLE_ENDIAN, {0, 0}}});
	std::vector<Submessage> statuses;
	const uint16_t objects[kCreations] = {0x0011, 0x0012, 0x0013, 0x0015, 0x0014, kReaderIds[0], kReaderIds[1],
					      kReaderIds[2], kReplierId
					     };

	for (unsigned i = 0; i < kCreations; i++) {
		statuses.push_back(status(static_cast<uint16_t>(kFirstRequestId + i), objects[i], xrce::STATUS_OK));
	}

	send(line, xrce::SESSION_ID_WITHOUT_KEY, 0x80, 0, statuses);
	send(line, xrce::SESSION_ID_WITHOUT_KEY, 0, 0, {timestamp_reply(1700000000)});
	return line;
}

std::vector<Bytes> samples_for_readers()
{
	std::vector<Bytes> line = opening();
	uint16_t seq = 0;

	for (uint16_t reader : kReaderIds) {
		for (size_t size : {8u, 40u, 200u}) {
			send(line, xrce::SESSION_ID_WITHOUT_KEY, 0x01, seq++, {data(reader, sample(size))});
		}
	}

	return line;
}

// Reliable messages out of order, a heartbeat, an acknack and a request for the replier.
std::vector<Bytes> reliable_traffic()
{
	std::vector<Bytes> line = opening();
	Bytes heartbeat;
	push_le(heartbeat, 1, 2);
	push_le(heartbeat, 4, 2);
	heartbeat.push_back(0x80);
	Bytes acknack;
	push_le(acknack, 0, 2);
	push_be16(acknack, 0x0003);
	acknack.push_back(0x80);
	Bytes request(24, 0x11);
	request.insert(request.end(), {1, 2, 3, 4, 5, 6, 7, 8});
	send(line, xrce::SESSION_ID_WITHOUT_KEY, 0x80, 3, {data(kReplierId, request)});
	send(line, xrce::SESSION_ID_WITHOUT_KEY, 0x80, 2, {data(kReaderIds[0], sample(16))});
	send(line, xrce::SESSION_ID_WITHOUT_KEY, 0x80, 1, {data(kReplierId, request)});
	send(line, xrce::SESSION_ID_WITHOUT_KEY, 0, 0, {{xrce::SUBMSG_HEARTBEAT, xrce::FLAG_LITTLE_ENDIAN, heartbeat},
		{xrce::SUBMSG_ACKNACK, xrce::FLAG_LITTLE_ENDIAN, acknack}
	});
	send(line, xrce::SESSION_ID_WITHOUT_KEY, 0, 0, {info()});
	return line;
}

} // namespace

std::vector<Bytes> seeds()
{
	std::vector<Bytes> out;

	for (const std::vector<Bytes> &session : {opening(), samples_for_readers(), reliable_traffic()}) {
		out.push_back(framed(session));
		out.push_back(as_messages(session));
	}

	return out;
}

} // namespace xrce_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, xrce_fuzz::seeds());
}
