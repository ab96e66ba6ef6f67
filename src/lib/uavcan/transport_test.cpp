/*
 * The transport: frame ids, exact frames of known messages, reassembly and its errors, transmit
 * deadlines, arbitration order and memory limits.
 */
#include "test/test_world.hpp"

#include <lib/uavcan/publisher.hpp>
#include <lib/uavcan/subscriber.hpp>
#include <lib/uavcan/transport/crc16.hpp>
#include <lib/uavcan/transport/frame.hpp>

#include <uavcan/equipment/actuator/ArrayCommand.hpp>
#include <uavcan/equipment/ahrs/MagneticFieldStrength2.hpp>
#include <uavcan/equipment/air_data/StaticPressure.hpp>
#include <uavcan/equipment/esc/RawCommand.hpp>
#include <uavcan/protocol/debug/LogMessage.hpp>
#include <uavcan/protocol/dynamic_node_id/Allocation.hpp>

#include <functional>
#include <string>
#include <vector>

using namespace uavcan;
using dronecan_test::TestWorld;

namespace
{

// Taking int elements lets callers mix literals and expressions such as 0xC0 | 21; each is cut to
// its low 8 bits.
std::vector<uint8_t> transport_bytes(std::initializer_list<int> list)
{
	std::vector<uint8_t> out;

	for (int b : list) {
		out.push_back(uint8_t(b));
	}

	return out;
}

// Covers all dlc bytes, so a comparison checks the tail byte along with the payload.
std::vector<uint8_t> dataOf(const CanFrame &f)
{
	return std::vector<uint8_t>(f.data, f.data + f.dlc);
}

TEST(DroneCanFrame, TransferCrcCheckValue)
{
	// 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE for the nine digits. It pins the
	// polynomial, the start value and the bit order at once.
	TransferCRC crc;
	crc.add(reinterpret_cast<const uint8_t *>("123456789"), 9);
	EXPECT_EQ(crc.get(), 0x29B1);
}

// Compiles a frame of each kind, compares the CAN id bit for bit, then parses it back. The round
// trip alone would miss an error made the same way in both directions; the literal ids catch it.
TEST(DroneCanFrame, IdsOfEachTransferKind)
{
	struct Row {
		const char *name;
		TransferType type;
		uint16_t data_type_id;
		uint8_t src;
		uint8_t dst;
		uint8_t priority;
		uint16_t discriminator;
		uint32_t can_id;
	};

	// The request row, for example: priority 16 gives 0x10000000, data type 11 gives 0x000B0000,
	// the request bit 0x8000, destination 42 gives 0x2A00, the service bit 0x80 and source 1,
	// together 0x100BAA81. In the anonymous row the discriminator 0x1234 is shifted by 10 to
	// 0x48D000, above the two data type bits.
	const Row rows[] = {
		{"message", TransferType::MessageBroadcast, 341, 1, 0, 16, 0, 0x10015501},
		{"anonymous message", TransferType::MessageBroadcast, 1, 0, 0, 30, 0x1234, 0x1E48D100},
		{"service request", TransferType::ServiceRequest, 11, 1, 42, 16, 0, 0x100BAA81},
		{"service response", TransferType::ServiceResponse, 11, 42, 1, 16, 0, 0x100B01AA},
		{"highest priority, largest ids", TransferType::MessageBroadcast, 65535, 127, 0, 0, 0, 0x00FFFF7F},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Frame f;
		f.type = row.type;
		f.data_type_id = row.data_type_id;
		f.src = NodeID(row.src);
		f.dst = NodeID(row.dst);
		f.priority = TransferPriority(row.priority);
		f.transfer_id = TransferID(21);
		f.payload[0] = 0xAB;
		f.payload_len = 1;

		CanFrame can;
		ASSERT_TRUE(f.compile(can, row.discriminator));
		EXPECT_TRUE(can.isExtended());
		EXPECT_EQ(can.id & CanFrame::MaskExtID, row.can_id);
		// The tail byte is 0xC0 | 21 = 0xD5: start and end set, toggle clear, transfer id 21.
		EXPECT_EQ(dataOf(can), transport_bytes({0xAB, 0xC0 | 21}));

		Frame back;
		ASSERT_TRUE(back.parse(can));
		EXPECT_EQ(back.type, row.type);
		EXPECT_EQ(back.data_type_id, row.data_type_id);
		EXPECT_EQ(back.src.get(), row.src);
		EXPECT_EQ(back.dst.get(), row.dst);
		EXPECT_EQ(back.priority.get(), row.priority);
		EXPECT_EQ(back.transfer_id.get(), 21);
		EXPECT_TRUE(back.start && back.end && !back.toggle);
	}
}

TEST(DroneCanFrame, MalformedFramesAreRefused)
{
	// Start and end set, toggle 0, transfer id 0: a valid tail byte, so the rows using it are
	// refused for the id or flags they name. The last two rows vary the tail instead: 0x80 starts
	// a transfer without ending it, and 0xE0 has the toggle set.
	const uint8_t tail_single = 0xC0;

	struct Row {
		const char *name;
		uint32_t id;
		std::vector<uint8_t> data;
	};

	const Row rows[] = {
		{"standard id", 0x123, transport_bytes({tail_single})},
		{"remote frame", 0x10015501 | CanFrame::FlagEFF | CanFrame::FlagRTR, transport_bytes({tail_single})},
		{"error frame", 0x10015501 | CanFrame::FlagEFF | CanFrame::FlagERR, transport_bytes({tail_single})},
		{"no tail byte", 0x10015501 | CanFrame::FlagEFF, transport_bytes({})},
		{"service from node 0", 0x100BAA80 | CanFrame::FlagEFF, transport_bytes({tail_single})},
		{"service to itself", 0x10000000 | (11 << 16) | 0x8000 | (1 << 8) | 0x80 | 1 | CanFrame::FlagEFF, transport_bytes({tail_single})},
		{"anonymous over several frames", 0x1E48D100 | CanFrame::FlagEFF, transport_bytes({1, 2, 3, 4, 5, 6, 7, 0x80})},
		{"first frame with the toggle set", 0x10015501 | CanFrame::FlagEFF, transport_bytes({1, 0xE0})},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		CanFrame can(row.id, row.data.data(), uint8_t(row.data.size()));
		Frame f;
		EXPECT_FALSE(f.parse(can));
	}

	Frame f;
	CanFrame can;
	f.type = TransferType::ServiceRequest;
	f.src = NodeID(1);
	f.dst = NodeID(2);
	// One more than 8 bits can hold. Both node ids are valid and different, so the data type id is
	// the only ground for refusal.
	f.data_type_id = 256;
	EXPECT_FALSE(f.compile(can)) << "service data type ids have 8 bits";

	f.type = TransferType::MessageBroadcast;
	f.src = NodeID(0);
	// The first value that no longer fits into 2 bits; source 0 is what makes the message
	// anonymous.
	f.data_type_id = 4;
	EXPECT_FALSE(f.compile(can)) << "anonymous messages carry 2 bits of the data type id";

	// The data type id fits again, which leaves the cleared end flag as the only thing to refuse.
	f.data_type_id = 1;
	f.end = false;
	EXPECT_FALSE(f.compile(can)) << "anonymous messages are single frames";
}

// The first transfer (transfer id 0) of a node with id 1 at priority 16, and what a second node
// decodes from it.
template<typename T>
std::vector<CanFrame> firstTransferFrames(const T &message, T &received)
{
	// A new world for each call restarts the transfer ids, so the tail bytes expected by the
	// callers carry transfer id 0.
	TestWorld world;
	dronecan_test::TestNode &sender = world.add(1);
	dronecan_test::TestNode &receiver = world.add(2);
	Publisher<T> pub(sender.node);
	Subscriber<T> sub(receiver.node);
	int count = 0;
	// The count shows that the message arrived exactly once; comparing received alone would not
	// reveal a second delivery.
	EXPECT_EQ(sub.start([&received, &count](const ReceivedDataStructure<T> &msg) {
		received = msg;
		count++;
	}), 0);
	EXPECT_EQ(pub.init(TransferPriority(16)), 0);
	EXPECT_EQ(pub.broadcast(message), 0);
	world.spin();
	EXPECT_EQ(count, 1);

	// The frames are copied because the world and its bus are gone when the function returns.
	std::vector<CanFrame> frames;

	for (unsigned i = 0; i < world.bus.getLogSize(); i++) {
		frames.push_back(world.bus.getLogFrame(i));
	}

	return frames;
}

TEST(DroneCanFrame, ExactFramesOfKnownMessages)
{
	{
		// Seven payload bytes and the tail byte fill one frame exactly. The uptime comes first,
		// low byte first; health, mode and sub-mode share the fifth byte.
		protocol::NodeStatus status, back;
		status.uptime_sec = 5;
		status.health = protocol::NodeStatus::HEALTH_OK;
		status.mode = protocol::NodeStatus::MODE_OPERATIONAL;
		const std::vector<CanFrame> frames = firstTransferFrames(status, back);
		ASSERT_EQ(frames.size(), 1U);
		EXPECT_EQ(frames[0].id, 0x10015501U | CanFrame::FlagEFF);
		EXPECT_EQ(dataOf(frames[0]), transport_bytes({0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}));
		EXPECT_EQ(back, status);

		status.mode = protocol::NodeStatus::MODE_INITIALIZATION;
		const std::vector<CanFrame> init_frames = firstTransferFrames(status, back);
		ASSERT_EQ(init_frames.size(), 1U);
		// Mode 1 sits in the three bits below the two health bits, so the fifth byte is 1 << 3 =
		// 0x08.
		EXPECT_EQ(dataOf(init_frames[0]), transport_bytes({0x05, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0xC0}));
		EXPECT_EQ(back, status);
	}

	{
		// Three 14-bit values take 42 bits, which six zero bits pad to 6 bytes. Each value is sent
		// with its low 8 bits first and then its upper 6. No length is sent for the array, as it
		// is the last field.
		equipment::esc::RawCommand cmd, back;
		cmd.cmd.push_back(100);
		cmd.cmd.push_back(-200);
		cmd.cmd.push_back(8191);
		const std::vector<CanFrame> frames = firstTransferFrames(cmd, back);
		ASSERT_EQ(frames.size(), 1U);
		EXPECT_EQ(frames[0].id, 0x10040601U | CanFrame::FlagEFF);
		// The first 0xC0 is payload, the last two bits of 8191 followed by padding; the second
		// 0xC0 is the tail byte. -200 is 0x3F38 in 14 bits, and its low byte 0x38 starts in the
		// last two bits of the second byte, hence the 0xE3 after it.
		EXPECT_EQ(dataOf(frames[0]), transport_bytes({0x64, 0x00, 0xE3, 0xFF, 0xF7, 0xC0, 0xC0}));
		EXPECT_EQ(back, cmd);
	}

	{
		// Two commands of 4 bytes each make 8 bytes, one more than a single frame holds, so this
		// is the smallest array that needs the transfer CRC and a second frame.
		equipment::actuator::ArrayCommand cmd, back;
		equipment::actuator::Command c;
		c.actuator_id = 0;
		c.command_value = 0.F;
		cmd.commands.push_back(c);
		c.actuator_id = 1;
		c.command_value = 1.F;
		cmd.commands.push_back(c);
		const std::vector<CanFrame> frames = firstTransferFrames(cmd, back);
		ASSERT_EQ(frames.size(), 2U);
		EXPECT_EQ(frames[0].id, 0x1003F201U | CanFrame::FlagEFF);
		EXPECT_EQ(frames[1].id, 0x1003F201U | CanFrame::FlagEFF);
		// The CRC comes first, low byte first (0x94D7), then 5 payload bytes; tail 0x80 is a start
		// without an end.
		EXPECT_EQ(dataOf(frames[0]), transport_bytes({0xD7, 0x94, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80}));
		// The remaining 3 bytes end with 1.0 as a 16-bit float, 0x3C00, low byte first. Tail 0x60
		// has the end and toggle bits set, since the toggle alternates from 0 in the first frame.
		EXPECT_EQ(dataOf(frames[1]), transport_bytes({0x00, 0x00, 0x3C, 0x60}));
		EXPECT_EQ(back, cmd);
	}

	{
		equipment::air_data::StaticPressure p, back;
		p.static_pressure = 96500.F;
		p.static_pressure_variance = 1.F;
		const std::vector<CanFrame> frames = firstTransferFrames(p, back);
		ASSERT_EQ(frames.size(), 1U);
		EXPECT_EQ(frames[0].id, 0x10040401U | CanFrame::FlagEFF);
		// 96500 is 0x47BC7A00 as a 32-bit float, and the variance 1.0 is 0x3C00 as a 16-bit float,
		// both low byte first.
		EXPECT_EQ(dataOf(frames[0]), transport_bytes({0x00, 0x7A, 0xBC, 0x47, 0x00, 0x3C, 0xC0}));
		EXPECT_EQ(back, p);
	}

	{
		equipment::ahrs::MagneticFieldStrength2 mag, back;
		mag.sensor_id = 0;
		mag.magnetic_field_ga = {0.21F, 0.F, 0.43F};
		const std::vector<CanFrame> frames = firstTransferFrames(mag, back);
		ASSERT_EQ(frames.size(), 1U);
		EXPECT_EQ(frames[0].id, 0x1003EA01U | CanFrame::FlagEFF);
		// One byte of sensor id and three 16-bit floats fill the 7 bytes; the empty covariance
		// adds nothing, not even a length. 0.21 becomes 0x32B8 and 0.43 becomes 0x36E1.
		EXPECT_EQ(dataOf(frames[0]), transport_bytes({0x00, 0xB8, 0x32, 0x00, 0x00, 0xE1, 0x36, 0xC0}));
		EXPECT_EQ(back.sensor_id, 0);
		// A 16-bit float has 10 fraction bits, so rounding stays within 1/1024 of the value. Zero
		// is exact and is compared as such.
		EXPECT_NEAR(back.magnetic_field_ga[0], 0.21F, 0.21F / 1024);
		EXPECT_EQ(back.magnetic_field_ga[1], 0.F);
		EXPECT_NEAR(back.magnetic_field_ga[2], 0.43F, 0.43F / 1024);
		EXPECT_TRUE(back.magnetic_field_covariance.empty());
	}
}

// ---------------------------------------------------------------------------------------------
// Reassembly

using protocol::debug::LogMessage;

// The frames of the transfer with transfer id `tid` of a log message from node `src` (a text
// of 30 characters makes 5 frames).
std::vector<CanFrame> logTransfer(uint8_t src, uint8_t tid, char letter)
{
	// The payload is 32 bytes: one for the level and the source length, one for the source and 30
	// of text. With the 2 CRC bytes that is 34, hence four frames of 7 and one of 6, tail bytes
	// not counted.
	TestWorld world;
	dronecan_test::TestNode &sender = world.add(src);
	Publisher<LogMessage> pub(sender.node);
	LogMessage msg;
	msg.source.assign("s");
	msg.text.assign(std::string(30, letter).c_str());

	// The same publisher sends tid + 1 times, so its transfer id counts from 0 up to tid. Clearing
	// the log before each broadcast leaves only the last transfer in it.
	for (int i = 0; i <= tid; i++) {
		world.bus.clearLog();
		EXPECT_EQ(pub.broadcast(msg), 0);
	}

	std::vector<CanFrame> frames;

	for (unsigned i = 0; i < world.bus.getLogSize(); i++) {
		frames.push_back(world.bus.getLogFrame(i));
	}

	EXPECT_EQ(frames.size(), 5U);
	return frames;
}

// One step of a reassembly script: either a frame to put on the bus or a time to let pass. The
// kind decides which of the other two fields counts.
struct Step {
	enum Kind { Frame, Wait } kind;
	CanFrame frame;
	uint64_t wait_usec;
};

Step frame(const CanFrame &f) { return Step{Step::Frame, f, 0}; }
Step wait(uint64_t usec) { return Step{Step::Wait, CanFrame(), usec}; }

CanFrame flipToggle(CanFrame f)
{
	// The tail byte is the last data byte and 0x20 is its toggle bit; start, end and transfer id
	// stay as they were.
	f.data[f.dlc - 1] ^= 0x20;
	return f;
}

CanFrame corrupt(CanFrame f)
{
	// In a middle frame the first byte is payload, so the tail byte stays valid and only the CRC
	// check at the end frame can notice the change.
	f.data[0] ^= 0x01;
	return f;
}

// Plays scripts of recorded frames to one receiving node and compares the texts delivered and the
// error count. The frames come from separate worlds, so each script is free to drop, repeat,
// damage or interleave them.
TEST(DroneCanReassembly, TransferRulesAndErrors)
{
	const std::vector<CanFrame> a = logTransfer(5, 0, 'a'); // node 5, transfer id 0
	const std::vector<CanFrame> a1 = logTransfer(5, 1, 'c'); // node 5, transfer id 1
	const std::vector<CanFrame> b = logTransfer(6, 0, 'b');  // node 6, transfer id 0

	struct Row {
		const char *name;
		std::vector<Step> steps;
		std::string received; // the first letter of every text received, in order
		// Counts each refused frame, and also a transfer that was abandoned or timed out although
		// no frame of it was refused.
		uint64_t errors;
	};

	// A dropped transfer makes its remaining frames count too: a wrong toggle in the third of five
	// frames gives 1 + 2 = 3 errors. A CRC mismatch shows only at the last frame and gives 1. In
	// the time-out row the unfinished transfer counts once and the late frame, now without a
	// start, once more. In the lost-frame row a[3] arrives with toggle 1 where 0 is due, then a[4]
	// has no transfer left.
	const Row rows[] = {
		{"two sources interleaved", {frame(a[0]), frame(b[0]), frame(a[1]), frame(b[1]), frame(b[2]), frame(a[2]),
				frame(a[3]), frame(b[3]), frame(b[4]), frame(a[4])}, "ba", 0},
		{"wrong toggle drops the transfer", {frame(a[0]), frame(a[1]), frame(flipToggle(a[2])), frame(a[3]),
				frame(a[4])}, "", 3},
		{"missing start", {frame(a[1]), frame(a[2]), frame(a[3]), frame(a[4])}, "", 4},
		{"CRC mismatch", {frame(a[0]), frame(a[1]), frame(corrupt(a[2])), frame(a[3]), frame(a[4])}, "", 1},
		{"stale transfer id (a repeat)", {frame(a[0]), frame(a[1]), frame(a[2]), frame(a[3]), frame(a[4]),
				frame(a[0]), frame(a[1]), frame(a[2]), frame(a[3]), frame(a[4])}, "a", 5},
		{"the next transfer id is taken", {frame(a[0]), frame(a[1]), frame(a[2]), frame(a[3]), frame(a[4]),
				frame(a1[0]), frame(a1[1]), frame(a1[2]), frame(a1[3]), frame(a1[4])}, "ac", 0},
		{"a new start abandons an unfinished transfer", {frame(a[0]), frame(a[1]), frame(a1[0]), frame(a1[1]),
				frame(a1[2]), frame(a1[3]), frame(a1[4])}, "c", 1},
		{"an unfinished transfer is dropped after the time-out", {frame(a[0]), frame(a[1]), frame(a[2]),
				wait(2100000), frame(a[3])}, "", 2},
		{"after the time-out an old transfer id is accepted again", {frame(a1[0]), frame(a1[1]), frame(a1[2]),
				frame(a1[3]), frame(a1[4]), wait(2100000), frame(a[0]), frame(a[1]), frame(a[2]), frame(a[3]),
				frame(a[4])}, "ca", 0},
		{"lost frame in the middle", {frame(a[0]), frame(a[1]), frame(a[3]), frame(a[4])}, "", 2},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// Each row gets a new world, so no receiver state or error count carries over from the row
		// before.
		TestWorld world;
		dronecan_test::TestNode &rx = world.add(10);
		Subscriber<LogMessage> sub(rx.node);
		std::string received;
		std::vector<uint8_t> sources;
		ASSERT_EQ(sub.start([&](const ReceivedDataStructure<LogMessage> &msg) {
			received += char(msg.text[0]);
			sources.push_back(msg.getSrcNodeID().get());
			EXPECT_EQ(msg.text.size(), 30U);
		}), 0);

		for (const Step &step : row.steps) {
			if (step.kind == Step::Frame) {
				world.bus.inject(step.frame);
				// Spinning after every frame has the node handle each one before the next arrives.
				world.spin();

			} else {
				world.advance(step.wait_usec, 100000);
			}
		}

		EXPECT_EQ(received, row.received);
		EXPECT_EQ(rx.node.getDispatcher().getTransferErrors(), row.errors);
		// Only whole transfers are counted, one for each letter received.
		EXPECT_EQ(rx.node.getDispatcher().getTransfersRx(), row.received.size());

		// The last frame of b comes before that of a, so node 6 is delivered first although node 5
		// started first.
		if (row.received == "ba") {
			EXPECT_EQ(sources, std::vector<uint8_t>({6, 5}));
		}
	}
}

TEST(DroneCanReassembly, AnonymousMessagesHaveNoSourceAndServicesForOthersAreIgnored)
{
	TestWorld world;
	dronecan_test::TestNode &rx = world.add(10);
	// Node id 0 makes this node an anonymous sender.
	dronecan_test::TestNode &anonymous = world.add(0);
	Subscriber<protocol::dynamic_node_id::Allocation> sub(rx.node);
	std::vector<uint8_t> sources;
	ASSERT_EQ(sub.start([&](const ReceivedDataStructure<protocol::dynamic_node_id::Allocation> &msg) {
		sources.push_back(msg.getSrcNodeID().get());
		EXPECT_TRUE(msg.isAnonymousTransfer());
		EXPECT_EQ(msg.node_id, 0);
		EXPECT_TRUE(msg.first_part_of_unique_id);
		EXPECT_EQ(msg.unique_id.size(), 6U);
	}), 0);

	Publisher<protocol::dynamic_node_id::Allocation> pub(anonymous.node);
	protocol::dynamic_node_id::Allocation request;
	request.first_part_of_unique_id = true;
	// Six bytes of unique id after the byte shared by node_id and the first-part flag make 7, the
	// most a single frame carries.
	request.unique_id.assign(reinterpret_cast<const uint8_t *>("ABCDEF"), 6);
	ASSERT_EQ(pub.broadcast(request), 0);
	world.spin();
	// The subscriber sees ValueInvalid (255) as the source, not the 0 that stands in the CAN id,
	// which the next check reads from its low 7 bits.
	EXPECT_EQ(sources, std::vector<uint8_t>({NodeID::ValueInvalid}));
	EXPECT_EQ(world.bus.getLogFrame(0).id & 0x7FU, 0U);

	// Without a node id nothing longer than one frame can be sent.
	request.unique_id.assign(reinterpret_cast<const uint8_t *>("ABCDEFGHIJKLMNOP"), 16);
	EXPECT_EQ(pub.broadcast(request), -ErrPassiveMode);

	// A request addressed to node 11 is none of node 10's business (and no error).
	const uint8_t data[] = {0xC0};
	// A well-formed request of data type 11 from node 1, with a valid tail byte; the destination
	// is the only reason to pass it over.
	world.bus.inject(CanFrame(0x10000000 | (11 << 16) | 0x8000 | (11 << 8) | 0x80 | 1 | CanFrame::FlagEFF, data, 1));
	world.spin();
	EXPECT_EQ(rx.node.getDispatcher().getTransferErrors(), 0U);
}

// ---------------------------------------------------------------------------------------------
// Transmission

TEST(DroneCanTransmission, AFramePastItsDeadlineIsNeverSent)
{
	TestWorld world;
	dronecan_test::TestNode &tx = world.add(1);
	Publisher<LogMessage> pub(tx.node);
	pub.setTxTimeout(MonotonicDuration::fromMSec(50));
	LogMessage msg;
	msg.text.assign("a message of several frames");

	// The blocked driver holds the frames in the queue, so the time spent there can be set
	// exactly.
	tx.driver.setTxBlocked(true);
	ASSERT_EQ(pub.broadcast(msg), 0);
	EXPECT_EQ(tx.node.getDispatcher().getTxQueueLength(0), 5U);

	// 49 ms is just inside the 50 ms time-out; the second half of the test waits 51 ms.
	world.advance(49000);
	tx.driver.setTxBlocked(false);
	world.spin();
	EXPECT_EQ(world.bus.getTotalFrames(), 5U) << "still within the deadline: sent";

	world.bus.clearLog();
	// Taken after the first transfer, when the publisher's transfer id counter already has its
	// block, so the comparison at the end concerns the queued frames alone.
	const uint16_t blocks_idle = tx.pool.getNumAllocatedBlocks();
	tx.driver.setTxBlocked(true);
	ASSERT_EQ(pub.broadcast(msg), 0);
	world.advance(51000);
	tx.driver.setTxBlocked(false);
	world.spin();
	EXPECT_EQ(world.bus.getTotalFrames(), 0U);
	EXPECT_EQ(tx.node.getDispatcher().getTxQueueLength(0), 0U);
	EXPECT_EQ(tx.node.getDispatcher().getIfaceStats(0).io_errors, 0U) << "dropped before reaching the driver";
	EXPECT_EQ(tx.pool.getNumAllocatedBlocks(), blocks_idle) << "the dropped frames' blocks are back";
}

TEST(DroneCanTransmission, QueuedFramesLeaveInArbitrationOrderAndTransfersStayWhole)
{
	TestWorld world;
	dronecan_test::TestNode &tx = world.add(1);
	Publisher<LogMessage> low(tx.node);
	Publisher<equipment::esc::RawCommand> high(tx.node);
	ASSERT_EQ(low.init(TransferPriority::Lowest), 0);
	ASSERT_EQ(high.init(TransferPriority::Highest), 0);

	// All messages are queued before any can leave, and the lowest priority goes in first, so the
	// order on the bus has to come from the queue's sorting.
	tx.driver.setTxBlocked(true);
	LogMessage log;
	log.text.assign("twelve bytes");
	ASSERT_EQ(low.broadcast(log), 0);
	ASSERT_EQ(low.broadcast(log), 0);
	equipment::esc::RawCommand cmd;
	cmd.cmd.push_back(1);
	ASSERT_EQ(high.broadcast(cmd), 0);
	Publisher<protocol::NodeStatus> middle(tx.node);
	ASSERT_EQ(middle.broadcast(protocol::NodeStatus()), 0);
	tx.driver.setTxBlocked(false);
	world.spin();

	// One command frame, one status frame and two log transfers of 3 frames: 12 characters, 1 byte
	// of level and source length and 2 CRC bytes make 15, which is more than two frames hold.
	ASSERT_EQ(world.bus.getLogSize(), 1U + 1U + 3U + 3U);
	// Priority 0 gives the lowest CAN id, which wins arbitration; the status message follows at
	// priority 16.
	EXPECT_EQ(world.bus.getLogFrame(0).id & CanFrame::MaskExtID, 0x00040601U);
	EXPECT_EQ(world.bus.getLogFrame(1).id & CanFrame::MaskExtID, 0x10015501U);

	// The two log transfers follow in order, each frame of the first before the second's.
	for (unsigned i = 2; i < 8; i++) {
		const CanFrame &f = world.bus.getLogFrame(i);
		// Both log transfers have the same CAN id, so the transfer id in the low 5 bits of the
		// tail byte is what tells them apart: 0 in frames 2 to 4, 1 in frames 5 to 7.
		EXPECT_EQ(f.data[f.dlc - 1] & 0x1F, i <= 4 ? 0 : 1) << i;
	}
}

TEST(DroneCanTransmission, AllFramesOfATransferOrNone)
{
	TestWorld world;
	dronecan_test::TestNode &tx = world.add(1, 4); // a pool of 4 blocks
	Publisher<LogMessage> pub(tx.node);
	// With nothing leaving, each queued frame keeps its block, and five frames cannot fit into a
	// pool of 4.
	tx.driver.setTxBlocked(true);

	LogMessage msg;
	msg.text.assign("this text takes five frames....");
	const uint16_t before = tx.pool.getNumAllocatedBlocks(); // the transfer id counter takes one
	EXPECT_EQ(pub.broadcast(msg), -ErrMemory);
	EXPECT_EQ(tx.node.getDispatcher().getTxQueueLength(0), 0U);
	// The counter may keep its block after the failure, but every frame item made before the pool
	// ran out must be back.
	EXPECT_LE(tx.pool.getNumAllocatedBlocks(), before + 1U);
	// The failure counts once for the transfer, not once for each frame.
	EXPECT_EQ(tx.node.getDispatcher().getInternalFailures(), 1U);

	msg.text.assign("short text");
	// Two frames still fit beside the counter, which shows that the refused transfer left the pool
	// usable.
	EXPECT_EQ(pub.broadcast(msg), 0);
	EXPECT_EQ(tx.node.getDispatcher().getTxQueueLength(0), 2U);
}

} // namespace
