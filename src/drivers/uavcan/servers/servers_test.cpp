// The node's bus services with UAVCAN_ENABLE 2, on the FDCAN1 model with library nodes as the
// other nodes, on the test clock, with a fresh root folder: the card's folders and trace at
// start, an unusable card, images moved from the card's root, copy failures, node-ID allocation
// kept across a restart, the file server, and firmware updates.
#include "../uavcan_test_support.hpp"

#include <lib/uavcan/server/app_descriptor.hpp>
#include <lib/version/board_identity.h>
#include <uavcan/protocol/dynamic_node_id/Allocation.hpp>
#include <uavcan/protocol/file/BeginFirmwareUpdate.hpp>
#include <uavcan/protocol/file/GetInfo.hpp>
#include <uavcan/protocol/file/Read.hpp>
#include <vfs/vfs_test_support.h>
#include <vyr/sdcard_model.h>

#include <support/platform_environment.h>
#include <support/topic_watch.h>

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

namespace
{

using namespace uavcan_node_test;
using uavcan::protocol::dynamic_node_id::Allocation;
using uavcan::protocol::file::BeginFirmwareUpdate;
using uavcan::protocol::file::Error;
using uavcan::protocol::file::GetInfo;
using uavcan::protocol::file::Read;

// A file that cannot be opened gives an empty string, so a comparison with "" does not tell a
// missing file from an empty one.
std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// True for a folder as well as a file, and for a link only when its target is there.
bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* An image of size bytes with a descriptor at offset 1024 (none when at is past the end). */
std::string image(size_t size, uint16_t board_id, uint64_t crc, size_t at = 1024)
{
	std::string bytes(size, '\0');

	// Byte 0 is 5, byte 1 is 18, and the pattern repeats only after 256 bytes, so a copy shifted
	// by less than that does not compare equal.
	for (size_t i = 0; i < size; i++) {
		bytes[i] = char(i * 13 + 5);
	}

	// The descriptor is written only when it fits whole. image(700, 9, 0xAB) keeps the default
	// offset 1024, which lies past its end, so it is a plain file without a descriptor.
	if (at + uavcan::AppDescriptor::Size <= size) {
		uavcan::AppDescriptor d;
		d.image_crc = crc;
		d.image_size = uint32_t(size);
		d.board_id = board_id;
		d.serialize(reinterpret_cast<uint8_t *>(&bytes[at]));
	}

	return bytes;
}

void put(const std::string &path, const std::string &bytes)
{
	// The temporary stream is destroyed at the end of this statement, which flushes and closes the
	// file, so the bytes are there when put() returns.
	std::ofstream(path, std::ios::binary) << bytes;
}

/* The process's open descriptors. */
size_t open_descriptors()
{
	// The count includes ".", ".." and the descriptor that opendir itself holds. These are the
	// same in each call, so only the comparison of two counts means anything.
	size_t n = 0;
	DIR *d = opendir("/proc/self/fd");

	for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) { n++; }

	closedir(d);
	return n;
}

// The 16 bytes of a unique id as 32 hex digits, the form of the allocation table's entries. Bytes
// past the end of the board's own id count as 0. The last snprintf writes at offset 30 and puts
// its NUL at 32, the last place in hex.
std::string own_unique_id_hex()
{
	mfguid_t mfguid;
	board_get_mfguid(mfguid);
	char hex[33];

	for (size_t i = 0; i < 16; i++) {
		snprintf(hex + 2 * i, 3, "%02x", i < sizeof(mfguid) ? mfguid[i] : 0);
	}

	return hex;
}

/* A node without an id on the host's bus, asking for one as the protocol's client does. */
class Allocatee
{
public:
	// The subscriber starts here, before any request can be sent, so no answer is missed; messages
	// reach heard only while spin() runs.
	Allocatee() : _driver(vyr::can::host_can_bus(), _clock, 1000000, "anonymous"), _node(_driver, _clock, _pool),
		_pub(_node), _sub(_node)
	{
		EXPECT_EQ(_sub.start([this](const uavcan::ReceivedDataStructure<Allocation> &m) {
			heard.push_back(m);
		}), 0);
	}

	void spin() { (void)_node.spinOnce(); }

	void send(bool first, const uint8_t *bytes, size_t n, uint8_t preferred)
	{
		Allocation msg;
		msg.node_id = preferred;
		msg.first_part_of_unique_id = first;
		msg.unique_id.assign(bytes, n);
		EXPECT_EQ(_pub.broadcast(msg), 0);
	}

	std::vector<Allocation> heard;

private:
	// The order of these members matters: the node is built on the driver, clock and pool, and the
	// publisher and subscriber on the node. They are destroyed in the reverse order, so nothing
	// outlives what it refers to.
	vyr::can::HostClock _clock;
	vyr::can::HostNodeDriver _driver;
	uavcan::HeapPoolAllocator<uavcan::MemPoolBlockSize> _pool{100, 100};
	uavcan::NodeCore _node;
	uavcan::Publisher<Allocation> _pub;
	uavcan::Subscriber<Allocation> _sub;
};

// Works on the node through its start, its bus and its files. Tests prepare the card and the
// parameter first and then call start_node(), because the servers read both while they start.
class UavcanServersTest : public NodeFixture
{
protected:
	void SetUp() override
	{
		NodeFixture::SetUp();
		// The card's folder has to exist before the node starts, as the servers make folders only
		// inside it. A test for a missing card removes it again.
		std::filesystem::create_directories(card());
		set_int("UAVCAN_ENABLE", 2);
	}

	// The card model is reset last, so an injected fault cannot reach the next test even when this
	// one ended early on a failed assertion.
	void TearDown() override
	{
		NodeFixture::TearDown();
		vyr_sdcard_reset();
	}

	// The host's folder behind the flight controller's "/fs/microsd": the node uses the short
	// path, the tests look at the files through this one.
	std::string card() const { return root.path() + "/fs/microsd"; }

	/* The three parts of an allocation request 50 ms apart; the allocated id, 0 when none came. */
	uint8_t ask_for_id(Allocatee &client, const uint8_t (&uid)[16], uint8_t preferred)
	{
		const size_t before = client.heard.size();
		// 6 + 6 + 4 bytes make up the 16 of the unique id; at moves through 0, 6 and 12.
		const size_t lengths[] = {6, 6, 4};
		size_t at = 0;

		for (size_t part = 0; part < 3; part++) {
			client.send(part == 0, uid + at, lengths[part], preferred);
			at += lengths[part];

			// Each part has to be answered by one message before the next is sent: heard grows to
			// before + 1, + 2 and + 3. A part without an answer within the time ends the request
			// with 0, which is no valid node id.
			if (!step_until([&] { client.spin(); return client.heard.size() == before + part + 1; }, 50000)) {
				return 0;
			}
		}

		// The last answer must carry all 16 bytes, since that is how a client knows that the id is
		// meant for it.
		const Allocation &answer = client.heard.back();
		EXPECT_EQ(answer.unique_id.size(), 16u);
		return answer.node_id;
	}

	// The test framework builds a new fixture for each test, so each one starts with a root folder
	// of its own.
	vfs_test::TempRoot root;
};

TEST_F(UavcanServersTest, StartMakesTheCardFoldersAndEmptiesTheTraceEveryTime)
{
	std::filesystem::create_directories(card() + "/uavcan.db");
	// A trace with content has to be there beforehand, otherwise a start that leaves the file
	// alone would pass too.
	put(card() + "/uavcan.db/trace.log", "1.000000 Request 0011\n");
	vyr_test::LogLines log;
	start_node(5);

	ASSERT_NE(UavcanNode::instance()->servers(), nullptr);
	EXPECT_TRUE(is_dir(card() + "/ufw"));
	EXPECT_TRUE(is_dir(card() + "/uavcan.db"));
	// Checked apart from the content, because slurp() gives "" for a missing file as well.
	EXPECT_TRUE(exists(card() + "/uavcan.db/trace.log"));
	EXPECT_EQ(slurp(card() + "/uavcan.db/trace.log"), "");
	// The server's own entry: its node id holds the flight controller's unique id.
	EXPECT_EQ(slurp(card() + "/uavcan.db/5"), own_unique_id_hex() + "\n");
	// The alternative firmware folder is only remembered, not made.
	EXPECT_FALSE(exists(root.path() + "/etc/uavcan/fw"));
	EXPECT_FALSE(log.contains("init:")) << log.text();
	EXPECT_FALSE(log.contains("copyFw")) << log.text();

	// Written while the node runs, so that the second start has something to empty again.
	put(card() + "/uavcan.db/trace.log", "2.000000 Request 0011\n");
	stop_node();
	start_node(5);
	EXPECT_EQ(slurp(card() + "/uavcan.db/trace.log"), "");
	EXPECT_NE(UavcanNode::instance()->servers(), nullptr);
}

TEST_F(UavcanServersTest, OnlyUavcanEnableAboveOneStartsTheServers)
{
	// Replaces the 2 from SetUp(); this has to come before start_node().
	set_int("UAVCAN_ENABLE", 1);
	start_node(5);
	EXPECT_EQ(UavcanNode::instance()->servers(), nullptr);
	EXPECT_FALSE(exists(card() + "/ufw"));
	EXPECT_FALSE(exists(card() + "/uavcan.db"));
}

TEST_F(UavcanServersTest, AnUnusableCardLeavesTheNodeWithoutServers)
{
	struct Row {
		const char *name;
		bool remove_card;
		bool nack;
		const char *first;
		const char *second;
	};
	// In the first row the parent folder is missing, so making the firmware folder gives -2
	// (ENOENT); in the second the card refuses the write, -5 (EIO). Both stop the servers' init at
	// its first step, which logs the first message; the failed init as a whole gives the second.
	const Row rows[] = {
		{"no card folder", true, false, "FirmwareVersionChecker init: -2, errno: 2", "UavcanServers init: -2"},
		{"a card that fails every write", false, true, "FirmwareVersionChecker init: -5, errno: 5", "UavcanServers init: -5"},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);

		if (row.remove_card) {
			std::filesystem::remove_all(card());
		}

		if (row.nack) {
			vyr_sdcard_set_fault(VYR_SDCARD_NACK);
		}

		vyr_test::LogLines log;
		Peer &peer = add_peer(40);
		start_node(5);
		EXPECT_TRUE(log.contains(row.first)) << log.text();
		EXPECT_TRUE(log.contains(row.second)) << log.text();
		EXPECT_FALSE(log.contains("BasicFileServer")) << "nothing after the first step";
		EXPECT_FALSE(exists(card() + "/uavcan.db"));

		// The node runs: it answers GetNodeInfo; nobody answers file requests.
		ASSERT_EQ(peer.ask_node_info(5), 0);
		EXPECT_TRUE(step_until([&] { return peer.node_info_answered; }, 200000));
		{
			// The client uses the peer's node, so this scope ends it before the peers are cleared
			// below.
			uavcan::ServiceClient<GetInfo> info(peer.node);
			bool answered = false;
			// Only a successful result counts, so a callback that reports a time-out leaves
			// answered false.
			info.setCallback([&](const uavcan::ServiceCallResult<GetInfo> &r) { answered = r.isSuccessful(); });
			GetInfo::Request req;
			req.path.path.assign("9.bin");
			ASSERT_EQ(info.call(uavcan::NodeID(5), req), 0);
			step(1500000);
			EXPECT_FALSE(answered);
		}

		// The rows share one fixture: node, peers, card fault and folder are all put back here, or
		// the next row would start with this one's state.
		stop_node();
		_peers.clear();
		vyr_sdcard_reset();
		std::filesystem::create_directories(card());
	}
}

TEST_F(UavcanServersTest, ImagesInTheCardRootMoveToTheFirmwareFolder)
{
	const std::string fw = image(1300, 9, 0x1122334455667788ULL);
	// The name in the card's root does not matter: the board id 9 in the descriptor makes this one
	// "ufw/9.bin".
	put(card() + "/fw.bin", fw);
	// Three files that stay for different reasons: no descriptor, an image CRC of 0, and a valid
	// image whose name lacks ".bin".
	put(card() + "/plain.bin", std::string(2000, 'x'));
	put(card() + "/zero.bin", image(1300, 10, 0));
	put(card() + "/notes.txt", image(1300, 11, 0x99));
	// The name matches, but a folder is not a regular file and is passed over.
	std::filesystem::create_directories(card() + "/dir.bin");
	// "/fs/microsd/" (12) + name (156) + 1 = 169 > 168: too long. One character less is fine.
	const std::string too_long = std::string(152, 'l') + ".bin";
	const std::string longest = std::string(151, 'k') + ".bin";
	put(card() + "/" + too_long, image(1300, 12, 0x77));
	put(card() + "/" + longest, image(1300, 13, 0x78));
	// An image for board 14 is there already: the new one replaces it.
	std::filesystem::create_directories(card() + "/ufw");
	// The descriptors sit at 64 because files of 600 and 700 bytes end before the default offset.
	// The differing sizes and CRCs show which of the two images is left.
	put(card() + "/ufw/14.bin", image(600, 14, 0x01, 64));
	put(card() + "/new14.bin", image(700, 14, 0x02, 64));

	vyr_test::LogLines log;
	start_node(5);

	EXPECT_EQ(slurp(card() + "/ufw/9.bin"), fw);
	EXPECT_FALSE(exists(card() + "/fw.bin"));
	EXPECT_EQ(slurp(card() + "/ufw/13.bin"), image(1300, 13, 0x78));
	EXPECT_FALSE(exists(card() + "/" + longest));
	EXPECT_EQ(slurp(card() + "/ufw/14.bin"), image(700, 14, 0x02, 64));
	EXPECT_FALSE(exists(card() + "/new14.bin"));

	for (const char *stays : {"plain.bin", "zero.bin", "notes.txt"}) {
		SCOPED_TRACE(stays);
		EXPECT_TRUE(exists(card() + "/" + stays));
	}

	EXPECT_TRUE(is_dir(card() + "/dir.bin"));
	EXPECT_TRUE(exists(card() + "/" + too_long));
	EXPECT_FALSE(exists(card() + "/ufw/10.bin"));
	EXPECT_FALSE(exists(card() + "/ufw/11.bin"));
	EXPECT_FALSE(exists(card() + "/ufw/12.bin"));
	// The log line is cut to the record's length; its start names the file.
	EXPECT_TRUE(log.contains(("file: srcpath '/fs/microsd/" + too_long.substr(0, 40)).c_str())) << log.text();
	// The two long names are filled with different letters, so even a line that was cut tells
	// which file it is about.
	EXPECT_FALSE(log.contains(("file: srcpath '/fs/microsd/" + longest.substr(0, 40)).c_str())) << log.text();
}

TEST_F(UavcanServersTest, CopyFailuresAreReportedAndCloseBothFiles)
{
	std::filesystem::create_directories(card() + "/ufw");
	std::filesystem::create_directories(card() + "/adir");
	put(card() + "/src.bin", image(1300, 9, 1));
	put(card() + "/ufw/keep.bin", "old");

	struct Row {
		const char *name;
		const char *dst;
		const char *src;
		bool nack;
		int result;
		const char *message;
		bool dst_left;
	};
	// The destination is opened first, so the first row never gets to its source. In the second
	// and third rows the destination has been created by then and must be removed again; a folder
	// can be opened for reading, but reading it gives EISDIR. In the last row the card refuses the
	// removal as well as the write, so the file stays.
	const Row rows[] = {
		{"destination folder missing", "/fs/microsd/none/9.bin", "/fs/microsd/src.bin", false, -ENOENT, "copyFw: couldn't open dst", false},
		{"source missing", "/fs/microsd/ufw/9.bin", "/fs/microsd/gone.bin", false, -ENOENT, "copyFw: couldn't open src", false},
		{"source unreadable", "/fs/microsd/ufw/9.bin", "/fs/microsd/adir", false, -EISDIR, "copyFw: couldn't read", false},
		{"card fails the writes", "/fs/microsd/ufw/keep.bin", "/fs/microsd/src.bin", true, -EIO, "copyFw: couldn't write", true},
	};

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		vyr_test::LogLines log;
		const size_t descriptors = open_descriptors();

		if (row.nack) {
			vyr_sdcard_set_fault(VYR_SDCARD_NACK);
		}

		// No node is started here: copyFw() needs no object and takes the flight controller's
		// paths.
		EXPECT_EQ(UavcanServers::copyFw(row.dst, row.src), row.result);
		// The fault is lifted before the checks, so that it cannot touch them or the next row.
		vyr_sdcard_reset();
		EXPECT_TRUE(log.contains(row.message)) << log.text();
		EXPECT_EQ(open_descriptors(), descriptors);
		// row.dst begins with '/', so joined to the root's path it names the same file on the
		// host.
		EXPECT_EQ(exists(root.path() + row.dst), row.dst_left) << "a partial image is never left, unless the card refuses";
	}

	// A whole copy: the same bytes, the source untouched.
	EXPECT_EQ(UavcanServers::copyFw("/fs/microsd/ufw/9.bin", "/fs/microsd/src.bin"), 0);
	EXPECT_EQ(slurp(card() + "/ufw/9.bin"), image(1300, 9, 1));
	EXPECT_TRUE(exists(card() + "/src.bin"));
}

TEST_F(UavcanServersTest, AnAllocatedIdIsKeptOnTheCardAcrossARestart)
{
	Allocatee client;
	start_node(5);
	const uint8_t uid[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
	const std::string uid_hex = "102132435465768798a9bacbdcedfe0f";

	ASSERT_EQ(ask_for_id(client, uid, 42), 42);
	EXPECT_EQ(slurp(card() + "/uavcan.db/42"), uid_hex + "\n");
	const std::string trace = slurp(card() + "/uavcan.db/trace.log");
	// The first request holds only the first six bytes of the unique id, which is why 12 digits
	// are logged here and 32 in the lines below.
	EXPECT_NE(trace.find(" Request 102132435465\n"), std::string::npos) << trace;
	EXPECT_NE(trace.find(" AllocationNew 42 " + uid_hex + "\n"), std::string::npos) << trace;
	EXPECT_NE(trace.find(" AllocationResponse 42 " + uid_hex + "\n"), std::string::npos) << trace;

	// The firmware restarts: the trace starts empty, the same unique id gets the same id even
	// when it prefers another, and a new one the preferred id. The servers gave back every block
	// of the node's pool.
	vyr_test::LogLines log;
	// The log capture above has to exist before this call, as a leak would be reported while the
	// node stops.
	stop_node();
	EXPECT_FALSE(log.contains("LEAKS")) << log.text();
	start_node(5);
	EXPECT_EQ(slurp(card() + "/uavcan.db/trace.log"), "");
	// The new node's transfer ids start again at 0: the client takes its answers as new only
	// once its receivers' time-out has passed since the old node's last one.
	step(2500000);
	// 50 is free, yet the stored entry wins over the preference, so the client gets 42 again.
	EXPECT_EQ(ask_for_id(client, uid, 50), 42);
	EXPECT_NE(slurp(card() + "/uavcan.db/trace.log").find(" AllocationKnown 42 " + uid_hex + "\n"), std::string::npos);
	uint8_t other[16];
	memcpy(other, uid, sizeof(other));
	// Only the last byte differs from uid, so the first two parts of both requests are the same
	// and the third alone tells the clients apart.
	other[15] = 0xff;
	// 42 is taken, so the search goes on upwards to 43. Asked again without a preference, the same
	// client keeps that id.
	EXPECT_EQ(ask_for_id(client, other, 42), 43);
	EXPECT_EQ(ask_for_id(client, other, 0), 43);
}

/* A node with the file clients and a BeginFirmwareUpdate server, reporting hardware 0.9. */
struct UpdatablePeer {
	// The callbacks keep this pointer, so the object must stay where it is while its peer's node
	// is spun.
	UpdatablePeer(Peer &p, uint64_t image_crc, bool reports_crc = true) :
		peer(p), info_srv(p.node), update_srv(p.node), get_info(p.node), read(p.node)
	{
		EXPECT_EQ(info_srv.start([this, image_crc, reports_crc](const uavcan::ReceivedDataStructure<uavcan::protocol::GetNodeInfo::Request> &,
		uavcan::protocol::GetNodeInfo::Response & r) {
			info_requests++;
			r.hardware_version.major = 0;
			r.hardware_version.minor = 9;
			r.software_version.image_crc = image_crc;
			// The CRC value is filled in even when the flag is clear, so a checker that ignored
			// the flag would take the node for an up-to-date one.
			r.software_version.optional_field_flags = reports_crc ? uavcan::protocol::SoftwareVersion::OPTIONAL_FIELD_FLAG_IMAGE_CRC : 0;
		}), 0);
		EXPECT_EQ(update_srv.start([this](const uavcan::ReceivedDataStructure<BeginFirmwareUpdate::Request> &req,
		BeginFirmwareUpdate::Response & r) {
			paths.push_back(std::string(req.image_file_remote_path.path.begin(), req.image_file_remote_path.path.end()));
			sources.push_back(req.source_node_id);
			r.error = BeginFirmwareUpdate::Response::ERROR_OK;
		}), 0);
		get_info.setCallback([this](const uavcan::ServiceCallResult<GetInfo> &r) {
			// A failed call adds an empty response, so a test that waits for the list to grow goes
			// on in either case.
			info_answers.push_back(r.isSuccessful() ? static_cast<const GetInfo::Response &>(r.response) : GetInfo::Response());
		});
		read.setCallback([this](const uavcan::ServiceCallResult<Read> &r) {
			read_answers.push_back(r.isSuccessful() ? static_cast<const Read::Response &>(r.response) : Read::Response());
		});
		// Comes last: once the status is heard the node may be asked for its info, and the servers
		// above must be there to answer.
		peer.start_status();
	}

	Peer &peer;
	uavcan::ServiceServer<uavcan::protocol::GetNodeInfo> info_srv;
	uavcan::ServiceServer<BeginFirmwareUpdate> update_srv;
	uavcan::ServiceClient<GetInfo> get_info;
	uavcan::ServiceClient<Read> read;
	unsigned info_requests{0};
	std::vector<std::string> paths;
	std::vector<uint8_t> sources;
	std::vector<GetInfo::Response> info_answers;
	std::vector<Read::Response> read_answers;
};

TEST_F(UavcanServersTest, TheFileServerAnswersFromBothFirmwareFolders)
{
	std::filesystem::create_directories(card() + "/ufw");
	std::filesystem::create_directories(root.path() + "/etc/uavcan/fw");
	// Both images are too short for a descriptor at 1024. The file server hands out any file in
	// its folders; only the update check needs a descriptor.
	const std::string nine = image(700, 9, 0xAB);
	put(card() + "/ufw/9.bin", nine);
	put(root.path() + "/etc/uavcan/fw/7.bin", image(300, 7, 0xCD));
	// Lies one level above "ufw", so "../secret.txt" names a file that does exist: the refusal
	// comes from the path and not from a missing file.
	put(card() + "/secret.txt", "not for the bus");
	Peer &p = add_peer(40);
	UpdatablePeer peer(p, 0xAB);
	start_node(5);

	struct InfoRow {
		const char *path;
		int16_t error;
		uint64_t size;
	};
	const InfoRow infos[] = {
		{"9.bin", Error::OK, 700},
		{"/9.bin", Error::OK, 700},
		{"7.bin", Error::OK, 300},
		{"8.bin", Error::NOT_FOUND, 0},
		{"../secret.txt", Error::ACCESS_DENIED, 0},
	};

	for (const InfoRow &row : infos) {
		SCOPED_TRACE(row.path);
		GetInfo::Request req;
		req.path.path.assign(row.path);
		const size_t before = peer.info_answers.size();
		ASSERT_EQ(peer.get_info.call(uavcan::NodeID(5), req), 0);
		ASSERT_TRUE(step_until([&] { return peer.info_answers.size() > before; }, 200000));
		EXPECT_EQ(peer.info_answers.back().error.value, row.error);
		EXPECT_EQ(peer.info_answers.back().size, row.size);
	}

	// Reads in order up to the end: 256, 256, 188, then nothing.
	std::string got;

	// The last offset, 768, is past the end of the 700 bytes and still has to be answered with OK
	// and no data.
	for (uint64_t offset = 0; offset <= 768; offset += 256) {
		SCOPED_TRACE(offset);
		Read::Request req;
		req.offset = offset;
		req.path.path.assign("9.bin");
		const size_t before = peer.read_answers.size();
		ASSERT_EQ(peer.read.call(uavcan::NodeID(5), req), 0);
		ASSERT_TRUE(step_until([&] { return peer.read_answers.size() > before; }, 200000));
		EXPECT_EQ(peer.read_answers.back().error.value, Error::OK);
		got.append(peer.read_answers.back().data.begin(), peer.read_answers.back().data.end());
	}

	ASSERT_EQ(peer.read_answers.size(), 4u);
	EXPECT_EQ(peer.read_answers[2].data.size(), 188u);
	EXPECT_TRUE(peer.read_answers[3].data.empty());
	EXPECT_EQ(got, nine);

	Read::Request req;
	req.path.path.assign("nothing.bin");
	ASSERT_EQ(peer.read.call(uavcan::NodeID(5), req), 0);
	ASSERT_TRUE(step_until([&] { return peer.read_answers.size() == 5; }, 200000));
	EXPECT_EQ(peer.read_answers.back().error.value, Error::NOT_FOUND);
	EXPECT_TRUE(peer.read_answers.back().data.empty());
}

TEST_F(UavcanServersTest, ANodeWithAnotherImageIsToldToUpdateAndReadsIt)
{
	std::filesystem::create_directories(card() + "/ufw");
	const std::string nine = image(900, 9, 0x5555, 64);
	put(card() + "/ufw/9.bin", nine);
	// Three nodes of board 9: one with another CRC, one with the image's own, and one with the
	// same value but without the flag that makes it valid. Only the second may be left alone.
	UpdatablePeer outdated(add_peer(30), 0x4444);
	UpdatablePeer current(add_peer(31), 0x5555);
	UpdatablePeer no_crc(add_peer(32), 0x5555, false);
	start_node(5);
	step(2000000);

	ASSERT_EQ(outdated.paths, std::vector<std::string>({"9.bin"}));
	EXPECT_EQ(outdated.sources, std::vector<uint8_t>({5}));
	EXPECT_TRUE(current.paths.empty());
	EXPECT_EQ(no_crc.paths, std::vector<std::string>({"9.bin"})) << "a node that reports no image CRC is updated";

	// The node reads the image it was given through the file server.
	std::string got;

	// A block shorter than 256 bytes marks the end: 900 bytes come as 256, 256, 256 and 132. An
	// image of an exact multiple of 256 would end with an empty block.
	for (uint64_t offset = 0;; offset += 256) {
		Read::Request req;
		req.offset = offset;
		req.path.path.assign(outdated.paths[0].c_str());
		const size_t before = outdated.read_answers.size();
		ASSERT_EQ(outdated.read.call(uavcan::NodeID(5), req), 0);
		ASSERT_TRUE(step_until([&] { return outdated.read_answers.size() > before; }, 200000));
		ASSERT_EQ(outdated.read_answers.back().error.value, Error::OK);
		got.append(outdated.read_answers.back().data.begin(), outdated.read_answers.back().data.end());

		if (outdated.read_answers.back().data.size() < 256) {
			break;
		}
	}

	EXPECT_EQ(got, nine);

	// Nothing more comes by itself; `update` has every node checked again.
	step(3000000);
	EXPECT_EQ(outdated.paths.size(), 1u);
	// The up-to-date node gets no path, so a growing number of info requests is the only sign that
	// it was checked again.
	const unsigned asked = current.info_requests;
	EXPECT_EQ(command("update").status, 0);
	EXPECT_TRUE(step_until([&] {
		return outdated.paths.size() == 2 && no_crc.paths.size() == 2 && current.info_requests > asked;
	}, 3000000));
	EXPECT_TRUE(current.paths.empty());

	// With the image gone, nobody is told anything.
	std::filesystem::remove(card() + "/ufw/9.bin");
	EXPECT_EQ(command("update").status, 0);
	// As nothing is expected, the wait has to be long enough for a full check; the counts then
	// stay at 2.
	step(3000000);
	EXPECT_EQ(outdated.paths.size(), 2u);
	EXPECT_EQ(no_crc.paths.size(), 2u);
}

} // namespace
