/*
 * The services a bus master offers, between library nodes on the loop-back bus: the application
 * descriptor, centralised node-ID allocation, the file server and the firmware update trigger.
 */
#include "../test/test_world.hpp"

#include <lib/uavcan/protocol/node_info_retriever.hpp>
#include <lib/uavcan/server/allocation_server.hpp>
#include <lib/uavcan/server/app_descriptor.hpp>
#include <lib/uavcan/server/file_server.hpp>
#include <lib/uavcan/server/firmware_update_trigger.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace uavcan;
using dronecan_test::TestNode;
using dronecan_test::TestWorld;
using protocol::dynamic_node_id::Allocation;
using namespace uavcan::dynamic_node_id_server;

namespace
{

// ---------------------------------------------------------------------------------------------
// Application descriptor

std::vector<uint8_t> image_with_descriptor(size_t size, size_t at, const AppDescriptor &d)
{
	std::vector<uint8_t> image(size);

	for (size_t i = 0; i < size; i++) {
		// Filler that cannot form a signature: neighbouring bytes differ by 7 modulo 256, while
		// 'A' and 'P' differ by 15.
		image[i] = uint8_t(i * 7 + 3);
	}

	// The descriptor is written only when it fits whole. Position 512 in an image of 512 bytes, or
	// 1024 in one of 1040, leaves nothing but filler.
	if (at + AppDescriptor::Size <= size) {
		d.serialize(image.data() + at);
	}

	return image;
}

TEST(DroneCanAppDescriptor, LayoutIsLittleEndianAfterTheSignature)
{
	AppDescriptor d;
	d.image_crc = 0x0102030405060708ULL;
	d.image_size = 0x11223344;
	d.vcs_commit = 0xA0B0C0D0;
	d.major = 3;
	d.minor = 7;
	d.board_id = 0x0109;
	uint8_t bytes[AppDescriptor::Size];
	// Non-zero filler shows that serialize() writes every byte, the four reserved zeros included.
	memset(bytes, 0xEE, sizeof(bytes));
	d.serialize(bytes);

	const uint8_t expected[AppDescriptor::Size] = {
		'A', 'P', 'D', 'e', 's', 'c', '0', '0',
		0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
		0x44, 0x33, 0x22, 0x11,
		0xD0, 0xC0, 0xB0, 0xA0,
		3, 7,
		0x09, 0x01,
		0, 0, 0, 0,
	};
	EXPECT_EQ(memcmp(bytes, expected, sizeof(bytes)), 0);

	AppDescriptor back;
	ASSERT_TRUE(AppDescriptor::parse(bytes, back));
	EXPECT_EQ(back.image_crc, d.image_crc);
	EXPECT_EQ(back.image_size, d.image_size);
	EXPECT_EQ(back.vcs_commit, d.vcs_commit);
	EXPECT_EQ(back.major, 3);
	EXPECT_EQ(back.minor, 7);
	EXPECT_EQ(back.board_id, 0x0109);

	// One changed byte at the end of the signature must be enough for a refusal.
	bytes[7] = '1';
	EXPECT_FALSE(AppDescriptor::parse(bytes, back));
}

// Runs the finder over images that differ in where the descriptor lies and in how the stream is
// cut up, then over one image with two descriptors.
TEST(DroneCanAppDescriptor, FinderTakesTheFirstAlignedBlockWhateverThePieces)
{
	AppDescriptor d;
	d.image_crc = 0xDEADBEEFCAFEF00DULL;
	d.board_id = 9;

	struct Row {
		const char *name;
		size_t image_size;
		size_t at;      // where the descriptor is written
		size_t piece;   // bytes fed at a time
		bool found;
	};
	// The numbers pick awkward cuts. Pieces of 7 put offset 1024 at the third byte of a piece (146
	// * 7 = 1022), so the block spans several feeds; 1056 bytes in pieces of 100 end with a short
	// piece of 56. Offset 100 is 12 * 8 + 4, which the window's steps of 8 never start on.
	const Row rows[] = {
		{"at the start, whole", 64, 0, 64, true},
		{"at the start, byte by byte", 64, 0, 1, true},
		{"deep inside, pieces across it", 4096, 1024, 7, true},
		{"at the very end", 1056, 1024, 100, true},
		{"on a 4-byte boundary only", 256, 100, 256, false},
		{"cut short by the end of the image", 1040, 1024, 64, false},
		{"no descriptor", 512, 512, 64, false},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const std::vector<uint8_t> image = image_with_descriptor(row.image_size, row.at, d);
		AppDescriptorFinder finder;

		for (size_t i = 0; i < image.size(); i += row.piece) {
			// The last piece is cut to what remains of the image.
			finder.feed(image.data() + i, std::min(row.piece, image.size() - i));
		}

		EXPECT_EQ(finder.found(), row.found);

		if (row.found) {
			EXPECT_EQ(finder.descriptor().image_crc, d.image_crc);
			EXPECT_EQ(finder.descriptor().board_id, 9);
		}
	}

	// Two blocks: the first one counts.
	AppDescriptor second = d;
	// The blocks differ only in board id, 9 at offset 64 and 77 at offset 128, so the id tells
	// which one was taken.
	second.board_id = 77;
	std::vector<uint8_t> image = image_with_descriptor(256, 64, d);
	second.serialize(image.data() + 128);
	AppDescriptorFinder finder;
	finder.feed(image.data(), image.size());
	ASSERT_TRUE(finder.found());
	EXPECT_EQ(finder.descriptor().board_id, 9);
}

// ---------------------------------------------------------------------------------------------
// Node-ID allocation

struct MemoryStorage : StorageBackend {
	// Public, so tests can inspect entries, plant them as if left by an earlier run, or erase them
	// between restarts.
	std::map<std::string, std::string> values;
	bool fail_sets{false};
	// Counts successful writes only; a test compares it before and after a restart to show that
	// nothing was rewritten.
	unsigned sets{0};

	int get(const char *key, char *out, size_t size) override
	{
		const auto it = values.find(key);

		if (it == values.end()) {
			return -ErrFailure;
		}

		snprintf(out, size, "%s", it->second.c_str());
		return 0;
	}

	int set(const char *key, const char *value) override
	{
		// A failing write leaves both the map and the counter alone, like storage that rejected
		// the entry.
		if (fail_sets) {
			return -ErrFailure;
		}

		sets++;
		values[key] = value;
		return 0;
	}
};

// Keeps each event as its name, a space and the argument, so that a whole exchange can be compared
// as a list of strings.
struct RecordingTracer : EventTracer {
	std::vector<std::string> events;

	void onEvent(TraceEvent event, const char *argument) override
	{
		events.push_back(std::string(traceEventName(event)) + " " + argument);
	}

	std::vector<std::string> names() const
	{
		std::vector<std::string> out;

		// Cutting at the first space works because no event name contains one.
		for (const std::string &e : events) { out.push_back(e.substr(0, e.find(' '))); }

		return out;
	}
};

// Makes a reproducible unique id whose first byte is the seed, so different seeds give different
// ids. uid(1) starts 0x01, 0x12, 0x23; sums beyond 255 wrap, so the fifth byte of uid(200) is 268
// - 256 = 12.
UniqueID uid(uint8_t seed)
{
	UniqueID u;

	for (size_t i = 0; i < UniqueIDSize; i++) {
		u.bytes[i] = uint8_t(seed + i * 17);
	}

	return u;
}

std::string hex(const UniqueID &u)
{
	// 32 digits and the terminating NUL.
	char text[33];
	u.toHex(text);
	return text;
}

/* A node without an id that asks for one, part by part, as the protocol's client does. */
struct Allocatee {
	explicit Allocatee(TestWorld &w) : world(w), node(w.add(0)), pub(node.node), sub(node.node)
	{
		// The callback captures this, so an Allocatee must stay where it was built. heard and
		// sources grow together: the same index gives a message and the node id it came from.
		EXPECT_EQ(sub.start([this](const ReceivedDataStructure<Allocation> &m) {
			heard.push_back(m);
			sources.push_back(m.getSrcNodeID().get());
		}), 0);
	}

	void send(bool first, const uint8_t *bytes, size_t n, uint8_t preferred = 0)
	{
		Allocation msg;
		msg.node_id = preferred;
		msg.first_part_of_unique_id = first;
		msg.unique_id.assign(bytes, n);
		EXPECT_EQ(pub.broadcast(msg), 0);
		world.spin();
	}

	/* The three parts 100 ms apart; the node id of the final answer (0 when none came). Checks
	 * that each of the first two parts was answered with the bytes sent so far. */
	uint8_t ask(const UniqueID &u, uint8_t preferred)
	{
		const size_t before = heard.size();
		send(true, u.bytes, 6, preferred);
		// 100 ms, well within the follow-up time-out, so the server keeps the bytes it holds.
		world.advance(100000);
		send(false, u.bytes + 6, 6, preferred);
		world.advance(100000);
		send(false, u.bytes + 12, 4, preferred);
		world.advance(10000);

		// A served request brings exactly three answers. When the last one is missing, as with a
		// full table or failing storage, the result is 0 and the contents are not checked.
		if (heard.size() != before + 3) {
			return 0;
		}

		for (size_t part = 0; part < 2; part++) {
			const Allocation &a = heard[before + part];
			EXPECT_EQ(a.node_id, 0);
			// The echoes grow with the exchange: 6 bytes after the first part, 12 after the
			// second.
			EXPECT_EQ(a.unique_id.size(), 6 * (part + 1));
			EXPECT_EQ(memcmp(a.unique_id.data(), u.bytes, a.unique_id.size()), 0);
		}

		const Allocation &last = heard[before + 2];
		EXPECT_EQ(last.unique_id.size(), UniqueIDSize);
		EXPECT_EQ(memcmp(last.unique_id.data(), u.bytes, UniqueIDSize), 0);
		return last.node_id;
	}

	TestWorld &world;
	TestNode &node;
	Publisher<Allocation> pub;
	Subscriber<Allocation> sub;
	std::vector<Allocation> heard;
	std::vector<uint8_t> sources;
};

// Sets up a server node with id 10. The members' order matters: the server is declared last and so
// destroyed first, while the storage, tracer and monitor it refers to still exist.
class AllocationServerTest : public ::testing::Test
{
protected:
	static constexpr uint8_t kServerId = 10;

	AllocationServerTest() : fc(world.add(kServerId)), monitor(fc.node) {}

	// Builds a server on the fixture's storage, with uid(200) as its own unique id. Calling it
	// again after server.reset() imitates a restart, because the stored entries stay.
	void start_server(int expected = 0)
	{
		server = std::make_unique<CentralizedServer>(fc.node, storage, tracer, &monitor);
		ASSERT_EQ(server->init(uid(200)), expected);
	}

	TestWorld world;
	TestNode &fc;
	NodeStatusMonitor monitor;
	MemoryStorage storage;
	RecordingTracer tracer;
	std::unique_ptr<CentralizedServer> server;
};

TEST_F(AllocationServerTest, NodesGetFreeIdsAndKeepThemAcrossRestarts)
{
	// Needed for the row with id 60: the server learns of that node through the monitor, not
	// through its table.
	ASSERT_EQ(monitor.start(), 0);
	start_server();
	// The server's own entry.
	EXPECT_EQ(storage.values["10"], hex(uid(200)));
	EXPECT_EQ(server->findNodeID(uid(200)).get(), kServerId);

	// A node with id 60 is on the bus already.
	TestNode &static_node = world.add(60);
	ASSERT_EQ(static_node.node.start(), 0);
	world.spin();

	Allocatee client(world);

	struct Row {
		const char *name;
		uint8_t seed;
		uint8_t preferred;
		uint8_t expected;
	};
	// The rows build on each other and must stay in order. Row three finds 42 taken by row one; by
	// the last row 125 and 124 are gone, so a preference for 125 falls to 123.
	const Row rows[] = {
		{"the preferred id", 1, 42, 42},
		{"the same unique id again keeps its id", 1, 50, 42},
		{"preferred id taken: the next free above", 2, 42, 43},
		{"no preference: from 125 down", 3, 0, 125},
		{"preference above 125: from 125 down", 4, 127, 124},
		{"the server's own id is never given", 5, kServerId, kServerId + 1},
		{"an id heard on the bus is never given", 6, 60, 61},
		{"nothing free above: the nearest below", 7, 125, 123},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(client.ask(uid(row.seed), row.preferred), row.expected);
	}

	for (uint8_t source : client.sources) {
		EXPECT_EQ(source, kServerId) << "the answers come from the server, not anonymously";
	}

	EXPECT_EQ(storage.values["42"], hex(uid(1)));
	EXPECT_EQ(storage.values["123"], hex(uid(7)));
	// Eight rows make only seven nodes, since the second row repeats the unique id of the first.
	EXPECT_EQ(server->getNumAllocations(), 8U) << "own entry and seven nodes";

	// The server restarts on the same storage: the table is back, nothing is written again.
	const unsigned sets = storage.sets;
	// The old server goes before the new one is built, so two servers never answer the same
	// request.
	server.reset();
	start_server();
	EXPECT_EQ(storage.sets, sets);
	EXPECT_EQ(server->getNumAllocations(), 8U);
	// No preference is given, so 43 can only come from the reloaded table.
	EXPECT_EQ(client.ask(uid(2), 0), 43);
	EXPECT_EQ(client.ask(uid(8), 43), 44);
}

// Pins the exact event sequence of two identical requests. They differ in one event: the first
// enters the id into the table, the second finds it there.
TEST_F(AllocationServerTest, TheTraceFollowsAnExchange)
{
	start_server();
	Allocatee client(world);
	ASSERT_EQ(client.ask(uid(1), 42), 42);
	ASSERT_EQ(client.ask(uid(1), 42), 42);

	const std::string full = hex(uid(1));
	// Each byte takes two digits, so 12 digits stand for the first 6 bytes and 24 for the first
	// 12.
	const std::vector<std::string> expected = {
		"Request " + full.substr(0, 12), "FollowupResponse " + full.substr(0, 12),
		"Request " + full.substr(0, 24), "FollowupResponse " + full.substr(0, 24),
		"Request " + full, "AllocationNew 42 " + full, "AllocationResponse 42 " + full,
		"Request " + full.substr(0, 12), "FollowupResponse " + full.substr(0, 12),
		"Request " + full.substr(0, 24), "FollowupResponse " + full.substr(0, 24),
		"Request " + full, "AllocationKnown 42 " + full, "AllocationResponse 42 " + full,
	};
	EXPECT_EQ(tracer.events, expected);
}

TEST_F(AllocationServerTest, PartsOutOfOrderLateOrNotAnonymousAreIgnored)
{
	start_server();
	Allocatee client(world);
	const UniqueID u = uid(1);

	// A second part with no first.
	client.send(false, u.bytes + 6, 6);
	// A first part of the wrong length.
	client.send(true, u.bytes, 5);
	EXPECT_TRUE(client.heard.empty());

	// A third part where the second was due.
	client.send(true, u.bytes, 6);
	// Six bytes are held, so the server expects six more; a part of four fails the length check
	// and goes unanswered.
	client.send(false, u.bytes + 12, 4);
	EXPECT_EQ(client.heard.size(), 1U) << "only the first part was answered";

	// The second part 600 ms later: the exchange was dropped, so it is out of order now.
	world.advance(600000);
	client.send(false, u.bytes + 6, 6);
	EXPECT_EQ(client.heard.size(), 1U);
	// The late part causes two events in this order: the held bytes are dropped first, then the
	// part itself is refused as a first part without the flag.
	EXPECT_EQ(tracer.names()[tracer.names().size() - 2], "FollowupTimeout");
	EXPECT_EQ(tracer.names().back(), "RequestIgnored");

	// A request from a node that has an id (another allocator's answer) is not a request.
	TestNode &other = world.add(77);
	Publisher<Allocation> other_pub(other.node);
	Allocation msg;
	msg.first_part_of_unique_id = true;
	msg.unique_id.assign(u.bytes, 6);
	// This would be a valid first part but for its source: node 77 has an id, so the transfer is
	// not anonymous.
	ASSERT_EQ(other_pub.broadcast(msg), 0);
	world.spin();
	ASSERT_EQ(client.heard.size(), 2U) << "the client hears the other node's message itself";
	EXPECT_EQ(client.sources.back(), 77);
	EXPECT_EQ(std::count(client.sources.begin(), client.sources.end(), kServerId), 1) << "the server did not answer it";

	// A whole exchange in time still works.
	world.advance(600000);
	EXPECT_EQ(client.ask(u, 42), 42);
}

TEST_F(AllocationServerTest, NoAnswerWhenTheTableCannotTakeTheNode)
{
	// Every id but the server's is taken (entries left by an earlier run), one of them corrupt.
	for (unsigned id = 1; id <= NodeID::Max; id++) {
		if (id != kServerId) {
			storage.values[std::to_string(id)] = id == 50 ? "not a unique id" : hex(uid(uint8_t(100 + id)));
		}
	}

	start_server();
	// 126 stored entries less the corrupt one, plus the server's own entry written by init().
	EXPECT_EQ(server->getNumAllocations(), 126U) << "the corrupt entry is not loaded";
	Allocatee client(world);
	// The entry for id 20 was planted as uid(100 + 20), so this request matches the table even
	// though no id but 50 is free.
	EXPECT_EQ(client.ask(uid(120), 20), 20) << "a known unique id still gets its id";

	// The corrupt entry's id is the only one free; once it is given, nothing is left.
	EXPECT_EQ(client.ask(uid(1), 0), 50);
	const size_t heard = client.heard.size();
	EXPECT_EQ(client.ask(uid(2), 0), 0);
	EXPECT_EQ(client.heard.size(), heard + 2) << "the first two parts are answered, the last is not";
	EXPECT_EQ(tracer.names().back(), "NoFreeNodeID");

	// Storage that fails: no answer, nothing entered, and the node may ask again.
	storage.values.erase("30");
	// Restarting is what makes the erased entry count, because the server reads storage only in
	// init() and uses its table in memory afterwards.
	server.reset();
	start_server();
	// Set after the start, so the failure strikes the allocation and not the server's own entry.
	storage.fail_sets = true;
	EXPECT_EQ(client.ask(uid(3), 30), 0);
	EXPECT_EQ(tracer.names().back(), "StorageError");
	// A failed write must not leave the id in memory either, or the next request would be answered
	// from an entry that storage lacks.
	EXPECT_FALSE(server->findNodeID(uid(3)).isUnicast());
	storage.fail_sets = false;
	EXPECT_EQ(client.ask(uid(3), 30), 30);
}

TEST_F(AllocationServerTest, InitNeedsANodeIdAndItsOwnEntry)
{
	// The storage is empty, so init() has to write the server's own entry and passes on the
	// failure.
	storage.fail_sets = true;
	start_server(-ErrFailure);

	TestNode &passive = world.add(0);
	CentralizedServer without_id(passive.node, storage, tracer);
	// Storage still fails here, so this error also shows that the missing node id is detected
	// before any write.
	EXPECT_EQ(without_id.init(uid(1)), -ErrPassiveMode);
}

// ---------------------------------------------------------------------------------------------
// File server

struct MemoryFiles : FileServerBackend {
	std::map<std::string, std::vector<uint8_t>> files;
	// Each path the back end was asked for; its length shows whether a request got past the
	// server's check.
	std::vector<std::string> paths;

	int16_t getInfo(const char *path, uint64_t &out_size, uint8_t &out_type) override
	{
		paths.push_back(path);
		const auto it = files.find(path);

		if (it == files.end()) {
			return protocol::file::Error::NOT_FOUND;
		}

		out_size = it->second.size();
		out_type = protocol::file::EntryType::FLAG_FILE | protocol::file::EntryType::FLAG_READABLE;
		return protocol::file::Error::OK;
	}

	int16_t read(const char *path, uint64_t offset, uint8_t *out, size_t &inout_size) override
	{
		paths.push_back(path);
		const auto it = files.find(path);

		if (it == files.end()) {
			return protocol::file::Error::NOT_FOUND;
		}

		const size_t size = it->second.size();
		// The offset is compared first because size - offset is unsigned and would wrap beyond the
		// end. For 600 bytes, offset 512 leaves 88.
		const size_t n = offset >= size ? 0 : std::min(inout_size, size_t(size - offset));
		memcpy(out, it->second.data() + offset, n);
		inout_size = n;
		return protocol::file::Error::OK;
	}
};

TEST(DroneCanFileServer, AnswersInfoAndReadsToTheEnd)
{
	TestWorld world;
	TestNode &fc = world.add(10);
	TestNode &reader = world.add(40);
	MemoryFiles files;
	files.files["9.bin"] = image_with_descriptor(600, 0, AppDescriptor());
	BasicFileServer server(fc.node, files);
	ASSERT_EQ(server.start(), 0);

	ServiceClient<protocol::file::GetInfo> info(reader.node);
	std::vector<protocol::file::GetInfo::Response> infos;
	info.setCallback([&](const ServiceCallResult<protocol::file::GetInfo> &r) {
		ASSERT_TRUE(r.isSuccessful());
		infos.push_back(r.response);
	});

	// One file that exists and one that does not; each call is given time to finish before the
	// next, so infos follows the order of the paths.
	for (const char *path : {"9.bin", "8.bin"}) {
		protocol::file::GetInfo::Request req;
		req.path.path.assign(path);
		ASSERT_EQ(info.call(NodeID(10), req), 0);
		world.advance(10000);
	}

	ASSERT_EQ(infos.size(), 2U);
	EXPECT_EQ(infos[0].error.value, protocol::file::Error::OK);
	EXPECT_EQ(infos[0].size, 600U);
	EXPECT_EQ(infos[0].entry_type.flags, protocol::file::EntryType::FLAG_FILE | protocol::file::EntryType::FLAG_READABLE);
	EXPECT_EQ(infos[1].error.value, protocol::file::Error::NOT_FOUND);
	// The server copies the size only on success, so the response keeps its zero.
	EXPECT_EQ(infos[1].size, 0U);

	// Reads from offset 0 until a short answer: the whole file in order.
	ServiceClient<protocol::file::Read> read(reader.node);
	std::vector<protocol::file::Read::Response> reads;
	read.setCallback([&](const ServiceCallResult<protocol::file::Read> &r) {
		ASSERT_TRUE(r.isSuccessful());
		reads.push_back(r.response);
	});
	std::vector<uint8_t> got;

	// Asks at 0, 256 and 512; the third answer has 600 - 512 = 88 bytes, and being short it marks
	// the end of the file.
	for (uint64_t offset = 0; offset <= 600; offset += 256) {
		protocol::file::Read::Request req;
		req.offset = offset;
		req.path.path.assign("9.bin");
		ASSERT_EQ(read.call(NodeID(10), req), 0);
		world.advance(20000);
		ASSERT_FALSE(reads.empty());
		EXPECT_EQ(reads.back().error.value, protocol::file::Error::OK);
		got.insert(got.end(), reads.back().data.begin(), reads.back().data.end());
	}

	ASSERT_EQ(reads.size(), 3U);
	EXPECT_EQ(reads[0].data.size(), 256U);
	EXPECT_EQ(reads[2].data.size(), 88U);
	EXPECT_EQ(got, files.files["9.bin"]);

	// An unknown file, and a path holding a NUL byte (never handed to the back end).
	const size_t asked = files.paths.size();
	protocol::file::Read::Request req;
	req.path.path.assign("7.bin");
	ASSERT_EQ(read.call(NodeID(10), req), 0);
	world.advance(20000);
	const uint8_t with_nul[] = {'9', 0, 'x'};
	// The length is passed explicitly, since a C string would end at the NUL and the request would
	// name "9" instead.
	req.path.path.assign(with_nul, sizeof(with_nul));
	ASSERT_EQ(read.call(NodeID(10), req), 0);
	world.advance(20000);
	ASSERT_EQ(reads.size(), 5U);
	EXPECT_EQ(reads[3].error.value, protocol::file::Error::NOT_FOUND);
	EXPECT_TRUE(reads[3].data.empty());
	EXPECT_EQ(reads[4].error.value, protocol::file::Error::INVALID_VALUE);
	// Only "7.bin" reached the back end; the path with the NUL was refused before it.
	EXPECT_EQ(files.paths.size(), asked + 1);
	// Two information requests, three reads of the file and the two failing reads: errors count as
	// well.
	EXPECT_EQ(server.getRequestCount(), 7U);
}

// ---------------------------------------------------------------------------------------------
// Firmware update trigger

/* Wants node images "<board id>.bin" with image CRC 0xC0FFEE for every node. */
struct CrcChecker : FirmwareVersionChecker {
	std::vector<uint8_t> checked;
	std::vector<uint8_t> confirmed;

	bool shouldRequestFirmwareUpdate(NodeID node_id, const protocol::GetNodeInfo::Response &info,
					 char *out_path, size_t out_size) override
	{
		checked.push_back(node_id.get());

		// The CRC is compared only when its flag is set; a node that reports no CRC is treated as
		// outdated.
		if ((info.software_version.optional_field_flags & protocol::SoftwareVersion::OPTIONAL_FIELD_FLAG_IMAGE_CRC) != 0 &&
		    info.software_version.image_crc == 0xC0FFEE) {
			return false;
		}

		// Board id 9 is hardware 0.9: 0 * 256 + 9 gives "9.bin".
		snprintf(out_path, out_size, "%u.bin", unsigned(info.hardware_version.major * 256 + info.hardware_version.minor));
		return true;
	}

	void handleFirmwareUpdateConfirmation(NodeID node_id, const protocol::file::BeginFirmwareUpdate::Response &) override
	{
		confirmed.push_back(node_id.get());
	}
};

/* A node that reports hardware 0.9 and answers BeginFirmwareUpdate with the scripted errors
 * (the last one repeats); no script: it does not answer at all. */
struct UpdatableNode {
	UpdatableNode(TestWorld &world, uint8_t id, uint64_t image_crc, std::vector<uint8_t> answers) :
		node(world.add(id)), srv(node.node), script(std::move(answers))
	{
		protocol::HardwareVersion hw;
		hw.major = 0;
		hw.minor = 9;
		node.node.setHardwareVersion(hw);
		protocol::SoftwareVersion sw;
		sw.optional_field_flags = protocol::SoftwareVersion::OPTIONAL_FIELD_FLAG_IMAGE_CRC;
		sw.image_crc = image_crc;
		node.node.setSoftwareVersion(sw);

		// Without a script the service is not started at all, so requests to this node run into
		// the time-out.
		if (!script.empty()) {
			EXPECT_EQ(srv.start([this](const ReceivedDataStructure<protocol::file::BeginFirmwareUpdate::Request> &req,
			protocol::file::BeginFirmwareUpdate::Response & resp) {
				requests.push_back(std::string(req.image_file_remote_path.path.begin(), req.image_file_remote_path.path.end()));
				sources.push_back(req.source_node_id);
				at_us.push_back(node.clock.getMonotonic().usec);
				// The request was recorded above, so the count is at least 1. With three scripted
				// answers the fourth request still takes index 2, the last.
				resp.error = script[std::min(requests.size(), script.size()) - 1];
			}), 0);
		}

		// Started last, after the versions and the service are in place, so its first information
		// answer already carries them.
		EXPECT_EQ(node.node.start(), 0);
	}

	TestNode &node;
	ServiceServer<protocol::file::BeginFirmwareUpdate> srv;
	std::vector<uint8_t> script;
	std::vector<std::string> requests;
	std::vector<uint8_t> sources;
	std::vector<uint64_t> at_us;
};

// Joins a retriever, a checker and a trigger on node 10. The trigger is declared last and
// destroyed first, because its destructor removes it from the retriever.
class FirmwareUpdateTriggerTest : public ::testing::Test
{
protected:
	FirmwareUpdateTriggerTest() : fc(world.add(10)), retriever(fc.node), trigger(fc.node, checker)
	{
		EXPECT_EQ(retriever.start(), 0);
		// The trigger registers before the node starts, so it is listening before the first node
		// information arrives.
		EXPECT_EQ(trigger.start(retriever), 0);
		EXPECT_EQ(fc.node.start(), 0);
	}

	using Error = protocol::file::BeginFirmwareUpdate::Response;

	TestWorld world;
	TestNode &fc;
	NodeInfoRetriever retriever;
	CrcChecker checker;
	FirmwareUpdateTrigger trigger;
};

TEST_F(FirmwareUpdateTriggerTest, ANodeWithAnotherImageIsToldOnceItAccepts)
{
	UpdatableNode outdated(world, 30, 0x1234, {Error::ERROR_OK});
	UpdatableNode current(world, 31, 0xC0FFEE, {Error::ERROR_OK});
	world.advance(5000000, 10000);

	EXPECT_EQ(outdated.requests, std::vector<std::string>({"9.bin"}));
	EXPECT_EQ(outdated.sources, std::vector<uint8_t>({10}));
	EXPECT_TRUE(current.requests.empty());
	EXPECT_EQ(checker.confirmed, std::vector<uint8_t>({30}));
	EXPECT_EQ(trigger.getNumPendingNodes(), 0U);

	// Every node forgotten (the shell's `update`): both are checked again, the outdated one told
	// again.
	retriever.forgetAllNodes();
	world.advance(3000000, 10000);
	EXPECT_EQ(outdated.requests.size(), 2U);
	EXPECT_TRUE(current.requests.empty());
	// Node 31 was looked at both times although it got no request, which shows that the second
	// check really took place.
	EXPECT_EQ(std::count(checker.checked.begin(), checker.checked.end(), 31), 2);
}

TEST_F(FirmwareUpdateTriggerTest, RefusalsAndSilenceAreRetriedASecondApartThenGivenUp)
{
	struct Row {
		const char *name;
		uint8_t id;
		std::vector<uint8_t> script;
		size_t requests;
		bool confirmed;
	};
	const Row rows[] = {
		{"refused twice, then accepted", 30, {Error::ERROR_INVALID_MODE, Error::ERROR_UNKNOWN, Error::ERROR_OK}, 3, true},
		{"already updating", 31, {Error::ERROR_IN_PROGRESS}, 1, true},
		{"always refuses", 32, {Error::ERROR_INVALID_MODE}, FirmwareUpdateTrigger::MaxAttempts, false},
	};
	// Held by pointer because each node's service callback captures its address, which must not
	// change as the vector grows.
	std::vector<std::unique_ptr<UpdatableNode>> nodes;

	for (const Row &row : rows) {
		nodes.push_back(std::make_unique<UpdatableNode>(world, row.id, 0x1234, row.script));
	}

	UpdatableNode silent(world, 33, 0x1234, {});
	// 20 s outlasts the slowest case: five attempts at the silent node, each a second of time-out
	// and a second of waiting, take about 10 s.
	world.advance(20000000, 10000);

	for (size_t i = 0; i < nodes.size(); i++) {
		SCOPED_TRACE(rows[i].name);
		const UpdatableNode &n = *nodes[i];
		EXPECT_EQ(n.requests.size(), rows[i].requests);
		EXPECT_EQ(std::count(checker.confirmed.begin(), checker.confirmed.end(), rows[i].id), rows[i].confirmed ? 1 : 0);

		for (size_t k = 1; k < n.at_us.size(); k++) {
			EXPECT_GE(n.at_us[k] - n.at_us[k - 1], 1000000U);
			// The wait is 1 s from the refusal, and the timer looks for due retries every 100 ms;
			// the rest of the 200 ms is slack for the exchange itself.
			EXPECT_LE(n.at_us[k] - n.at_us[k - 1], 1200000U);
		}
	}

	// The silent node: each request times out after a second, then it is retried.
	EXPECT_EQ(trigger.getRequestCount(), 3U + 1U + 2U * FirmwareUpdateTrigger::MaxAttempts);
	// Accepted nodes and those given up both have their records reset, so neither kind remains
	// pending.
	EXPECT_EQ(trigger.getNumPendingNodes(), 0U);
}

TEST_F(FirmwareUpdateTriggerTest, ANodeThatGoesOfflineIsDropped)
{
	UpdatableNode refusing(world, 30, 0x1234, {Error::ERROR_INVALID_MODE});
	world.advance(1500000, 10000);
	// The node has refused at least once by now and waits for a retry, so there is a record for
	// the drop to remove.
	ASSERT_EQ(trigger.getNumPendingNodes(), 1U);
	// Silent from 1.5 s (its last status at 1 s): offline at 4 s, after 4 of its 5 attempts, so
	// only going offline ends the requests this early.
	refusing.node.driver.setTxBlocked(true);
	world.advance(4000000, 10000);
	EXPECT_EQ(trigger.getNumPendingNodes(), 0U);
	EXPECT_LT(trigger.getRequestCount(), FirmwareUpdateTrigger::MaxAttempts);
	const uint32_t requests = trigger.getRequestCount();
	// Several retry intervals pass without another request, so the dropped record does not come
	// back to life through the timer.
	world.advance(5000000, 10000);
	EXPECT_EQ(trigger.getRequestCount(), requests);
}

TEST_F(FirmwareUpdateTriggerTest, StartFailsWhenTheRetrieverHasNoRoomForIt)
{
	// Declared before the triggers, so it still exists when their destructors unregister from it.
	NodeInfoRetriever full(fc.node);
	std::vector<std::unique_ptr<FirmwareUpdateTrigger>> triggers;

	for (unsigned i = 0; i < NodeInfoRetriever::MaxListeners; i++) {
		triggers.push_back(std::make_unique<FirmwareUpdateTrigger>(fc.node, checker));
		ASSERT_EQ(triggers.back()->start(full), 0);
	}

	FirmwareUpdateTrigger one_more(fc.node, checker);
	EXPECT_EQ(one_more.start(full), -ErrMemory);
	// Pins the numeric value of the error as well as its name.
	EXPECT_EQ(-ErrMemory, -3);

	// A trigger that goes away leaves the retriever.
	triggers.pop_back();
	EXPECT_EQ(full.getNumListeners(), NodeInfoRetriever::MaxListeners - 1);
}

} // namespace
