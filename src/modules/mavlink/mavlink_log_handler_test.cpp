// Log download on a test link: the list built from the date folders, the data of one log in
// 90-byte pieces, the pacing by the link's free room, and erasing.
#include "mavlink_log_handler.h"
#include "mavlink_service_test_link.h"

#include <drivers/drv_hrt.h>
#include <vEDO/Publication.hpp>
#include <vEDO/topics/logger_status.h>

#include <gtest/gtest.h>

#include <filesystem>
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
using State = MavlinkLogHandler::LogHandlerState;

// Drives the handler as the link would: requests are encoded into real messages and passed to
// handle_message(), send() is called by hand, and the replies are taken from the test link and
// decoded.
class LogHandlerTest : public ::testing::Test
{
protected:
	// The three logs differ in size (1000, 300 and 5000 bytes), so a test can tell by the size
	// which log an id stands for.
	void SetUp() override
	{
		// Two date folders, and a mission log beside them that is not listed.
		root.write("/fs/microsd/log/2026-12-14/10_00_00.vori", pattern(1000));
		root.write("/fs/microsd/log/2026-12-14/11_30_00.vori", pattern(300));
		root.write("/fs/microsd/log/2026-12-15/08_15_00.vori", pattern(5000));
		root.write("/fs/microsd/mission_log/2026-12-15/08_15_00.vori", pattern(10));
	}

	// The defaults ask for the whole list, as 0xffff is replaced by the number of logs.
	void request_list(uint16_t start = 0, uint16_t end = 0xffff)
	{
		mavlink_log_request_list_t r{};
		r.start = start;
		r.end = end;
		mavlink_message_t msg;
		mavlink_msg_log_request_list_encode(255, 190, &msg, &r);
		handler.handle_message(&msg);
	}

	void request_data(uint16_t id, uint32_t ofs, uint32_t count)
	{
		mavlink_log_request_data_t r{};
		r.id = id;
		r.ofs = ofs;
		r.count = count;
		mavlink_message_t msg;
		mavlink_msg_log_request_data_encode(255, 190, &msg, &r);
		handler.handle_message(&msg);
	}

	// Sends a message whose fields do not matter to the handler: LOG_ERASE for that id,
	// LOG_REQUEST_END for any other.
	void simple(uint32_t msgid)
	{
		mavlink_message_t msg;

		if (msgid == MAVLINK_MSG_ID_LOG_ERASE) {
			mavlink_log_erase_t r{};
			mavlink_msg_log_erase_encode(255, 190, &msg, &r);

		} else {
			mavlink_log_request_end_t r{};
			mavlink_msg_log_request_end_encode(255, 190, &msg, &r);
		}

		handler.handle_message(&msg);
	}

	// Takes the entries out of the link, so a second call returns only what was sent in between.
	// data() works the same way.
	std::vector<mavlink_log_entry_t> entries()
	{
		std::vector<mavlink_log_entry_t> out;

		for (const mavlink_message_t &m : link.take(MAVLINK_MSG_ID_LOG_ENTRY)) {
			mavlink_log_entry_t e;
			mavlink_msg_log_entry_decode(&m, &e);
			out.push_back(e);
		}

		return out;
	}

	std::vector<mavlink_log_data_t> data()
	{
		std::vector<mavlink_log_data_t> out;

		for (const mavlink_message_t &m : link.take(MAVLINK_MSG_ID_LOG_DATA)) {
			mavlink_log_data_t d;
			mavlink_msg_log_data_decode(&m, &d);
			out.push_back(d);
		}

		return out;
	}

	/* Lists every log and returns the sizes by id. */
	std::map<uint16_t, uint32_t> list()
	{
		// One send() is enough here as long as the link has room for all entries at once. Tests
		// that download call this first, because the handler refuses data requests before a list.
		request_list();
		handler.send();
		std::map<uint16_t, uint32_t> sizes;

		for (const mavlink_log_entry_t &e : entries()) {
			sizes[e.id] = e.size;
		}

		return sizes;
	}

	// The order matters: members are destroyed in reverse, so the handler goes first, and its
	// destructor can still delete the list files below root while the link it refers to exists.
	RootFolder root;
	TestLink link;
	MavlinkLogHandler handler{link};
};

TEST_F(LogHandlerTest, ListsEveryLogOfTheDateFolders)
{
	request_list();
	EXPECT_EQ(handler.state(), State::Listing);
	// The list file is complete before the first entry goes out, and the temporary name is gone
	// after the rename.
	EXPECT_TRUE(root.exists(MavlinkLogHandler::kLogData));
	EXPECT_FALSE(root.exists(MavlinkLogHandler::kTmpData));
	handler.send();
	EXPECT_EQ(handler.state(), State::Idle);

	const std::vector<mavlink_log_entry_t> listed = entries();
	ASSERT_EQ(listed.size(), 3u);
	// Sizes are compared without their order, since the ids follow the order in which the file
	// system gives the names.
	std::multiset<uint32_t> sizes;

	for (size_t i = 0; i < listed.size(); i++) {
		EXPECT_EQ(listed[i].id, i);
		EXPECT_EQ(listed[i].num_logs, 3);
		// The request ended at 0xffff, so this is the number of logs and not the highest id, which
		// is 2.
		EXPECT_EQ(listed[i].last_log_num, 3);
		EXPECT_GT(listed[i].time_utc, 0u);
		sizes.insert(listed[i].size);
	}

	EXPECT_EQ(sizes, (std::multiset<uint32_t> {300, 1000, 5000}));

	// One line per log, naming its whole path; the mission logs are not there.
	const std::string text = root.read(MavlinkLogHandler::kLogData);
	EXPECT_NE(text.find(" 1000 /fs/microsd/log/2026-12-14/10_00_00.vori\n"), std::string::npos) << text;
	EXPECT_EQ(text.find("mission_log"), std::string::npos);
}

TEST_F(LogHandlerTest, ListingGoesOnAsTheLinkHasRoom)
{
	request_list();
	link.free_room = 26; // less than one entry's frame and a byte
	link.refill();
	handler.send();
	EXPECT_TRUE(entries().empty());
	EXPECT_EQ(handler.state(), State::Listing);

	// Two entries of 27 bytes of room need 54 of the 60; a third does not fit in the same call.
	link.free_room = 60; // two entries' frames
	std::vector<mavlink_log_entry_t> listed;

	// The first call sends two entries. The second sends the last one, still has room to look for
	// a further line, finds the end and goes Idle. The third has nothing to do.
	for (int call = 0; call < 3; call++) {
		link.refill();
		handler.send();
		const std::vector<mavlink_log_entry_t> got = entries();
		EXPECT_EQ(got.size(), call < 1 ? 2u : (call == 1 ? 1u : 0u)) << "call " << call;
		listed.insert(listed.end(), got.begin(), got.end());
	}

	EXPECT_EQ(handler.state(), State::Idle);
	ASSERT_EQ(listed.size(), 3u);

	for (size_t i = 0; i < listed.size(); i++) {
		// Ids without a gap or a repeat show that each call went on exactly where the one before
		// had stopped.
		EXPECT_EQ(listed[i].id, i);
	}

	// A list from id 1 skips the first line.
	link.free_room = 100000;
	request_list(1);
	handler.send();
	listed = entries();
	// The two remaining logs keep the ids they have in the full list, 1 and 2.
	ASSERT_EQ(listed.size(), 2u);
	EXPECT_EQ(listed[0].id, 1);
	EXPECT_EQ(listed[0].last_log_num, 3);
}

TEST_F(LogHandlerTest, SendsTheRequestedRangeInNinetyBytePieces)
{
	const std::map<uint16_t, uint32_t> sizes = list();
	uint16_t id = 0;

	for (const auto &s : sizes) {
		// The id of the log with 1000 bytes is not fixed, so it is looked up by size.
		if (s.second == 1000) {
			id = s.first;
		}
	}

	const std::string bytes = pattern(1000);
	request_data(id, 0, 200);
	EXPECT_EQ(handler.state(), State::SendingData);
	handler.send();
	EXPECT_EQ(handler.state(), State::Idle);

	const std::vector<mavlink_log_data_t> pieces = data();
	// Pieces start at 0, 90 and 180. After the second, offset 180 is still below 200; after the
	// third it is 270, and the transfer ends.
	ASSERT_EQ(pieces.size(), 3u); // the last piece is not cut to the count

	for (size_t i = 0; i < pieces.size(); i++) {
		EXPECT_EQ(pieces[i].id, id);
		EXPECT_EQ(pieces[i].ofs, i * 90);
		EXPECT_EQ(pieces[i].count, 90);
		EXPECT_EQ(std::string(reinterpret_cast<const char *>(pieces[i].data), 90), bytes.substr(i * 90, 90));
	}

	// The end of the file is reached before the count.
	request_data(id, 950, 1000);
	handler.send();
	const std::vector<mavlink_log_data_t> tail = data();
	ASSERT_EQ(tail.size(), 1u);
	EXPECT_EQ(tail[0].ofs, 950u);
	// Only 50 bytes lie between offset 950 and the size of 1000, so the read comes back short.
	EXPECT_EQ(tail[0].count, 50);

	// At the size: nothing.
	request_data(id, 1000, 90);
	EXPECT_EQ(handler.state(), State::Idle);
	// The state is Idle, so this call only closes the log whose end the request before had
	// reached.
	handler.send();
	EXPECT_TRUE(data().empty());

	// An id beyond the list: nothing.
	request_data(7, 0, 90);
	// Id 7 is not below the 3 logs listed, so the request is refused before the list file is read.
	handler.send();
	EXPECT_TRUE(data().empty());
}

TEST_F(LogHandlerTest, WholeLogArrivesIntactWhileRoomComesAndGoes)
{
	const std::map<uint16_t, uint32_t> sizes = list();
	uint16_t id = 0;

	for (const auto &s : sizes) {
		if (s.second == 5000) {
			id = s.first;
		}
	}

	// The largest count asks for everything from the offset on; the transfer then ends at the size
	// of the log.
	request_data(id, 0, 0xffffffff);
	std::string received;

	// 5000 bytes make 56 pieces. At two pieces in two of three calls that takes about 42 calls, so
	// the limit of 200 only keeps a stuck transfer from looping for ever.
	for (int call = 0; call < 200 && handler.state() == State::SendingData; call++) {
		link.free_room = (call % 3 == 0) ? 109 : 300; // none, or two pieces' room
		link.refill();
		handler.send();

		for (const mavlink_log_data_t &d : data()) {
			// Each piece must start where the bytes received so far end, which shows up a lost,
			// repeated or swapped piece at once.
			ASSERT_EQ(d.ofs, received.size());
			received.append(reinterpret_cast<const char *>(d.data), d.count);
		}
	}

	EXPECT_TRUE(received == pattern(5000));
}

TEST_F(LogHandlerTest, DataBeforeAListIsNotSent)
{
	// Id 0 would be a valid one after a list. Without a list the handler does not know any id.
	request_data(0, 0, 100);
	EXPECT_EQ(handler.state(), State::Idle);
	handler.send();
	EXPECT_TRUE(data().empty());
}

TEST_F(LogHandlerTest, RequestEndStopsASend)
{
	list();
	request_data(0, 0, 0xffffffff);
	// Comes before the first send(), so not a single piece may go out although the log was opened.
	simple(MAVLINK_MSG_ID_LOG_REQUEST_END);
	EXPECT_EQ(handler.state(), State::Idle);
	handler.send();
	EXPECT_TRUE(data().empty());
}

TEST_F(LogHandlerTest, EraseEmptiesTheLogFolder)
{
	// Makes the list file exist, so that its removal by the erase can be checked below.
	list();
	root.write("/fs/microsd/log/.keep", "");
	simple(MAVLINK_MSG_ID_LOG_ERASE);

	// Only what lies below the log root is deleted, not the root itself.
	EXPECT_TRUE(std::filesystem::is_directory(root.host("/fs/microsd/log")));
	std::vector<std::string> left;

	for (const auto &e : std::filesystem::directory_iterator(root.host("/fs/microsd/log"))) {
		left.push_back(e.path().filename().string());
	}

	// The name begins with a dot, so the erase leaves it. The date folders were emptied and then
	// removed.
	EXPECT_EQ(left, (std::vector<std::string> {".keep"}));
	EXPECT_FALSE(root.exists(MavlinkLogHandler::kLogData));
	EXPECT_TRUE(root.exists("/fs/microsd/mission_log/2026-12-15/08_15_00.vori"));

	// The next list is empty, and no log can be asked for.
	EXPECT_TRUE(list().empty());
	// The new list has no logs, so even id 0 is out of range.
	request_data(0, 0, 100);
	EXPECT_EQ(handler.state(), State::Idle);
}

TEST_F(LogHandlerTest, WithoutALogFolderNothingIsAnswered)
{
	std::filesystem::remove_all(root.host("/fs/microsd/log"));
	request_list();
	// The list file cannot be built without the log root, so the request never reaches the Listing
	// state.
	EXPECT_EQ(handler.state(), State::Idle);
	handler.send();
	EXPECT_TRUE(entries().empty());
}

// The logger's word that it writes a full log to a file, and that log's path where the crash
// handler keeps it.
void logger_writes(RootFolder &root, bool logging, const std::string &path)
{
	// Static, so that a later call publishes through the same publication and replaces the status
	// before it.
	static vEDO::Publication<logger_status_s> pub{ORB_ID(logger_status)};
	logger_status_s status{};
	// The handler ignores a status older than 2.5 s, so it must carry the present time.
	status.timestamp = hrt_absolute_time();
	status.is_logging = logging;
	status.backend = logger_status_s::BACKEND_FILE;
	pub.publish(status);
	root.write("/fs/bbr3", path + std::string(1, '\0'));
}

TEST_F(LogHandlerTest, EraseKeepsTheLogBeingWritten)
{
	const std::string running = "/fs/microsd/log/2026-12-15/08_15_00.vori";
	logger_writes(root, true, running);
	list();
	simple(MAVLINK_MSG_ID_LOG_ERASE);
	EXPECT_EQ(root.read(running), pattern(5000));
	// This folder held no log to keep, so it was emptied and removed; the folder of the running
	// log stays because it is not empty.
	EXPECT_FALSE(root.exists("/fs/microsd/log/2026-12-14"));
	const std::map<uint16_t, uint32_t> sizes = list();
	// The kept log is now the only line of the list and so has id 0, whatever its id was before
	// the erase.
	EXPECT_EQ(sizes, (std::map<uint16_t, uint32_t> {{0, 5000}}));

	// Once the logger has stopped, that log goes too.
	logger_writes(root, false, running);
	// The path file still names the log, but a status that says not logging makes the handler
	// disregard it.
	simple(MAVLINK_MSG_ID_LOG_ERASE);
	EXPECT_FALSE(root.exists(running));
	EXPECT_FALSE(root.exists("/fs/microsd/log/2026-12-15"));
}

TEST_F(LogHandlerTest, LinksAreNeitherListedNorFollowedWhenErasing)
{
	// Lies outside the test's root folder, so whatever is missing from it after the erase was
	// reached through a link.
	const std::string out = root.host("") + "_outside"; // beside the root folder
	std::filesystem::create_directories(out + "/2026-01-01");
	std::ofstream(out + "/2026-01-01/00_00_00.vori") << "outside log";
	std::ofstream(out + "/file.vori") << "outside file";
	std::filesystem::create_directory_symlink(out, root.host("/fs/microsd/log/linked"));
	// A link to a listed folder: if it were followed, the logs of 2026-12-14 would appear in the
	// list twice.
	std::filesystem::create_directory_symlink("2026-12-14", root.host("/fs/microsd/log/inside"));
	// This one sits among the logs of a date folder, so it tests the check on files, where the
	// other two test the check on folders.
	std::filesystem::create_symlink(out + "/file.vori", root.host("/fs/microsd/log/2026-12-14/linked.vori"));

	EXPECT_EQ(list().size(), 3u) << "the three logs, no link";
	simple(MAVLINK_MSG_ID_LOG_ERASE);

	std::vector<std::string> left;

	for (const auto &e : std::filesystem::directory_iterator(root.host("/fs/microsd/log"))) {
		left.push_back(e.path().filename().string());
	}

	// The links are deleted as names of their own. Had one stayed in the date folder, that folder
	// could not have been removed either.
	EXPECT_TRUE(left.empty()) << left.size() << " names left, the first " << (left.empty() ? "" : left[0]);
	std::ifstream kept(out + "/2026-01-01/00_00_00.vori");
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "outside log");
	EXPECT_TRUE(std::filesystem::exists(out + "/file.vori"));
	// Removed by hand, as it is beside the root folder and not in it.
	std::filesystem::remove_all(out);
}

TEST_F(LogHandlerTest, ASizeBeyondThirtyTwoBitsIsListedAsTheLargest)
{
	root.write("/fs/microsd/log/2026-12-16/huge.vori", "");
	// 5 GiB is 5368709120 bytes. Cut to 32 bits it would be listed as 1073741824, which is also
	// more than the other logs have, so only the exact value below tells the two apart.
	std::filesystem::resize_file(root.host("/fs/microsd/log/2026-12-16/huge.vori"), 5ull << 30); // sparse
	uint32_t largest = 0;

	for (const auto &entry : list()) {
		largest = entry.second > largest ? entry.second : largest;
	}

	EXPECT_EQ(largest, 0xFFFFFFFFu);
}

} // namespace
