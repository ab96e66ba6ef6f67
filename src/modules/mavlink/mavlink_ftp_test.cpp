// The file transfer server on a test link: listings, sessions, reads and bursts, writes with the
// reply cache, the path rules, truncation, renames and directories, the CRC and the timeouts.
#include "mavlink_ftp.h"
#include "mavlink_service_test_link.h"

#include <support/stdout_capture.h>
#include <vyr/crc32.h>
#include <vyr/sdcard_model.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fstream>
#include <map>
#include <set>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using service_test::pattern;
using service_test::RootFolder;
using service_test::TestLink;
using Header = MavlinkFTP::PayloadHeader;

struct Reply {
	Header header;
	uint8_t target_system;
	uint8_t target_component;

	bool ack() const { return header.opcode == MavlinkFTP::kRspAck; }
	uint8_t error() const { return header.opcode == MavlinkFTP::kRspNak ? header.data[0] : 0; }
	uint32_t u32() const
	{
		uint32_t v;
		memcpy(&v, header.data, sizeof(v));
		return v;
	}
	std::string data() const { return std::string(reinterpret_cast<const char *>(header.data), header.size); }
};

Reply decode(const mavlink_message_t &m)
{
	mavlink_file_transfer_protocol_t ftp;
	mavlink_msg_file_transfer_protocol_decode(&m, &ftp);
	Reply r{};
	memcpy(&r.header, ftp.payload, sizeof(r.header));
	r.target_system = ftp.target_system;
	r.target_component = ftp.target_component;
	return r;
}

class FtpTest : public ::testing::Test
{
protected:
	/* Sends one request and returns the replies it brought. */
	std::vector<Reply> send(uint8_t opcode, const std::string &data = "", uint32_t offset = 0, int size = -1,
				int seq_number = -1, uint8_t target_system = 0)
	{
		mavlink_file_transfer_protocol_t m{};
		m.target_system = target_system;
		Header h{};
		h.seq_number = static_cast<uint16_t>(seq_number >= 0 ? seq_number : _seq);
		_seq = static_cast<uint16_t>(h.seq_number + 2);
		h.opcode = opcode;
		h.offset = offset;
		h.size = static_cast<uint8_t>(size >= 0 ? size : static_cast<int>(data.size()));
		memcpy(h.data, data.data(), data.size() < sizeof(h.data) ? data.size() : sizeof(h.data));
		memcpy(m.payload, &h, sizeof(h));
		mavlink_message_t msg;
		mavlink_msg_file_transfer_protocol_encode(255, 190, &msg, &m);
		ftp.handle_message(&msg, now);
		std::vector<Reply> replies;

		for (const mavlink_message_t &r : link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL)) {
			replies.push_back(decode(r));
		}

		return replies;
	}

	/* One request that must bring exactly one reply for it. */
	Reply request(uint8_t opcode, const std::string &data = "", uint32_t offset = 0, int size = -1)
	{
		const uint16_t seq = _seq;
		std::vector<Reply> replies = send(opcode, data, offset, size);
		EXPECT_EQ(replies.size(), 1u) << "opcode " << int(opcode);

		if (replies.empty()) {
			return Reply{};
		}

		EXPECT_EQ(replies[0].header.seq_number, static_cast<uint16_t>(seq + 1));
		EXPECT_EQ(replies[0].header.req_opcode, opcode);
		EXPECT_EQ(replies[0].target_system, 255);
		EXPECT_EQ(replies[0].target_component, 190);
		return replies[0];
	}

	/* The whole directory listing, page by page; the entries as the pages gave them. */
	std::vector<std::string> list_all(const std::string &dir, int *pages = nullptr)
	{
		std::vector<std::string> entries;

		for (int page = 0; page < 100; page++) {
			const Reply r = request(MavlinkFTP::kCmdListDirectory, dir, static_cast<uint32_t>(entries.size()));

			if (!r.ack()) {
				EXPECT_EQ(r.error(), MavlinkFTP::kErrEOF);
				break;
			}

			EXPECT_LE(r.header.size, MavlinkFTP::kMaxDataLength);
			const std::string data = r.data();
			size_t pos = 0;

			while (pos < data.size()) {
				const size_t end = data.find('\0', pos);
				EXPECT_NE(end, std::string::npos);
				entries.push_back(data.substr(pos, end - pos));
				pos = end + 1;
			}

			if (pages) {
				(*pages)++;
			}
		}

		return entries;
	}

	/* The first n bytes of a file (a grown file is large: read it in one piece). */
	std::string head(const std::string &board_path, size_t n)
	{
		std::string bytes(n, '\0');
		std::ifstream in(root.host(board_path), std::ios::binary);
		in.read(&bytes[0], static_cast<std::streamsize>(n));
		bytes.resize(static_cast<size_t>(in.gcount()));
		return bytes;
	}

	RootFolder root;
	TestLink link;
	MavlinkFTP ftp{link};
	hrt_abstime now{5000000};
	uint16_t _seq{100};
};

TEST_F(FtpTest, ListsFilesWithSizesAndFoldersPageByPage)
{
	std::map<std::string, size_t> files;

	for (int i = 0; i < 40; i++) {
		const std::string name = "flight_record_" + std::to_string(i) + ".vori";
		files[name] = static_cast<size_t>(i * 37);
		root.write("/fs/microsd/" + name, std::string(files[name], 'x'));
	}

	std::filesystem::create_directories(root.host("/fs/microsd/log"));
	int pages = 0;
	const std::vector<std::string> entries = list_all("/fs/microsd", &pages);

	EXPECT_GT(pages, 2); // 40 names do not fit one 239-byte reply
	std::map<std::string, size_t> listed;
	int folders = 0;
	int skipped = 0;

	for (const std::string &e : entries) {
		ASSERT_FALSE(e.empty());

		if (e[0] == 'F') {
			const size_t tab = e.find('\t');
			ASSERT_NE(tab, std::string::npos) << e;
			listed[e.substr(1, tab - 1)] = std::stoul(e.substr(tab + 1));

		} else if (e[0] == 'D') {
			EXPECT_EQ(e, "Dlog");
			folders++;

		} else {
			EXPECT_EQ(e, "S"); // "." and ".." carry no name
			skipped++;
		}
	}

	EXPECT_EQ(listed, files);
	EXPECT_EQ(folders, 1);
	EXPECT_EQ(skipped, 2);
}

TEST_F(FtpTest, ListingAMissingFolderIsFileNotFound)
{
	EXPECT_EQ(request(MavlinkFTP::kCmdListDirectory, "/fs/microsd/none").error(), MavlinkFTP::kErrFileNotFound);
}

TEST_F(FtpTest, OneReadSessionAtATime)
{
	const std::string bytes = pattern(1000);
	root.write("/fs/microsd/a.bin", bytes);
	root.write("/etc/b.txt", "b");

	Reply r = request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/a.bin");
	ASSERT_TRUE(r.ack());
	EXPECT_EQ(r.header.size, 4);
	EXPECT_EQ(r.u32(), 1000u);

	EXPECT_EQ(request(MavlinkFTP::kCmdOpenFileRO, "/etc/b.txt").error(), MavlinkFTP::kErrNoSessionsAvailable);

	r = request(MavlinkFTP::kCmdReadFile, "", 990, MavlinkFTP::kMaxDataLength);
	ASSERT_TRUE(r.ack());
	EXPECT_EQ(r.data(), bytes.substr(990));
	r = request(MavlinkFTP::kCmdReadFile, "", 100, 50);
	EXPECT_EQ(r.data(), bytes.substr(100, 50));

	EXPECT_EQ(request(MavlinkFTP::kCmdReadFile, "", 1000, 10).error(), MavlinkFTP::kErrEOF);

	EXPECT_TRUE(request(MavlinkFTP::kCmdTerminateSession).ack());
	EXPECT_FALSE(ftp.session_open());
	EXPECT_EQ(request(MavlinkFTP::kCmdReadFile, "", 0, 10).error(), MavlinkFTP::kErrInvalidSession);
	EXPECT_EQ(request(MavlinkFTP::kCmdTerminateSession).error(), MavlinkFTP::kErrInvalidSession);

	// Reading is allowed outside the SD card too.
	r = request(MavlinkFTP::kCmdOpenFileRO, "/etc/b.txt");
	EXPECT_TRUE(r.ack());
	EXPECT_TRUE(request(MavlinkFTP::kCmdResetSessions).ack());
	EXPECT_FALSE(ftp.session_open());
}

TEST_F(FtpTest, PathRules)
{
	root.write("/fs/microsd/x", "x");
	struct Case {
		const char *name;
		uint8_t opcode;
		const char *path;
		uint8_t error;           // 0: ACK
		const char *log;         // a line the refusal prints, or null
	};
	const Case cases[] = {
		{"create under /etc", MavlinkFTP::kCmdCreateFile, "/etc/new.txt", MavlinkFTP::kErrFailFileProtected, "Disallowing write to /etc/new.txt"},
		{"create the calibration file", MavlinkFTP::kCmdCreateFile, "/fs/mtd_caldata", MavlinkFTP::kErrFailFileProtected, "Disallowing write"},
		{"read climbing out", MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/../x", MavlinkFTP::kErrFailFileProtected, "FTP: rejecting path traversal in /fs/microsd/../x"},
		{"list climbing out", MavlinkFTP::kCmdListDirectory, "/fs/microsd/..", MavlinkFTP::kErrFailFileProtected, "rejecting path traversal"},
		{"remove from the top", MavlinkFTP::kCmdRemoveFile, "../fs/microsd/x", MavlinkFTP::kErrFailFileProtected, "rejecting path traversal"},
		{"mkdir outside the card", MavlinkFTP::kCmdCreateDirectory, "/fs/other", MavlinkFTP::kErrFailFileProtected, "Disallowing write"},
		{"two dots inside a name", MavlinkFTP::kCmdCreateFile, "/fs/microsd/a..b", 0, nullptr},
		{"a name beginning with two dots", MavlinkFTP::kCmdCreateDirectory, "/fs/microsd/..d", 0, nullptr},
		{"a path from the root without its '/'", MavlinkFTP::kCmdOpenFileRO, "fs/microsd/x", 0, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vyr_test::StdoutCapture capture;
		const Reply r = request(c.opcode, c.path);
		const std::string text = capture.text();

		if (c.error == 0) {
			EXPECT_TRUE(r.ack()) << int(r.error());
			EXPECT_TRUE(request(MavlinkFTP::kCmdResetSessions).ack());

		} else {
			EXPECT_EQ(r.error(), c.error);
			EXPECT_EQ(r.header.size, 1);
		}

		if (c.log != nullptr) {
			EXPECT_NE(text.find(c.log), std::string::npos) << text;
		}
	}

	EXPECT_TRUE(root.exists("/fs/microsd/a..b"));
	EXPECT_FALSE(root.exists("/etc/new.txt"));
	EXPECT_FALSE(root.exists("/fs/other"));
	EXPECT_TRUE(root.exists("/fs/microsd/x"));
}

TEST_F(FtpTest, WrittenFileHasTheCrcOfItsBytes)
{
	const std::string bytes = pattern(1000);
	Reply r = request(MavlinkFTP::kCmdCreateFile, "/fs/microsd/up.bin");
	ASSERT_TRUE(r.ack());
	EXPECT_EQ(r.u32(), 0u);

	for (size_t off = 0; off < bytes.size(); off += MavlinkFTP::kMaxDataLength) {
		const std::string chunk = bytes.substr(off, MavlinkFTP::kMaxDataLength);
		r = request(MavlinkFTP::kCmdWriteFile, chunk, static_cast<uint32_t>(off));
		ASSERT_TRUE(r.ack());
		EXPECT_EQ(r.u32(), chunk.size());
	}

	ASSERT_TRUE(request(MavlinkFTP::kCmdTerminateSession).ack());
	EXPECT_EQ(root.read("/fs/microsd/up.bin"), bytes);

	r = request(MavlinkFTP::kCmdCalcFileCRC32, "/fs/microsd/up.bin");
	ASSERT_TRUE(r.ack());
	EXPECT_EQ(r.u32(), crc32part(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0));

	// A known vector: not the usual CRC-32 (0xCBF43926), whose start and end are inverted.
	root.write("/fs/microsd/check.txt", "123456789");
	EXPECT_EQ(request(MavlinkFTP::kCmdCalcFileCRC32, "/fs/microsd/check.txt").u32(), 0x2DFD2D88u);
	EXPECT_EQ(request(MavlinkFTP::kCmdCalcFileCRC32, "/fs/microsd/none").error(), MavlinkFTP::kErrFileNotFound);

	// Opening for writing keeps the content and reports its size.
	r = request(MavlinkFTP::kCmdOpenFileWO, "/fs/microsd/check.txt");
	ASSERT_TRUE(r.ack());
	EXPECT_EQ(r.u32(), 9u);
	ASSERT_TRUE(request(MavlinkFTP::kCmdWriteFile, "AB", 9).ack());
	ASSERT_TRUE(request(MavlinkFTP::kCmdTerminateSession).ack());
	EXPECT_EQ(root.read("/fs/microsd/check.txt"), "123456789AB");

	// A read-only session writes nothing.
	ASSERT_TRUE(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/check.txt").ack());
	EXPECT_EQ(request(MavlinkFTP::kCmdWriteFile, "ZZ", 0).error(), MavlinkFTP::kErrFailFileProtected);
	EXPECT_EQ(root.read("/fs/microsd/check.txt"), "123456789AB");
}

TEST_F(FtpTest, RepeatedRequestIsAnsweredFromTheCacheAndNotCarriedOutTwice)
{
	ASSERT_TRUE(request(MavlinkFTP::kCmdCreateFile, "/fs/microsd/w.bin").ack());
	const std::vector<Reply> first = send(MavlinkFTP::kCmdWriteFile, "ABCD", 0, -1, 500);
	ASSERT_EQ(first.size(), 1u);
	ASSERT_TRUE(first[0].ack());

	// The station did not see the reply; meanwhile the file changed on the card.
	root.write("/fs/microsd/w.bin", "Z");
	const std::vector<Reply> again = send(MavlinkFTP::kCmdWriteFile, "ABCD", 0, -1, 500);
	ASSERT_EQ(again.size(), 1u);
	EXPECT_EQ(memcmp(&again[0].header, &first[0].header, sizeof(Header)), 0);
	EXPECT_EQ(root.read("/fs/microsd/w.bin"), "Z");

	// The next request is carried out.
	ASSERT_EQ(send(MavlinkFTP::kCmdWriteFile, "ABCD", 0, -1, 502).size(), 1u);
	EXPECT_EQ(root.read("/fs/microsd/w.bin"), "ABCD");
}

TEST_F(FtpTest, RefusedOpenIsNotReplayedOnceTheSessionIsFree)
{
	root.write("/fs/microsd/a", "a");
	ASSERT_TRUE(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/a").ack());
	std::vector<Reply> r = send(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/a", 0, -1, 700);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].error(), MavlinkFTP::kErrNoSessionsAvailable);
	ASSERT_TRUE(request(MavlinkFTP::kCmdResetSessions).ack());
	r = send(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/a", 0, -1, 700);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_TRUE(r[0].ack());
}

TEST_F(FtpTest, TruncateShortensExtendsAndEmpties)
{
	const std::string bytes = pattern(1000);
	root.write("/fs/microsd/t.bin", bytes);

	ASSERT_TRUE(request(MavlinkFTP::kCmdTruncateFile, "/fs/microsd/t.bin", 10).ack());
	EXPECT_EQ(root.read("/fs/microsd/t.bin"), bytes.substr(0, 10));
	EXPECT_FALSE(root.exists("/fs/microsd/.trunc.tmp"));

	ASSERT_TRUE(request(MavlinkFTP::kCmdTruncateFile, "/fs/microsd/t.bin", 20).ack());
	EXPECT_EQ(root.read("/fs/microsd/t.bin"), bytes.substr(0, 10) + std::string(10, '\0'));

	ASSERT_TRUE(request(MavlinkFTP::kCmdTruncateFile, "/fs/microsd/t.bin", 0).ack());
	EXPECT_EQ(root.read("/fs/microsd/t.bin"), "");

	std::filesystem::create_directories(root.host("/fs/microsd/dir"));
	const Reply r = request(MavlinkFTP::kCmdTruncateFile, "/fs/microsd/dir", 0);
	EXPECT_EQ(r.error(), MavlinkFTP::kErrFailErrno);
	EXPECT_EQ(r.header.size, 2);
	EXPECT_EQ(r.header.data[1], EISDIR);
	EXPECT_EQ(request(MavlinkFTP::kCmdTruncateFile, "/etc/x", 0).error(), MavlinkFTP::kErrFailFileProtected);
}

TEST_F(FtpTest, RenameRemoveAndDirectories)
{
	root.write("/fs/microsd/old.txt", "hello");
	EXPECT_TRUE(request(MavlinkFTP::kCmdRename, std::string("/fs/microsd/old.txt\0/fs/microsd/new.txt\0", 40)).ack());
	EXPECT_FALSE(root.exists("/fs/microsd/old.txt"));
	EXPECT_EQ(root.read("/fs/microsd/new.txt"), "hello");

	// Renaming onto the read-only part, or from it onto the card, is refused; a request without
	// a second name is invalid.
	EXPECT_EQ(request(MavlinkFTP::kCmdRename, std::string("/fs/microsd/new.txt\0/etc/new.txt\0", 34)).error(),
		  MavlinkFTP::kErrFailFileProtected);
	root.write("/etc/kept.txt", "kept");
	EXPECT_EQ(request(MavlinkFTP::kCmdRename, std::string("/etc/kept.txt\0/fs/microsd/taken.txt\0", 37)).error(),
		  MavlinkFTP::kErrFailFileProtected);
	EXPECT_EQ(root.read("/etc/kept.txt"), "kept");
	EXPECT_FALSE(root.exists("/fs/microsd/taken.txt"));
	Reply r = request(MavlinkFTP::kCmdRename, std::string("/fs/microsd/new.txt\0", 20));
	EXPECT_EQ(r.error(), MavlinkFTP::kErrFailErrno);
	EXPECT_EQ(r.header.data[1], EINVAL);

	EXPECT_TRUE(request(MavlinkFTP::kCmdCreateDirectory, "/fs/microsd/d").ack());
	EXPECT_TRUE(std::filesystem::is_directory(root.host("/fs/microsd/d")));
	EXPECT_EQ(request(MavlinkFTP::kCmdCreateDirectory, "/fs/microsd/d").error(), MavlinkFTP::kErrFailFileExists);
	root.write("/fs/microsd/d/f", "f");
	r = request(MavlinkFTP::kCmdRemoveDirectory, "/fs/microsd/d");
	EXPECT_EQ(r.error(), MavlinkFTP::kErrFailErrno);
	EXPECT_EQ(r.header.data[1], ENOTEMPTY);

	EXPECT_TRUE(request(MavlinkFTP::kCmdRemoveFile, "/fs/microsd/d/f").ack());
	EXPECT_TRUE(request(MavlinkFTP::kCmdRemoveDirectory, "/fs/microsd/d").ack());
	EXPECT_FALSE(root.exists("/fs/microsd/d"));
	EXPECT_EQ(request(MavlinkFTP::kCmdRemoveFile, "/fs/microsd/d/f").error(), MavlinkFTP::kErrFileNotFound);
	EXPECT_EQ(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/none").error(), MavlinkFTP::kErrFileNotFound);
}

TEST_F(FtpTest, NakDescribesTheFailedCallOfItsOwnRequest)
{
	// A failed mkdir leaves EEXIST behind; the next request's own failure is reported as it is.
	ASSERT_TRUE(request(MavlinkFTP::kCmdCreateDirectory, "/fs/microsd/d").ack());
	ASSERT_EQ(request(MavlinkFTP::kCmdCreateDirectory, "/fs/microsd/d").error(), MavlinkFTP::kErrFailFileExists);
	EXPECT_EQ(request(MavlinkFTP::kCmdReadFile, "", 0, 10).error(), MavlinkFTP::kErrInvalidSession);
	EXPECT_EQ(request(MavlinkFTP::kCmdListDirectory, "/fs/microsd/none").error(), MavlinkFTP::kErrFileNotFound);
	root.write("/fs/microsd/f", "f");
	const Reply r = request(MavlinkFTP::kCmdRemoveDirectory, "/fs/microsd/f");
	EXPECT_EQ(r.error(), MavlinkFTP::kErrFailErrno);
	EXPECT_EQ(r.header.data[1], ENOTDIR);
}

TEST_F(FtpTest, MalformedRequests)
{
	EXPECT_EQ(request(MavlinkFTP::kCmdListDirectory, "/fs/microsd", 0, 240).error(), MavlinkFTP::kErrInvalidDataSize);
	EXPECT_EQ(request(200).error(), MavlinkFTP::kErrUnknownCommand);
	EXPECT_TRUE(request(MavlinkFTP::kCmdNone).ack());
	// Another system's request is not answered.
	EXPECT_TRUE(send(MavlinkFTP::kCmdNone, "", 0, -1, -1, 42).empty());
}

TEST_F(FtpTest, BurstReadReturnsTheFileInBurstsOfAboutThirtyFiveKilobytes)
{
	const std::string bytes = pattern(100000);
	root.write("/fs/microsd/big.bin", bytes);
	ASSERT_TRUE(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/big.bin").ack());
	link.free_room = 4095; // the host port's queue, emptied between two calls

	std::string received;
	std::vector<uint32_t> burst_ends;
	bool eof = false;

	for (int burst = 0; burst < 10 && !eof; burst++) {
		const uint16_t seq = _seq;
		ASSERT_TRUE(send(MavlinkFTP::kCmdBurstReadFile, "", static_cast<uint32_t>(received.size()), 0).empty());
		uint16_t expected_seq = static_cast<uint16_t>(seq + 1);
		uint32_t in_burst = 0;
		bool complete = false;

		for (int call = 0; call < 1000 && !complete && !eof; call++) {
			now += 10000;
			link.refill();
			ftp.send(now);

			for (const mavlink_message_t &m : link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL)) {
				const Reply r = decode(m);
				ASSERT_EQ(r.header.seq_number, expected_seq++);
				ASSERT_EQ(r.header.req_opcode, MavlinkFTP::kCmdBurstReadFile);
				ASSERT_FALSE(complete);

				if (!r.ack()) {
					EXPECT_EQ(r.error(), MavlinkFTP::kErrEOF);
					eof = true;
					break;
				}

				ASSERT_EQ(r.header.offset, received.size());
				received += r.data();
				in_burst += r.header.size;

				if (r.header.burst_complete) {
					complete = true;
					burst_ends.push_back(in_burst);
				}
			}
		}

		ASSERT_TRUE(complete || eof);
	}

	EXPECT_TRUE(eof);
	EXPECT_TRUE(received == bytes);
	ASSERT_EQ(burst_ends.size(), 2u);

	// A burst ends once it is past 35000 bytes, at the end of a call (the port's queue takes at
	// most 15 frames a call).
	for (uint32_t n : burst_ends) {
		EXPECT_GT(n, 35000u);
		EXPECT_LE(n, 35000u + 15u * MavlinkFTP::kMaxDataLength);
	}
}

TEST_F(FtpTest, BurstWaitsForTransmitRoom)
{
	root.write("/fs/microsd/big.bin", pattern(5000));
	ASSERT_TRUE(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/big.bin").ack());
	ASSERT_TRUE(send(MavlinkFTP::kCmdBurstReadFile, "", 0, 0).empty());
	// Room for no frame, for two (the second leaves too little for a third), for one.
	const struct {
		unsigned room;
		size_t frames;
	} calls[] = {{265, 0}, {600, 2}, {300, 1}, {531, 1}, {532, 2}};

	for (const auto &c : calls) {
		SCOPED_TRACE(c.room);
		link.free_room = c.room;
		link.refill();
		ftp.send(now += 10000);
		EXPECT_EQ(link.take().size(), c.frames);
	}
}

// The link's streams share the port from another thread and may take its room between the
// server's check and its send: the link then drops the message whole and the server must keep it.
TEST_F(FtpTest, AReplyTheLinkDroppedGoesOutLaterUntilTheNextRequest)
{
	root.write("/fs/microsd/a.txt", "hello");
	const auto replies = [&] {
		std::vector<Reply> out;

		for (const mavlink_message_t &m : link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL)) {
			out.push_back(decode(m));
		}

		return out;
	};

	// Dropped: nothing now, the reply with the next periodic call, and only once.
	uint16_t seq = _seq;
	link.drop_frames = 1;
	EXPECT_TRUE(send(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/a.txt").empty());
	EXPECT_EQ(mavlink_test_link::dropped(MAVLINK_COMM_0), 1u);
	ftp.send(now += 10000);
	std::vector<Reply> r = replies();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_TRUE(r[0].ack());
	EXPECT_EQ(r[0].header.seq_number, static_cast<uint16_t>(seq + 1));
	EXPECT_EQ(r[0].header.req_opcode, MavlinkFTP::kCmdOpenFileRO);
	EXPECT_EQ(r[0].u32(), 5u);
	ftp.send(now += 10000);
	EXPECT_TRUE(replies().empty());

	// A data reply waits as long as the port stays full.
	seq = _seq;
	link.free_room = 0;
	link.refill();
	EXPECT_TRUE(send(MavlinkFTP::kCmdReadFile, "", 0, MavlinkFTP::kMaxDataLength).empty());

	for (int call = 0; call < 3; call++) {
		ftp.send(now += 10000);
	}

	EXPECT_TRUE(replies().empty());
	link.free_room = 4095;
	link.refill();
	ftp.send(now += 10000);
	r = replies();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].header.seq_number, static_cast<uint16_t>(seq + 1));
	EXPECT_EQ(r[0].data(), "hello");

	// A repeated request answered from the cache is kept the same way.
	ASSERT_TRUE(request(MavlinkFTP::kCmdTerminateSession).ack());
	ASSERT_TRUE(request(MavlinkFTP::kCmdCreateFile, "/fs/microsd/b.txt").ack());
	ASSERT_EQ(send(MavlinkFTP::kCmdWriteFile, "AB", 0, -1, 900).size(), 1u);
	link.drop_frames = 1;
	EXPECT_TRUE(send(MavlinkFTP::kCmdWriteFile, "AB", 0, -1, 900).empty());
	ftp.send(now += 10000);
	r = replies();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].header.seq_number, 901);
	EXPECT_TRUE(r[0].ack());

	// A reply still waiting when the station sends its next request is stale: only the new
	// request is answered.
	link.drop_frames = 1;
	EXPECT_TRUE(send(MavlinkFTP::kCmdCalcFileCRC32, "/fs/microsd/a.txt").empty());
	EXPECT_TRUE(request(MavlinkFTP::kCmdTerminateSession).ack());
	ftp.send(now += 10000);
	EXPECT_TRUE(replies().empty());
}

// A burst whose messages the link drops now and then resumes at the dropped message: the station
// gets the file whole, in order, with no gap in the sequence numbers, and the end of file too.
TEST_F(FtpTest, ABurstResumesAtTheMessageTheLinkDropped)
{
	const std::string bytes = pattern(3000);
	root.write("/fs/microsd/big.bin", bytes);
	ASSERT_TRUE(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/big.bin").ack());
	uint16_t expected_seq = static_cast<uint16_t>(_seq + 1);
	ASSERT_TRUE(send(MavlinkFTP::kCmdBurstReadFile, "", 0, 0).empty());
	link.free_room = 4 * 265; // a few messages per call
	std::string received;
	bool eof = false;

	for (int call = 0; call < 200 && !eof; call++) {
		link.refill();
		// Every other call the first message finds its room taken.
		link.drop_frames = call % 2;
		ftp.send(now += 10000);

		for (const mavlink_message_t &m : link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL)) {
			const Reply r = decode(m);
			ASSERT_EQ(r.header.seq_number, expected_seq++);
			ASSERT_FALSE(eof);

			if (!r.ack()) {
				EXPECT_EQ(r.error(), MavlinkFTP::kErrEOF);
				eof = true;
				continue;
			}

			ASSERT_EQ(r.header.offset, received.size());
			received += r.data();
		}
	}

	EXPECT_TRUE(eof);
	EXPECT_TRUE(received == bytes);
	EXPECT_GT(mavlink_test_link::dropped(MAVLINK_COMM_0), 3u);
}

TEST_F(FtpTest, IdleBuffersAndSessionsAreReleased)
{
	root.write("/fs/microsd/a", "a");
	ASSERT_TRUE(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/a").ack());
	EXPECT_TRUE(ftp.buffers_allocated());

	ftp.send(now + 2000000);
	EXPECT_TRUE(ftp.buffers_allocated());
	ftp.send(now + 2000001);
	EXPECT_FALSE(ftp.buffers_allocated());
	EXPECT_TRUE(ftp.session_open());

	vyr_test::StdoutCapture capture;
	ftp.send(now + 10000000);
	EXPECT_TRUE(ftp.session_open());
	ftp.send(now + 10000001);
	EXPECT_FALSE(ftp.session_open());
	EXPECT_NE(capture.text().find("Session was closed without activity"), std::string::npos);

	// A new request brings the buffers back.
	now += 20000000;
	EXPECT_TRUE(request(MavlinkFTP::kCmdNone).ack());
	EXPECT_TRUE(ftp.buffers_allocated());
}

// A serial port as the board has them: its reads never end (they wait for the next byte, or
// as here always bring some), so reading it "to the end" would hold the link for good.
ssize_t endless_read(file *, char *buffer, size_t buflen)
{
	memset(buffer, 'x', buflen);
	return static_cast<ssize_t>(buflen);
}

const file_operations kEndlessOps{nullptr, nullptr, endless_read, nullptr, nullptr, nullptr, nullptr};

TEST_F(FtpTest, ADevicePathIsRefusedAtOnce)
{
	ASSERT_EQ(register_driver("/dev/ttyFTP", &kEndlessOps, 0666, nullptr), 0);
	const struct {
		uint8_t opcode;
		uint8_t error;
	} cases[] = {
		{MavlinkFTP::kCmdCalcFileCRC32, MavlinkFTP::kErrFailFileProtected},
		{MavlinkFTP::kCmdOpenFileRO, MavlinkFTP::kErrFailFileProtected},
		{MavlinkFTP::kCmdListDirectory, MavlinkFTP::kErrFileNotFound},
		{MavlinkFTP::kCmdCreateFile, MavlinkFTP::kErrFailFileProtected},  // not below /fs/microsd/
		{MavlinkFTP::kCmdTruncateFile, MavlinkFTP::kErrFailFileProtected},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.opcode));
		EXPECT_EQ(request(c.opcode, "/dev/ttyFTP").error(), c.error);
		EXPECT_FALSE(ftp.work_in_steps());
		EXPECT_FALSE(ftp.session_open());
	}

	// Without a session nothing reads it either.
	EXPECT_EQ(request(MavlinkFTP::kCmdReadFile, "", 0, 100).error(), MavlinkFTP::kErrInvalidSession);
	EXPECT_EQ(request(MavlinkFTP::kCmdBurstReadFile, "", 0, 100).error(), MavlinkFTP::kErrInvalidSession);
	EXPECT_EQ(request(MavlinkFTP::kCmdWriteFile, "x", 0).error(), MavlinkFTP::kErrInvalidSession);
	EXPECT_EQ(unregister_driver("/dev/ttyFTP"), 0);

	// A folder is no file either.
	EXPECT_EQ(request(MavlinkFTP::kCmdCalcFileCRC32, "/fs/microsd").error(), MavlinkFTP::kErrFailFileProtected);
	EXPECT_EQ(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd").error(), MavlinkFTP::kErrFailFileProtected);
}

TEST_F(FtpTest, ALargeCrcGoesOnInStepsAndOtherRequestsWait)
{
	const size_t size = 10 * MavlinkFTP::kStepBytes + 7;
	const std::string bytes = pattern(size);
	root.write("/fs/microsd/big.bin", bytes);
	root.write("/fs/microsd/small.bin", "abc");

	const uint16_t seq = _seq;
	EXPECT_TRUE(send(MavlinkFTP::kCmdCalcFileCRC32, "/fs/microsd/big.bin").empty()) << "answered when done";
	EXPECT_TRUE(ftp.work_in_steps());

	// The same request again waits for that answer; another is refused meanwhile, uncached.
	EXPECT_TRUE(send(MavlinkFTP::kCmdCalcFileCRC32, "/fs/microsd/big.bin", 0, -1, seq).empty());
	Reply r = request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/small.bin");
	EXPECT_EQ(r.error(), MavlinkFTP::kErrFailErrno);
	EXPECT_EQ(r.header.data[1], EBUSY);
	EXPECT_FALSE(ftp.session_open());

	// One bounded step per service call.
	std::vector<Reply> replies;
	int calls = 0;

	while (replies.empty() && calls < 100) {
		now += 10000;
		ftp.send(now);
		calls++;

		for (const mavlink_message_t &m : link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL)) {
			replies.push_back(decode(m));
		}
	}

	EXPECT_EQ(calls, 10);
	ASSERT_EQ(replies.size(), 1u);
	EXPECT_TRUE(replies[0].ack());
	EXPECT_EQ(replies[0].header.seq_number, static_cast<uint16_t>(seq + 1));
	EXPECT_EQ(replies[0].header.req_opcode, MavlinkFTP::kCmdCalcFileCRC32);
	EXPECT_EQ(replies[0].u32(), crc32part(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), 0));
	EXPECT_FALSE(ftp.work_in_steps());

	// Once done, the refused open goes through, and a repeat of the checksum gets its answer again.
	EXPECT_TRUE(request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/small.bin").ack());
	ASSERT_TRUE(request(MavlinkFTP::kCmdResetSessions).ack());

	// A reset ends a checksum nobody waits for any more.
	EXPECT_TRUE(send(MavlinkFTP::kCmdCalcFileCRC32, "/fs/microsd/big.bin").empty());
	EXPECT_TRUE(request(MavlinkFTP::kCmdResetSessions).ack());
	EXPECT_FALSE(ftp.work_in_steps());
	now += 10000;
	ftp.send(now);
	EXPECT_TRUE(link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL).empty());
}

TEST_F(FtpTest, AFileGrowsWithinTheCardInSteps)
{
	// Beyond the card's largest file (FAT: 4 GiB - 1) or its free room: refused, nothing grown.
	root.write("/fs/microsd/g.bin", "0123456789");
	ASSERT_TRUE(request(MavlinkFTP::kCmdOpenFileWO, "/fs/microsd/g.bin").ack());
	Reply r = request(MavlinkFTP::kCmdWriteFile, std::string(239, 'w'), 0xFFFFFFF0u);
	EXPECT_EQ(r.error(), MavlinkFTP::kErrFailErrno);
	EXPECT_EQ(r.header.data[1], EFBIG);
	vyr_sdcard_set_size(1000, 1);
	r = request(MavlinkFTP::kCmdWriteFile, "w", 2 * 1024 * 1024);
	EXPECT_EQ(r.header.data[1], ENOSPC);
	r = request(MavlinkFTP::kCmdWriteFile, "w", 0xFFFFFF00u);
	EXPECT_EQ(r.header.data[1], ENOSPC);
	ASSERT_TRUE(request(MavlinkFTP::kCmdTerminateSession).ack());
	r = request(MavlinkFTP::kCmdTruncateFile, "/fs/microsd/g.bin", 0xFFFFFFFFu);
	EXPECT_EQ(r.error(), MavlinkFTP::kErrFailErrno);
	EXPECT_EQ(r.header.data[1], ENOSPC);
	EXPECT_EQ(std::filesystem::file_size(root.host("/fs/microsd/g.bin")), 10u);
	vyr_sdcard_reset();

	// With room: grown in steps of a bounded size, then answered.
	const uint32_t length = 2 * MavlinkFTP::kGrowStepBytes + 5;
	EXPECT_TRUE(send(MavlinkFTP::kCmdTruncateFile, "/fs/microsd/g.bin", length).empty());
	EXPECT_EQ(std::filesystem::file_size(root.host("/fs/microsd/g.bin")), MavlinkFTP::kGrowStepBytes + 10u);
	std::vector<mavlink_message_t> replies;

	for (int i = 0; i < 5 && replies.empty(); i++) {
		now += 10000;
		ftp.send(now);
		replies = link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL);
	}

	ASSERT_EQ(replies.size(), 1u);
	EXPECT_TRUE(decode(replies[0]).ack());
	EXPECT_EQ(std::filesystem::file_size(root.host("/fs/microsd/g.bin")), length);
	EXPECT_EQ(head("/fs/microsd/g.bin", 12), std::string("0123456789") + std::string(2, '\0'));

	// A write past the end: the gap first, then the bytes, in one answer.
	ASSERT_TRUE(request(MavlinkFTP::kCmdCreateFile, "/fs/microsd/w.bin").ack());
	EXPECT_TRUE(send(MavlinkFTP::kCmdWriteFile, "tail", MavlinkFTP::kGrowStepBytes + 100).empty());
	now += 10000;
	ftp.send(now);
	replies = link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL);
	ASSERT_EQ(replies.size(), 1u);
	EXPECT_EQ(decode(replies[0]).u32(), 4u);
	ASSERT_TRUE(request(MavlinkFTP::kCmdTerminateSession).ack());
	EXPECT_EQ(std::filesystem::file_size(root.host("/fs/microsd/w.bin")), MavlinkFTP::kGrowStepBytes + 104u);
	EXPECT_EQ(head("/fs/microsd/w.bin", MavlinkFTP::kGrowStepBytes + 104).substr(MavlinkFTP::kGrowStepBytes + 100), "tail");
}

TEST_F(FtpTest, ALargeFileIsShortenedInSteps)
{
	const std::string bytes = pattern(3 * MavlinkFTP::kStepBytes);
	root.write("/fs/microsd/t.bin", bytes);
	const uint32_t length = 2 * MavlinkFTP::kStepBytes + 100;
	EXPECT_TRUE(send(MavlinkFTP::kCmdTruncateFile, "/fs/microsd/t.bin", length).empty());
	std::vector<mavlink_message_t> replies;

	for (int i = 0; i < 10 && replies.empty(); i++) {
		now += 10000;
		ftp.send(now);
		replies = link.take(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL);

		// Out to the copy may end early; once written back it goes to its end.
		if (i == 0) {
			EXPECT_EQ(request(MavlinkFTP::kCmdResetSessions).error(), 0) << "reset while copying out";
			EXPECT_EQ(root.read("/fs/microsd/t.bin"), bytes) << "the file as it was";
			EXPECT_FALSE(root.exists("/fs/microsd/.trunc.tmp"));
			EXPECT_TRUE(send(MavlinkFTP::kCmdTruncateFile, "/fs/microsd/t.bin", length).empty());
		}
	}

	ASSERT_EQ(replies.size(), 1u);
	EXPECT_TRUE(decode(replies[0]).ack());
	EXPECT_EQ(root.read("/fs/microsd/t.bin"), bytes.substr(0, length));
	EXPECT_FALSE(root.exists("/fs/microsd/.trunc.tmp"));
}

TEST_F(FtpTest, ASizeBeyondThirtyTwoBitsIsTheLargestNeverWrapped)
{
	root.write("/fs/microsd/huge.bin", "");
	std::filesystem::resize_file(root.host("/fs/microsd/huge.bin"), 5ull << 30); // sparse, 5 GiB
	const Reply r = request(MavlinkFTP::kCmdOpenFileRO, "/fs/microsd/huge.bin");
	ASSERT_TRUE(r.ack());
	EXPECT_EQ(r.u32(), 0xFFFFFFFFu);
}

} // namespace
