/*
 * Turns a byte string into one run of a node: runOne() registers the data types on its first call,
 * builds a fresh Harness and lets run() read records from Input until the bytes are used up. Each
 * record injects a frame, moves the clock or decodes a payload, and the node then spins once. A
 * broken invariant ends the process through broken(). Blocks are counted after run() returns, when
 * the node and its subscribers are gone.
 */
#include "transfer_fuzz.hpp"

#include <lib/uavcan/loopback/loopback_bus.hpp>
#include <lib/uavcan/node.hpp>
#include <lib/uavcan/protocol/node_info_retriever.hpp>
#include <lib/uavcan/service_client.hpp>

#include <dronecan_test_support.hpp>

#include <stdio.h>
#include <stdlib.h>

using namespace uavcan;

namespace dronecan_fuzz
{

namespace
{

[[noreturn]] void broken(const char *what)
{
	fprintf(stderr, "dronecan fuzz: invariant broken: %s\n", what);
	abort();
}

// Reading past the end is no error: byte() gives 0 and take() gives fewer bytes, so a record cut
// short still runs. _pos never passes _size, which keeps the subtraction in take() from wrapping.
class Input
{
public:
	Input(const uint8_t *data, size_t size) : _data(data), _size(size) {}
	bool empty() const { return _pos >= _size; }
	uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
	uint32_t u32()
	{
		uint32_t v = 0;

		for (int i = 0; i < 4; i++) {
			v |= uint32_t(byte()) << (8 * i);
		}

		return v;
	}
	const uint8_t *take(size_t n, size_t &got)
	{
		got = n < _size - _pos ? n : _size - _pos;
		const uint8_t *p = _data + _pos;
		_pos += got;
		return p;
	}

private:
	const uint8_t *_data;
	size_t _size;
	size_t _pos{0};
};

// Decodes bytes as every structure; whatever decodes must encode to a canonical form that
// decodes and encodes to the very same bytes.
struct DecodeEverything {
	const uint8_t *payload;
	size_t length;

	template<typename T>
	void visit()
	{
		T value;

		if (decodePayload(value, payload, length) < 0) {
			return;
		}

		// The spare byte lets an encoding one byte too long show up in n1, and keeps the array
		// from having no elements when MaxByteLen is 0.
		uint8_t first[T::MaxByteLen + 1];
		const int n1 = encodePayload(value, first, sizeof(first));

		if (n1 < 0 || size_t(n1) > T::MaxByteLen) {
			broken("a decoded value does not encode within the maximum length");
		}

		T again;

		if (decodePayload(again, first, size_t(n1)) < 0) {
			broken("an encoded value does not decode");
		}

		uint8_t second[T::MaxByteLen + 1];
		const int n2 = encodePayload(again, second, sizeof(second));

		// The lengths are compared first, so memcmp looks only at bytes that both encodings wrote.
		if (n2 != n1 || memcmp(first, second, size_t(n1)) != 0) {
			broken("encoding is not stable across a round trip");
		}
	}
};

struct Harness {
	ManualClock clock;
	LoopbackBus bus;
	LoopbackDriver driver{bus, clock};
	HeapPoolAllocator<MemPoolBlockSize> pool{250, 500};

	void run(Input &in)
	{
		// Local to run(), so the node and everything built on it are destroyed before runOne()
		// counts the pool's blocks.
		Node node(driver, clock, pool);
		(void)node.setNodeID(NodeID(10));
		(void)node.start();

		// Declared before the subscribers because their callbacks hold a reference to it.
		uint32_t received = 0;
		Subscriber<protocol::debug::LogMessage> log_sub(node);
		Subscriber<equipment::gnss::Fix2> fix_sub(node);
		Subscriber<equipment::actuator::ArrayCommand> cmd_sub(node);
		Subscriber<protocol::dynamic_node_id::Allocation> alloc_sub(node);
		(void)log_sub.start([&received](const ReceivedDataStructure<protocol::debug::LogMessage> &) { received++; });
		(void)fix_sub.start([&received](const ReceivedDataStructure<equipment::gnss::Fix2> &) { received++; });
		(void)cmd_sub.start([&received](const ReceivedDataStructure<equipment::actuator::ArrayCommand> &) { received++; });
		(void)alloc_sub.start([&received](const ReceivedDataStructure<protocol::dynamic_node_id::Allocation> &m) {
			if (!m.isAnonymousTransfer() && !m.getSrcNodeID().isUnicast()) {
				broken("a transfer with an impossible source");
			}

			received++;
		});

		ServiceServer<protocol::param::GetSet> getset(node);
		(void)getset.start([](const ReceivedDataStructure<protocol::param::GetSet::Request> &req,
				      protocol::param::GetSet::Response &resp) { resp.name = req.name; });

		NodeInfoRetriever retriever(node);
		(void)retriever.start();

		while (!in.empty()) {
			const uint8_t op = in.byte();

			switch (op & 3U) {
			case 0:
			case 1: {
					uint32_t id = in.u32() & CanFrame::MaskExtID;
					// Bit 4 works inverted: op 0x00 gives an extended frame, 0x10 a standard one
					// and 0x21 an extended remote one.
					id |= (op & 0x10U) ? 0 : CanFrame::FlagEFF;
					id |= (op & 0x20U) ? CanFrame::FlagRTR : 0;
					const uint8_t dlc = uint8_t(in.byte() % 9);
					size_t got = 0;
					const uint8_t *bytes = in.take(dlc, got);
					// The frame's length is got, not dlc: if 8 bytes are asked for and 3 remain,
					// the frame carries 3.
					bus.inject(CanFrame(id, bytes, uint8_t(got)));
					break;
				}

			case 2:
				clock.advance(uint64_t(in.byte()) * 10000U);
				break;

			default: {
					size_t got = 0;
					const uint8_t *bytes = in.take(in.byte(), got);
					DecodeEverything visitor{bytes, got};
					dronecan_test::forEachStructure(visitor);
					break;
				}
			}

			node.spinOnce();

			// Each counted type has a single subscriber here, so one transfer may raise received
			// by one at most.
			if (node.getDispatcher().getTransfersRx() < received) {
				broken("more messages handed out than transfers received");
			}
		}

		clock.advance(3000000); // every reassembly times out
		node.spinOnce();
	}
};

bool registered = false;

} // namespace

void appendFrame(std::vector<uint8_t> &input, const CanFrame &frame)
{
	// Operation 0 with bits 4 and 5 clear. The mask below drops the frame's flags, so a standard
	// or remote frame would be replayed as an extended data frame.
	input.push_back(0);
	const uint32_t id = frame.id & CanFrame::MaskExtID;

	// Lowest byte first, the order u32() reads: 0x12345678 becomes 78 56 34 12.
	for (int i = 0; i < 4; i++) {
		input.push_back(uint8_t(id >> (8 * i)));
	}

	input.push_back(frame.dlc);
	input.insert(input.end(), frame.data, frame.data + frame.dlc);
}

void appendPayload(std::vector<uint8_t> &input, const uint8_t *payload, size_t length)
{
	// The length must fit its single byte: of 300 bytes, the first 255 are kept.
	const size_t n = length > 255 ? 255 : length;
	input.push_back(3);
	input.push_back(uint8_t(n));
	input.insert(input.end(), payload, payload + n);
}

void runOne(const uint8_t *data, size_t size)
{
	// The flag outlives a run. Registration has to come before Node::start(), which freezes the
	// node's registry.
	if (!registered) {
		if (registerGeneratedDataTypes(DataTypeRegistry::instance()) < 0) {
			broken("data types do not register");
		}

		registered = true;
	}

	Harness h;
	Input in(data, size);
	h.run(in);

	if (h.pool.getNumAllocatedBlocks() != 0) {
		broken("the node left blocks allocated");
	}
}

} // namespace dronecan_fuzz
