// The link's services through `mavlink start` on a serial port of the host's model, with a ground
// station (255/190) at the other end on the real clock: the remote shell, file transfer on a link
// with FTP on (and not on one without), log download, the events protocol, the log stream with
// the test standing in for the logger, and parameters, file transfer, acknowledgements, shell
// output and log data over a full port.
#include "mavlink_test_peer.h"

#include <support/wait_for.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>
#include <vEDO/topics/vori_stream.h>
#include <vEDO/topics/vori_stream_ack.h>
#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace
{

using mavlink_test::frame;
using mavlink_test::LinkConsole;
using mavlink_test::Peer;
using mavlink_test::Received;

using mavlink_test::g_root;

using mavlink_test::kPort;
using mavlink_test::kPort2;
constexpr uint8_t kShell = 10;
constexpr uint8_t kReply = 1;
constexpr uint8_t kRespond = 2;

class ServicesLinkTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
		ASSERT_EQ(vyr_serial_port_create(kPort2), 0);
	}

	void TearDown() override
	{
		console.run("stop-all");
		vyr_serial_port_remove(kPort);
		vyr_serial_port_remove(kPort2);
	}

	std::unique_ptr<Peer> start(const std::string &options = "-m onboard -r 100000", const char *port = kPort)
	{
		EXPECT_EQ(console.run(std::string("start -d ") + port + " " + options), 0) << console.text();
		return std::make_unique<Peer>(g_root + port);
	}

	static mavlink_test::Bytes shell_input(const std::string &text, uint8_t flags, uint8_t count_override = 0)
	{
		mavlink_serial_control_t m{};
		m.device = kShell;
		m.flags = flags;
		m.count = count_override != 0 ? count_override : static_cast<uint8_t>(text.size());
		memcpy(m.data, text.data(), text.size() < sizeof(m.data) ? text.size() : sizeof(m.data));
		return frame(MAVLINK_MSG_ID_SERIAL_CONTROL, mavlink_msg_serial_control_pack_payload, m);
	}

	/* The shell's output that came back in replies, from log position *from. */
	static std::string shell_output(Peer &p, size_t *from, const std::string &until, uint8_t target_system = 255,
					uint8_t target_component = 190)
	{
		std::string text;
		p.until([&] {
			for (const Received &r : p.of(MAVLINK_MSG_ID_SERIAL_CONTROL, *from)) {
				mavlink_serial_control_t m;
				mavlink_msg_serial_control_decode(&r.msg, &m);
				EXPECT_EQ(m.flags, kReply);
				EXPECT_EQ(m.device, kShell);
				EXPECT_LE(m.count, 70);
				EXPECT_EQ(m.target_system, target_system);
				EXPECT_EQ(m.target_component, target_component);
				text.append(reinterpret_cast<const char *>(m.data), m.count);
			}

			*from = p.mark();
			return text.find(until) != std::string::npos;
		}, 10000);
		return text;
	}

	static mavlink_test::Bytes command_long(uint16_t command)
	{
		mavlink_command_long_t cmd{};
		cmd.command = command;
		cmd.target_system = 1;
		cmd.target_component = 1;
		return frame(MAVLINK_MSG_ID_COMMAND_LONG, mavlink_msg_command_long_pack_payload, cmd);
	}

	// Sends LOGGING_START and waits until the link has published it for the logger (it starts
	// its stream first).
	void logging_start(Peer &p)
	{
		vEDO::Subscription commands{ORB_ID(vehicle_command)};
		vehicle_command_s c{};

		while (commands.update(&c)) {
		}

		ASSERT_TRUE(p.send(command_long(MAV_CMD_LOGGING_START)));
		ASSERT_TRUE(p.until([&] { return commands.update(&c) && c.command == vehicle_command_s::VEHICLE_CMD_LOGGING_START; }));
	}

	// The answer of the logger to the station's LOGGING_START, which the link passes on.
	void logger_answers(Peer &p, uint8_t result, hrt_abstime answered_at = 0)
	{
		vehicle_command_ack_s ack{};
		ack.command = vehicle_command_s::VEHICLE_CMD_LOGGING_START;
		ack.result = result;
		ack.target_system = 255;
		ack.target_component = 190;
		ack.timestamp = answered_at != 0 ? answered_at : hrt_absolute_time();
		const size_t from = p.mark();
		_ack_pub.publish(ack);
		size_t at = from;
		ASSERT_NE(p.wait_for_id(MAVLINK_MSG_ID_COMMAND_ACK, 5000, &at), nullptr) << console.text();
	}

	// A station's start that the logger accepts. The stream waits only 300 ms for the logger's
	// answer; a test thread held up longer than that on a busy machine answers too late, the
	// stream gives up ("no ack from logger", printed before the answer goes back to the station),
	// and the start is made again.
	void accepted_start(Peer &p)
	{
		for (int attempt = 0; attempt < 5; attempt++) {
			const size_t gave_up_before = count_in_console("no ack from logger");
			logging_start(p);
			logger_answers(p, vehicle_command_ack_s::VEHICLE_CMD_RESULT_ACCEPTED);

			if (count_in_console("no ack from logger") == gave_up_before) {
				return;
			}
		}

		FAIL() << "the stream never saw the logger's answer in time\n" << console.text();
	}

	size_t count_in_console(const std::string &what)
	{
		const std::string text = console.text();
		size_t n = 0;

		for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
			n++;
		}

		return n;
	}

	LinkConsole console;
	vEDO::Publication<vehicle_command_ack_s> _ack_pub{ORB_ID(vehicle_command_ack)};
};

// What `ver all` prints on a console of its own.
std::string console_output_of(const char *command, char *const argv[])
{
	const int out = memfd_create("ver", 0);
	const int fds[3] = {-1, out, out};
	const vyr_task_t id = vyr_exec_builtin(command, argv, fds);
	EXPECT_GT(id, 0);
	vyr_task_wait(id, nullptr, vyr_clock_us() + 10000000);
	const std::string text = vyr_test::fd_text(out);
	close(out);
	return text;
}

TEST_F(ServicesLinkTest, ShellRunsACommandAndSendsItsOutputBack)
{
	std::unique_ptr<Peer> p = start();
	size_t from = p->mark();
	ASSERT_TRUE(p->send(shell_input("ver all\n", kRespond)));
	ASSERT_TRUE(console.wait_for_text("Starting mavlink shell"));

	char all[] = "all";
	char *argv[] = {all, nullptr};
	const std::string expected = console_output_of("ver", argv);
	ASSERT_FALSE(expected.empty());
	const std::string text = shell_output(*p, &from, expected + "nsh> ");
	EXPECT_EQ(text, "nsh> " + expected + "nsh> ");
	EXPECT_GT(text.size(), 70u); // came in several replies

	// Without RESPOND: the bytes are written, then the shell is closed.
	const std::string dir = "/fs/microsd/from_shell";
	ASSERT_TRUE(p->send(shell_input("mkdir " + dir + "\n", 0)));
	ASSERT_TRUE(console.wait_for_text("Stopping mavlink shell"));
	EXPECT_TRUE(p->until([&] { return std::filesystem::is_directory(g_root + dir); }));

	// The next shell message starts a new shell.
	const size_t starts = console.text().find("Starting mavlink shell");
	ASSERT_TRUE(p->send(shell_input("\n", kRespond)));
	EXPECT_TRUE(console.wait_for_text("Starting mavlink shell", 5000, starts + 1));
}

TEST_F(ServicesLinkTest, ShellMessageWithTooManyBytesStartsTheShellButWritesNothing)
{
	std::unique_ptr<Peer> p = start();
	size_t from = p->mark();
	ASSERT_TRUE(p->send(shell_input(std::string(70, 'x'), kRespond, 71)));
	ASSERT_TRUE(console.wait_for_text("Starting mavlink shell"));
	// Nobody has written to the shell yet: its prompt goes to no one in particular.
	EXPECT_EQ(shell_output(*p, &from, "nsh> ", 0, 0), "nsh> ");

	// Only the prompt: the 71 bytes never reached the shell.
	ASSERT_TRUE(p->send(shell_input("echo done\n", kRespond)));
	const std::string text = shell_output(*p, &from, "done\nnsh> ");
	EXPECT_EQ(text, "done\nnsh> ");

	// Replies to another device, or replies themselves, are not shell input.
	mavlink_serial_control_t m{};
	m.device = 0;
	m.flags = kRespond;
	m.count = 5;
	memcpy(m.data, "echo\n", 5);
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_SERIAL_CONTROL, mavlink_msg_serial_control_pack_payload, m)));
	ASSERT_TRUE(p->send(shell_input("echo reply\n", kReply | kRespond)));
	ASSERT_TRUE(p->send(shell_input("echo last\n", kRespond)));
	EXPECT_EQ(shell_output(*p, &from, "last\nnsh> "), "last\nnsh> ");
}

TEST_F(ServicesLinkTest, FileTransferOnlyOnALinkWithFtpOn)
{
	std::ofstream(g_root + "/fs/microsd/hello.txt") << "hello";
	std::unique_ptr<Peer> with = start("-m onboard -r 100000 -x");
	std::unique_ptr<Peer> without = start("-m onboard -r 100000", kPort2);

	mavlink_file_transfer_protocol_t m{};
	MavlinkFTP::PayloadHeader h{};
	h.seq_number = 10;
	h.opcode = MavlinkFTP::kCmdOpenFileRO;
	h.size = static_cast<uint8_t>(strlen("/fs/microsd/hello.txt"));
	memcpy(h.data, "/fs/microsd/hello.txt", h.size);
	memcpy(m.payload, &h, sizeof(h));
	const mavlink_test::Bytes open = frame(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL,
					       mavlink_msg_file_transfer_protocol_pack_payload, m);

	ASSERT_TRUE(with->send(open));
	const Received *r = with->wait_for_id(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL);
	ASSERT_NE(r, nullptr);
	mavlink_file_transfer_protocol_t reply;
	mavlink_msg_file_transfer_protocol_decode(&r->msg, &reply);
	MavlinkFTP::PayloadHeader rh;
	memcpy(&rh, reply.payload, sizeof(rh));
	EXPECT_EQ(rh.opcode, MavlinkFTP::kRspAck);
	EXPECT_EQ(rh.seq_number, 11);
	EXPECT_EQ(reply.target_system, 255);
	EXPECT_EQ(reply.target_component, 190);
	uint32_t size;
	memcpy(&size, rh.data, sizeof(size));
	EXPECT_EQ(size, 5u);

	ASSERT_TRUE(without->send(open));
	EXPECT_EQ(without->wait_for_id(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL, 1000), nullptr);
}

// The services answer on the receive thread while the link's own thread sends its streams and
// configures the radio. While the radio is in its command mode the link sends nothing; then the
// station reads less than the link sends, so the port's transmit queue is full and the streams
// take room that the services found free. This station never asks twice: every entry of the
// parameter list, every answer to a read and every file transfer reply (the burst's messages too)
// must come without a repeat.
TEST_F(ServicesLinkTest, NoParameterOrFileReplyIsLostToTheRadioOrAFullPort)
{
	std::string file(12 * MavlinkFTP::kMaxDataLength + 100, '\0');

	for (size_t i = 0; i < file.size(); i++) {
		file[i] = static_cast<char>(i * 7 + i / 251);
	}

	std::ofstream(g_root + "/fs/microsd/data.bin", std::ios::binary) << file;
	Mavlink::_boot_complete.store(true);
	int32_t radio_id = 42;
	ASSERT_EQ(param_set(param_find("MAV_SIK_RADIO_ID"), &radio_id), 0);
	std::unique_ptr<Peer> p = start("-m onboard -b 921600 -x");
	Mavlink *link = Mavlink::get_instance_for_device(kPort);
	ASSERT_NE(link, nullptr);
	// The requests come while the radio is in its command mode (the link's first texts).
	ASSERT_TRUE(p->until([&] { return std::string(p->raw().begin(), p->raw().end()).find("+++") != std::string::npos; }, 10000));

	mavlink_param_request_list_t list{};
	list.target_system = 1;
	list.target_component = 1;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, mavlink_msg_param_request_list_pack_payload, list)));
	constexpr int kReads = 5; // the first used indices, read once more each during the list

	for (int16_t i = 0; i < kReads; i++) {
		mavlink_param_request_read_t read{};
		read.target_system = 1;
		read.target_component = 1;
		read.param_index = i;
		ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_PARAM_REQUEST_READ, mavlink_msg_param_request_read_pack_payload, read)));
	}

	// The file transfer: open, read piece by piece to the end, a burst of the whole file, close.
	enum Stage { kOpen, kRead, kBurst, kClose, kDone } stage = kOpen;
	uint16_t seq = 0;
	uint16_t next_reply = 0;
	std::string read_back;
	std::string burst_back;
	const auto request = [&](uint8_t opcode, uint32_t offset, uint8_t size, const char *path) {
		mavlink_file_transfer_protocol_t m{};
		MavlinkFTP::PayloadHeader h{};
		h.seq_number = seq;
		next_reply = static_cast<uint16_t>(seq + 1);
		seq = static_cast<uint16_t>(seq + 2);
		h.opcode = opcode;
		h.offset = offset;
		h.size = size;

		if (path != nullptr) {
			h.size = static_cast<uint8_t>(strlen(path));
			memcpy(h.data, path, h.size);
		}

		memcpy(m.payload, &h, sizeof(h));
		return p->send(frame(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL, mavlink_msg_file_transfer_protocol_pack_payload, m));
	};
	ASSERT_TRUE(request(MavlinkFTP::kCmdOpenFileRO, 0, 0, "/fs/microsd/data.bin"));
	// TIMESYNC and SYSTEM_TIME at every pass on top of the ONBOARD streams: the queue is full
	// again soon after every read. Each reply waits behind what fills the port and the host's
	// pseudo-terminal (tens of kilobytes), so the faster the streams refill them, the shorter
	// the test; the data rate stays the link's own, so the services keep their share. (The link
	// takes the commands once the radio is configured.)
	ASSERT_EQ(console.run("stream -d /dev/ttyS6 -s TIMESYNC -r 2000"), 0);
	ASSERT_EQ(console.run("stream -d /dev/ttyS6 -s SYSTEM_TIME -r 2000"), 0);

	std::map<uint16_t, int> listed; // PARAM_VALUE per index
	uint16_t param_count = 0;
	const auto list_done = [&] {
		if (param_count == 0 || listed.size() < param_count) {
			return false;
		}

		for (uint16_t i = 0; i < kReads; i++) {
			if (listed[i] < 2) {
				return false;
			}
		}

		return true;
	};

	constexpr size_t kFit = 600; // what the station reads at a time, once the queue is full
	size_t from = 0;
	int full = 0; // reads that found the queue full
	const uint64_t deadline = mavlink_test::now_ms() + 90000;

	while (!(list_done() && stage == kDone) && mavlink_test::now_ms() < deadline) {
		full += vyr_test::wait_for([&] { return link->get_free_tx_buf() < kFit; }, 1000) ? 1 : 0;
		p->pump(0, kFit);

		for (; from < p->mark(); from++) {
			const mavlink_message_t &m = p->log_at(from);

			if (m.msgid == MAVLINK_MSG_ID_PARAM_VALUE) {
				mavlink_param_value_t v;
				mavlink_msg_param_value_decode(&m, &v);

				if (v.param_index != 65535) { // not the hash
					ASSERT_LT(v.param_index, v.param_count);
					listed[v.param_index]++;
					param_count = v.param_count;
				}

				continue;
			}

			if (m.msgid != MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL) {
				continue;
			}

			mavlink_file_transfer_protocol_t ftp;
			mavlink_msg_file_transfer_protocol_decode(&m, &ftp);
			MavlinkFTP::PayloadHeader h;
			memcpy(&h, ftp.payload, sizeof(h));
			ASSERT_EQ(h.seq_number, next_reply) << "stage " << stage;
			next_reply++;
			const bool eof = h.opcode == MavlinkFTP::kRspNak && h.data[0] == MavlinkFTP::kErrEOF;
			ASSERT_TRUE(h.opcode == MavlinkFTP::kRspAck || eof) << "stage " << stage;

			switch (stage) {
			case kOpen:
				stage = kRead;
				ASSERT_TRUE(request(MavlinkFTP::kCmdReadFile, 0, MavlinkFTP::kMaxDataLength, nullptr));
				break;

			case kRead:
				if (eof) {
					stage = kBurst;
					ASSERT_TRUE(request(MavlinkFTP::kCmdBurstReadFile, 0, 0, nullptr));

				} else {
					ASSERT_EQ(h.offset, read_back.size());
					read_back.append(reinterpret_cast<const char *>(h.data), h.size);
					ASSERT_TRUE(request(MavlinkFTP::kCmdReadFile, static_cast<uint32_t>(read_back.size()),
							    MavlinkFTP::kMaxDataLength, nullptr));
				}

				break;

			case kBurst:
				if (eof) {
					stage = kClose;
					ASSERT_TRUE(request(MavlinkFTP::kCmdTerminateSession, 0, 0, nullptr));

				} else {
					ASSERT_EQ(h.offset, burst_back.size());
					burst_back.append(reinterpret_cast<const char *>(h.data), h.size);
				}

				break;

			case kClose: stage = kDone; break;

			case kDone: FAIL() << "a reply after the last request"; break;
			}
		}
	}

	EXPECT_TRUE(list_done()) << listed.size() << " of " << param_count << " parameters listed";
	EXPECT_EQ(stage, kDone) << "file transfer stopped at stage " << stage;
	EXPECT_TRUE(read_back == file);
	EXPECT_TRUE(burst_back == file);

	// Each entry once, the ones read once more twice; the radio's id, changed and not saved, may be
	// announced again.
	const int radio_index = param_get_used_index(param_find("MAV_SIK_RADIO_ID"));

	for (const auto &entry : listed) {
		if (entry.first != radio_index) {
			EXPECT_EQ(entry.second, entry.first < kReads ? 2 : 1) << "index " << entry.first;
		}
	}

	EXPECT_GT(full, 20) << "the station kept the queue full";
	int32_t cleared = -1;
	EXPECT_EQ(param_get(param_find("MAV_SIK_RADIO_ID"), &cleared), 0);
	EXPECT_EQ(cleared, 0) << "the radio was configured";
}

// Against a station that keeps the port full (it reads a little at a time while the link's
// streams go out at every pass): acknowledgements, shell output and log data wait for room as the
// station reads; none of them is lost to a stream that took the room between a check and a send.
TEST_F(ServicesLinkTest, NoAcknowledgementShellOutputOrLogDataIsLostToAFullPort)
{
	std::string log(120 * 90 + 17, '\0');

	for (size_t i = 0; i < log.size(); i++) {
		log[i] = static_cast<char>(i * 13 + i / 253);
	}

	std::filesystem::create_directories(g_root + "/fs/microsd/log/2026-12-16");
	std::ofstream(g_root + "/fs/microsd/log/2026-12-16/full_port.vori", std::ios::binary) << log;
	std::unique_ptr<Peer> p = start();
	Mavlink *link = Mavlink::get_instance_for_device(kPort);
	ASSERT_NE(link, nullptr);
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_HEARTBEAT, mavlink_msg_heartbeat_pack_payload, mavlink_heartbeat_t{})));
	ASSERT_EQ(console.run("stream -d /dev/ttyS6 -s TIMESYNC -r 2000"), 0);

	mavlink_log_request_list_t list{};
	list.target_system = 1;
	list.target_component = 1;
	list.end = 0xffff;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_LOG_REQUEST_LIST, mavlink_msg_log_request_list_pack_payload, list)));
	ASSERT_NE(p->wait_for_id(MAVLINK_MSG_ID_LOG_ENTRY), nullptr);

	const size_t from = p->mark();
	mavlink_log_request_data_t data{};
	data.target_system = 1;
	data.target_component = 1;
	data.count = 0xffffffff;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_LOG_REQUEST_DATA, mavlink_msg_log_request_data_pack_payload, data)));
	// As many commands at once as the acknowledgement topic holds waiting.
	constexpr int kCommands = vehicle_command_ack_s::ORB_QUEUE_LENGTH - 1;

	for (int i = 0; i < kCommands; i++) {
		mavlink_command_long_t cmd{};
		cmd.command = MAV_CMD_GET_MESSAGE_INTERVAL; // acknowledged by the link at once
		cmd.param1 = MAVLINK_MSG_ID_ATTITUDE;
		cmd.target_system = 1;
		cmd.target_component = 1;
		ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_COMMAND_LONG, mavlink_msg_command_long_pack_payload, cmd, 255, 190,
					  static_cast<uint8_t>(i))));
	}

	const std::string words(300, 'w');
	ASSERT_TRUE(p->send(shell_input("echo " + words.substr(0, 60), kRespond)));
	ASSERT_TRUE(p->send(shell_input(words.substr(60, 60), kRespond)));
	ASSERT_TRUE(p->send(shell_input("\n", kRespond)));

	std::string log_back;
	std::string shell_text;
	int acks = 0;
	int full = 0;
	size_t at = from;
	const auto done = [&] {
		return log_back.size() == log.size() && acks >= kCommands && shell_text.find(words.substr(0, 120) + "\n") != std::string::npos;
	};
	const uint64_t deadline = mavlink_test::now_ms() + 60000;

	// What the station reads at a time, once the queue is full: about a third of it.
	constexpr size_t kFit = VYR_SERIAL_TX_QUEUE / 3;

	while (!done() && mavlink_test::now_ms() < deadline) {
		full += vyr_test::wait_for([&] { return link->get_free_tx_buf() < kFit; }, 1000) ? 1 : 0;
		p->pump(0, kFit);

		for (; at < p->mark(); at++) {
			const mavlink_message_t &m = p->log_at(at);

			if (m.msgid == MAVLINK_MSG_ID_LOG_DATA) {
				mavlink_log_data_t d;
				mavlink_msg_log_data_decode(&m, &d);
				ASSERT_EQ(d.ofs, log_back.size()) << "a piece of the log was lost";
				log_back.append(reinterpret_cast<const char *>(d.data), d.count);

			} else if (m.msgid == MAVLINK_MSG_ID_COMMAND_ACK) {
				mavlink_command_ack_t a;
				mavlink_msg_command_ack_decode(&m, &a);

				acks += a.command == MAV_CMD_GET_MESSAGE_INTERVAL;

			} else if (m.msgid == MAVLINK_MSG_ID_SERIAL_CONTROL) {
				mavlink_serial_control_t c;
				mavlink_msg_serial_control_decode(&m, &c);
				shell_text.append(reinterpret_cast<const char *>(c.data), c.count);
			}
		}
	}

	EXPECT_TRUE(log_back == log) << log_back.size() << " of " << log.size() << " bytes of the log";
	EXPECT_EQ(acks, kCommands) << "every command acknowledged once";
	EXPECT_NE(shell_text.find(words.substr(0, 120) + "\n"), std::string::npos) << shell_text;
	EXPECT_GT(full, 5) << "the station kept the queue full";
	std::filesystem::remove_all(g_root + "/fs/microsd/log");
}

TEST_F(ServicesLinkTest, LogListAnsweredOnTheLink)
{
	std::filesystem::create_directories(g_root + "/fs/microsd/log/2026-12-15");
	std::ofstream(g_root + "/fs/microsd/log/2026-12-15/a.vori") << std::string(500, 'a');
	std::unique_ptr<Peer> p = start();
	mavlink_log_request_list_t m{};
	m.target_system = 1;
	m.target_component = 1;
	m.end = 0xffff;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_LOG_REQUEST_LIST, mavlink_msg_log_request_list_pack_payload, m)));
	const Received *r = p->wait_for_id(MAVLINK_MSG_ID_LOG_ENTRY);
	ASSERT_NE(r, nullptr);
	mavlink_log_entry_t e;
	mavlink_msg_log_entry_decode(&r->msg, &e);
	EXPECT_EQ(e.num_logs, 1);
	EXPECT_EQ(e.size, 500u);
	std::filesystem::remove_all(g_root + "/fs/microsd/log");
}

TEST_F(ServicesLinkTest, EventsReachTheStationAndOldOnesAreReportedMissing)
{
	std::unique_ptr<Peer> p = start();
	// The link announces its sequence first, then sends what is published.
	ASSERT_NE(p->wait_for_id(MAVLINK_MSG_ID_CURRENT_EVENT_SEQUENCE, 8000), nullptr);
	size_t from = p->mark();
	events::send<uint8_t>(events::ID("mavlink_param_rc_chan_out_of_bounds"), events::LogLevel::Warning,
			      "test {1}", 7);
	const Received *r = p->wait_for_id(MAVLINK_MSG_ID_EVENT, 5000, &from);
	ASSERT_NE(r, nullptr);
	mavlink_event_t e;
	mavlink_msg_event_decode(&r->msg, &e);
	EXPECT_EQ(e.id, 18346249u);
	EXPECT_EQ(e.arguments[0], 7);

	// A sequence the buffer no longer holds.
	mavlink_request_event_t req{};
	req.target_system = 1;
	req.target_component = 1;
	req.first_sequence = static_cast<uint16_t>(e.sequence - 100);
	req.last_sequence = req.first_sequence;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_REQUEST_EVENT, mavlink_msg_request_event_pack_payload, req)));
	r = p->wait_for_id(MAVLINK_MSG_ID_RESPONSE_EVENT_ERROR, 5000, &from);
	ASSERT_NE(r, nullptr);
	mavlink_response_event_error_t err;
	mavlink_msg_response_event_error_decode(&r->msg, &err);
	EXPECT_EQ(err.sequence, req.first_sequence);
	EXPECT_EQ(err.target_system, 255);

	// The stored one is sent again.
	req.first_sequence = e.sequence;
	req.last_sequence = e.sequence;
	ASSERT_TRUE(p->send(frame(MAVLINK_MSG_ID_REQUEST_EVENT, mavlink_msg_request_event_pack_payload, req)));
	r = p->wait_for([&](const mavlink_message_t &m) {
		mavlink_event_t again;
		mavlink_msg_event_decode(&m, &again);
		return m.msgid == MAVLINK_MSG_ID_EVENT && again.sequence == e.sequence;
	}, 5000, &from);
	EXPECT_NE(r, nullptr);
}

TEST_F(ServicesLinkTest, LogStreamWithoutALoggerEnds)
{
	std::unique_ptr<Peer> p = start();
	ASSERT_TRUE(p->send(command_long(MAV_CMD_LOGGING_START)));
	EXPECT_TRUE(p->until([&] { return console.text().find("no ack from logger (is it running?)") != std::string::npos; }));
	EXPECT_EQ(console.text().find("vori stream update failed"), std::string::npos);
}

TEST_F(ServicesLinkTest, StartTheLoggerRefusesEndsTheStream)
{
	std::unique_ptr<Peer> a = start();
	std::unique_ptr<Peer> b = start("-m onboard -r 100000", kPort2);
	vEDO::Publication<vori_stream_s> chunks{ORB_ID(vori_stream)};

	logging_start(*a);
	logger_answers(*a, vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);

	// The system has no stream any more: the next start, on the other link, gets one.
	const hrt_abstime before_b = hrt_absolute_time();
	accepted_start(*b);
	const size_t gave_up = count_in_console("no ack from logger");
	// The refusal of the first start, read late by the second link, leaves its stream running.
	logger_answers(*b, vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED, before_b);
	vori_stream_s chunk{};
	chunk.timestamp = hrt_absolute_time();
	chunk.length = 1;
	chunks.publish(chunk);
	EXPECT_NE(b->wait_for_id(MAVLINK_MSG_ID_LOGGING_DATA), nullptr);
	EXPECT_TRUE(a->of(MAVLINK_MSG_ID_LOGGING_DATA).empty());
	EXPECT_EQ(count_in_console("no ack from logger"), gave_up);
}

TEST_F(ServicesLinkTest, ASecondStartRefusedByTheLoggerLeavesTheRunningStreamAlone)
{
	std::unique_ptr<Peer> p = start();
	vEDO::Publication<vori_stream_s> chunks{ORB_ID(vori_stream)};

	accepted_start(*p);
	vori_stream_s chunk{};
	chunk.length = 1;
	chunk.timestamp = hrt_absolute_time();
	chunks.publish(chunk);
	size_t from = 0;
	ASSERT_NE(p->wait_for_id(MAVLINK_MSG_ID_LOGGING_DATA, 5000, &from), nullptr) << console.text();

	// The station asks again; the logger, streaming already, refuses that start only.
	logging_start(*p);
	logger_answers(*p, vehicle_command_ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED);
	chunk.timestamp = hrt_absolute_time();
	chunk.msg_sequence = 1;
	chunks.publish(chunk);
	EXPECT_NE(p->wait_for_id(MAVLINK_MSG_ID_LOGGING_DATA, 5000, &from), nullptr) << "the stream ended\n" << console.text();
}

TEST_F(ServicesLinkTest, OneLogStreamCarriesTheLoggersChunksUntilTheStationStopsAnswering)
{
	std::unique_ptr<Peer> a = start();
	std::unique_ptr<Peer> b = start("-m onboard -r 100000", kPort2);
	vEDO::Publication<vori_stream_s> chunks{ORB_ID(vori_stream)};
	vEDO::Subscription acks{ORB_ID(vori_stream_ack)};

	accepted_start(*a);
	logging_start(*b); // the system has its stream: b gets none

	vori_stream_s chunk{};
	chunk.length = 249;
	chunk.first_message_offset = 255;

	for (uint16_t seq = 0; seq < 3; seq++) {
		chunk.timestamp = hrt_absolute_time();
		chunk.msg_sequence = seq;
		chunk.flags = seq == 2 ? vori_stream_s::FLAGS_NEED_ACK : 0;
		memset(chunk.data, seq, sizeof(chunk.data));
		chunks.publish(chunk);
	}

	size_t from = 0;
	ASSERT_NE(a->wait_for_id(MAVLINK_MSG_ID_LOGGING_DATA, 5000, &from), nullptr) << console.text();
	ASSERT_NE(a->wait_for_id(MAVLINK_MSG_ID_LOGGING_DATA, 5000, &from), nullptr);
	const Received *acked = a->wait_for_id(MAVLINK_MSG_ID_LOGGING_DATA_ACKED, 5000);
	ASSERT_NE(acked, nullptr);
	mavlink_logging_data_acked_t d;
	mavlink_msg_logging_data_acked_decode(&acked->msg, &d);
	EXPECT_EQ(d.sequence, 2);
	EXPECT_EQ(d.target_system, 255);
	EXPECT_EQ(d.data[0], 2);
	EXPECT_TRUE(b->of(MAVLINK_MSG_ID_LOGGING_DATA).empty());
	EXPECT_TRUE(b->of(MAVLINK_MSG_ID_LOGGING_DATA_ACKED).empty());

	// The station's acknowledgement reaches the logger.
	mavlink_logging_ack_t la{};
	la.target_system = 1;
	la.target_component = 1;
	la.sequence = 2;
	ASSERT_TRUE(a->send(frame(MAVLINK_MSG_ID_LOGGING_ACK, mavlink_msg_logging_ack_pack_payload, la)));
	vori_stream_ack_s got{};
	EXPECT_TRUE(a->until([&] { return acks.update(&got) && got.msg_sequence == 2; }));

	// A chunk the station never acknowledges: sent again until the stream gives up.
	chunk.timestamp = hrt_absolute_time();
	chunk.msg_sequence = 3;
	chunk.flags = vori_stream_s::FLAGS_NEED_ACK;
	chunks.publish(chunk);
	EXPECT_TRUE(a->until([&] {
		return console.text().find("mavlink vori stream update failed, stopping (-110)") != std::string::npos;
	}, 20000));
	size_t resent = 0;

	for (const Received &r : a->of(MAVLINK_MSG_ID_LOGGING_DATA_ACKED)) {
		mavlink_logging_data_acked_t m;
		mavlink_msg_logging_data_acked_decode(&r.msg, &m);
		resent += m.sequence == 3;
	}

	EXPECT_EQ(resent, 50u);
}

} // namespace
