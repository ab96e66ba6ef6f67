/*
 * Writes the seeds of the DroneCAN fuzzing target into a folder: whole transfers of the data
 * types the target's node listens to or serves (single-frame, multi-frame, anonymous, a service
 * request, two sources interleaved), and a payload of every data type.
 *   uavcan_transfer_fuzz_seeds DIR
 */
#include "transfer_fuzz.hpp"

#include <lib/uavcan/loopback/loopback_bus.hpp>
#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/service_client.hpp>

#include <uavcan/equipment/actuator/ArrayCommand.hpp>
#include <uavcan/equipment/gnss/Fix2.hpp>
#include <uavcan/protocol/debug/LogMessage.hpp>
#include <uavcan/protocol/dynamic_node_id/Allocation.hpp>
#include <uavcan/protocol/param/GetSet.hpp>

#include "../test/random_source.hpp"

#include <dronecan_test_support.hpp>

#include <stdio.h>

#include <string>
#include <vector>

using namespace uavcan;

namespace
{

bool writeFile(const std::string &path, const std::vector<uint8_t> &data)
{
	FILE *f = fopen(path.c_str(), "wb");

	if (f == nullptr) {
		return false;
	}

	// The file is closed even after a short write, and the result of fclose() counts too, since
	// buffered bytes may reach the disk only then.
	const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
	return fclose(f) == 0 && ok;
}

// A sending node (passive when node_id is 0) whose frames are recorded by the bus.
struct Sender {
	explicit Sender(uint8_t node_id) : driver(bus, clock), pool(250, 500), node(driver, clock, pool)
	{
		if (node_id != 0) {
			(void)node.setNodeID(NodeID(node_id));
		}
	}

	std::vector<CanFrame> frames() const
	{
		// Frames are copied, so the list stays valid after the Sender and its bus are gone. The
		// bus log keeps the newest 512 frames, which bounds a transfer recorded this way.
		std::vector<CanFrame> out;

		for (unsigned i = 0; i < bus.getLogSize(); i++) {
			out.push_back(bus.getLogFrame(i));
		}

		return out;
	}

	// Members are built in this order: the driver needs the bus and clock, and the node needs the
	// driver, clock and pool. Destruction runs the other way, so the node goes first.
	ManualClock clock;
	LoopbackBus bus;
	LoopbackDriver driver;
	HeapPoolAllocator<MemPoolBlockSize> pool;
	NodeCore node;
};

template<typename T>
std::vector<CanFrame> messageFrames(uint8_t node_id, const T &message)
{
	// A new sender and bus for each message, so the log holds no frames of an earlier transfer.
	Sender s(node_id);
	Publisher<T> pub(s.node);
	(void)pub.broadcast(message);
	return s.frames();
}

struct PayloadSeeds {
	dronecan_test::RandomSource rng{7};
	std::vector<std::vector<uint8_t>> inputs;

	template<typename T>
	void visit()
	{
		T value;
		dronecan_test::fill(value, rng, false);
		uint8_t buf[T::MaxByteLen + 1];
		const int n = encodePayload(value, buf, sizeof(buf));

		// A value that fails to encode adds no seed, so there may be fewer payload seeds than data
		// types.
		if (n >= 0) {
			std::vector<uint8_t> input;
			dronecan_fuzz::appendPayload(input, buf, size_t(n));
			inputs.push_back(input);
		}
	}
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: uavcan_transfer_fuzz_seeds DIR\n");
		return 2;
	}

	if (registerGeneratedDataTypes(DataTypeRegistry::instance()) < 0) {
		return 1;
	}

	dronecan_test::RandomSource rng(11);
	std::vector<std::vector<CanFrame>> transfers;

	protocol::debug::LogMessage log;
	log.source.assign("seed");
	log.text.assign("a message of several frames");
	transfers.push_back(messageFrames(5, log));

	equipment::gnss::Fix2 fix;
	dronecan_test::fill(fix, rng, true);
	transfers.push_back(messageFrames(6, fix));

	equipment::actuator::ArrayCommand cmd;
	dronecan_test::fill(cmd, rng, false);
	transfers.push_back(messageFrames(7, cmd));

	protocol::dynamic_node_id::Allocation allocation;
	allocation.first_part_of_unique_id = true;
	// The length is given as 6, so the string's terminating zero is not part of the id.
	allocation.unique_id.assign(reinterpret_cast<const uint8_t *>("UNIQUE"), 6);
	transfers.push_back(messageFrames(0, allocation));

	{
		Sender s(5);
		// Declared after s, so the client is destroyed before the node it uses. Nothing on this
		// bus answers; the log is read right after the call, for the request alone.
		ServiceClient<protocol::param::GetSet> client(s.node, [](const ServiceCallResult<protocol::param::GetSet> &) {});
		protocol::param::GetSet::Request request;
		request.name.assign("PARAMETER_NAME");
		(void)client.call(NodeID(10), request);
		transfers.push_back(s.frames());
	}

	std::vector<std::vector<uint8_t>> inputs;

	for (const std::vector<CanFrame> &frames : transfers) {
		std::vector<uint8_t> input;

		for (const CanFrame &f : frames) {
			dronecan_fuzz::appendFrame(input, f);
		}

		inputs.push_back(input);
	}

	// Two sources interleaved, with a clock step in between.
	std::vector<uint8_t> mixed;
	// Picked by position: 0 is the log message from node 5 and 2 the command from node 7. Adding a
	// transfer ahead of them changes what is mixed.
	const std::vector<CanFrame> &a = transfers[0];
	const std::vector<CanFrame> &b = transfers[2];

	// Runs for the longer of the two. With 4 and 2 frames, the first two rounds hold a frame of
	// each and the last two a frame of a alone.
	for (size_t i = 0; i < a.size() || i < b.size(); i++) {
		if (i < a.size()) {
			dronecan_fuzz::appendFrame(mixed, a[i]);
		}

		if (i < b.size()) {
			dronecan_fuzz::appendFrame(mixed, b[i]);
		}

		// A clock record with n = 1, so each round ends with a step of 10 ms.
		mixed.push_back(2);
		mixed.push_back(1);
	}

	inputs.push_back(mixed);

	PayloadSeeds payloads;
	dronecan_test::forEachStructure(payloads);
	// The five transfers and the mixed input come first, so payload seeds start at seed_006.
	inputs.insert(inputs.end(), payloads.inputs.begin(), payloads.inputs.end());

	for (size_t i = 0; i < inputs.size(); i++) {
		char name[32];
		snprintf(name, sizeof(name), "/seed_%03zu", i);

		// The folder must already exist, as fopen() does not create it. Files of the same name are
		// overwritten, and the first failure ends the program with the earlier seeds left in
		// place.
		if (!writeFile(std::string(argv[1]) + name, inputs[i])) {
			fprintf(stderr, "cannot write %s%s\n", argv[1], name);
			return 1;
		}
	}

	return 0;
}
