/*
 * Tests only: the other end of a link's serial port (a ground station's side of the
 * pseudo-terminal), speaking MAVLink with the library's own parser and frame builder, and the
 * links started through the `mavlink` command with their output kept in a memory file.
 */
#pragma once

#include "mavlink_main.h"

#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <lib/parameters/param.h>
#include <lib/mavlink/mavlink_parser.h>
#include <lib/mavlink/test_support/mavlink_test_frames.h>
#include <support/command.h>
#include <vyr/clock.h>
#include <vyr/fs.h>
#include <vyr/serial.h>
#include <vyr/shell.h>
#include <vyr/tasks.h>
#include <vyr/tim.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern "C" int mavlink_main(int argc, char *argv[]);
extern "C" int dataman_main(int argc, char *argv[]);

namespace mavlink_test
{

using mavlink_test_frames::Bytes;

/* The root folder of the test program (its dev/ holds the ports' other ends). */
inline std::string g_root;

/* The serial ports the tests' links run on. */
constexpr char kPort[] = "/dev/ttyS6";
constexpr char kPort2[] = "/dev/ttyS7";

/* The real clock (links run on it), the bus, parameters, the log publication, a root folder for
 * the ports and the mission record store. */
class LinkEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		vyr_tim2_reset();
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);
		param_init();
		vyr_log_initialize();
		char tmpl[] = "/tmp/vyr_mavlink_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		g_root = tmpl;
		std::filesystem::create_directories(g_root + "/dev");
		std::filesystem::create_directories(g_root + "/fs/microsd");
		ASSERT_EQ(vyr_fs_set_root(g_root.c_str()), 0);
		// The mission service of every link keeps its lists in the store (in memory here).
		char name[] = "dataman", verb[] = "start", ram[] = "-r";
		char *argv[] = {name, verb, ram, nullptr};
		ASSERT_EQ(dataman_main(3, argv), 0);
	}

	void TearDown() override
	{
		std::error_code ec;
		std::filesystem::remove_all(g_root, ec);
	}
};

/* Registered once per program by whichever of its files include this (the files of a test group
 * are one program). */
inline const ::testing::Environment *const g_link_environment = ::testing::AddGlobalTestEnvironment(new LinkEnvironment);

inline uint64_t now_ms()
{
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
					     std::chrono::steady_clock::now().time_since_epoch()).count());
}

/* The payload of a message struct, packed by the library, as the bytes of a frame. */
template<class T>
Bytes frame(uint32_t msgid, void (*pack)(const T *, uint8_t *), const T &in, uint8_t sysid = 255,
	    uint8_t compid = 190, uint8_t seq = 0, bool v2 = true)
{
	const mavlink_msg_entry_t *entry = mavlink_get_msg_entry(msgid);
	uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] {};
	pack(&in, payload);
	mavlink_test_frames::FrameSpec spec;
	spec.v2 = v2;
	spec.msgid = msgid;
	spec.payload.assign(payload, payload + (v2 ? entry->max_len : entry->min_len));
	spec.sysid = sysid;
	spec.compid = compid;
	spec.seq = seq;
	return mavlink_test_frames::make_frame(spec);
}

/* A message received by the peer, with the raw bytes of its frame. */
struct Received {
	mavlink_message_t msg;
	uint64_t at_ms;
};

class Peer
{
public:
	/* Opens the other end of the port at its link in the root folder. */
	Peer(const std::string &host_path)
	{
		_fd = open(host_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
		EXPECT_GE(_fd, 0) << host_path << ": " << strerror(errno);
	}

	~Peer()
	{
		if (_fd >= 0) {
			close(_fd);
		}
	}

	// Fails when the port takes nothing for stall_ms: once the link has stopped nobody reads the
	// port, and a sender waiting for room would wait for good.
	bool send(const Bytes &bytes, int stall_ms = 5000)
	{
		size_t done = 0;
		auto progress = std::chrono::steady_clock::now();

		while (done < bytes.size()) {
			const ssize_t n = write(_fd, bytes.data() + done, bytes.size() - done);

			if (n > 0) {
				done += static_cast<size_t>(n);
				progress = std::chrono::steady_clock::now();

			} else if (n < 0 && errno != EAGAIN) {
				return false;

			} else if (std::chrono::steady_clock::now() - progress > std::chrono::milliseconds(stall_ms)) {
				return false;

			} else {
				pollfd p{_fd, POLLOUT, 0};
				poll(&p, 1, 100);
			}
		}

		return true;
	}

	/* Reads what has arrived (waiting at most wait_ms for the first bytes), up to max_bytes, into
	 * the message log: a station that reads less than the link sends keeps its queue full. */
	void pump(int wait_ms, size_t max_bytes = SIZE_MAX)
	{
		pollfd p{_fd, POLLIN, 0};

		if (poll(&p, 1, wait_ms) <= 0) {
			return;
		}

		uint8_t buf[4096];
		ssize_t n;

		while (max_bytes > 0 && (n = read(_fd, buf, std::min(sizeof(buf), max_bytes))) > 0) {
			max_bytes -= static_cast<size_t>(n);
			_bytes_read += static_cast<size_t>(n);
			const Bytes chunk(buf, buf + n);
			_raw.insert(_raw.end(), chunk.begin(), chunk.end());

			for (const mavlink_message_t &m : mavlink_test_frames::parse_stream(_parser, chunk)) {
				_log.push_back(Received{m, now_ms()});
			}
		}
	}

	/* The first message from position `from` of the log that satisfies pred, waiting up to
	 * timeout_ms; null when none came. */
	const Received *wait_for(const std::function<bool(const mavlink_message_t &)> &pred, int timeout_ms = 5000,
				 size_t *from = nullptr)
	{
		size_t start = from ? *from : 0;
		const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);

		for (;;) {
			for (size_t i = start; i < _log.size(); i++) {
				if (pred(_log[i].msg)) {
					if (from) {
						*from = i + 1;
					}

					return &_log[i];
				}
			}

			start = _log.size();

			if (now_ms() >= deadline) {
				return nullptr;
			}

			pump(20);
		}
	}

	const Received *wait_for_id(uint32_t msgid, int timeout_ms = 5000, size_t *from = nullptr)
	{
		return wait_for([msgid](const mavlink_message_t &m) { return m.msgid == msgid; }, timeout_ms, from);
	}

	/* Waits up to timeout_ms for cond while reading the port all along: the link's writes wait
	 * for room like a UART's, so a station that stops reading would hold up the link's sending
	 * threads (and what they do after sending). */
	bool until(const std::function<bool()> &cond, int timeout_ms = 5000)
	{
		const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);

		while (!cond()) {
			if (now_ms() >= deadline) {
				return false;
			}

			pump(2);
		}

		return true;
	}

	/* Reads for a while and keeps everything. */
	void listen(int ms)
	{
		const uint64_t deadline = now_ms() + static_cast<uint64_t>(ms);

		while (now_ms() < deadline) {
			pump(10);
		}
	}

	/* Messages of an id received at or after the log position. */
	std::vector<Received> of(uint32_t msgid, size_t from = 0) const
	{
		std::vector<Received> out;

		for (size_t i = from; i < _log.size(); i++) {
			if (_log[i].msg.msgid == msgid) {
				out.push_back(_log[i]);
			}
		}

		return out;
	}

	size_t mark() const { return _log.size(); }
	/* The message at a log position below mark(). */
	const mavlink_message_t &log_at(size_t i) const { return _log[i].msg; }
	/* Every byte read so far, frames or not. */
	const Bytes &raw() const { return _raw; }
	const mavlink_status_t &parser_status() const { return _parser.status(); }
	int fd() const { return _fd; }

private:
	int _fd{-1};
	mavlink::FrameParser _parser;
	std::deque<Received> _log; // grows at the end: what wait_for() pointed at stays
	size_t _bytes_read{0};
	Bytes _raw;
};

/* Runs `mavlink <words>` as the shell runs a command (its own task) with its output, and that of
 * every task it starts (the links), appended to one memory file. */
class LinkConsole
{
public:
	LinkConsole() { _out = memfd_create("mavlink_output", 0); }
	~LinkConsole() { close(_out); }

	int run(const std::string &words)
	{
		std::vector<std::string> args;
		size_t pos = 0;

		while (pos < words.size()) {
			const size_t end = words.find(' ', pos);
			const std::string w = words.substr(pos, end == std::string::npos ? std::string::npos : end - pos);

			if (!w.empty()) {
				args.push_back(w);
			}

			pos = end == std::string::npos ? words.size() : end + 1;
		}

		std::vector<char *> argv;

		for (std::string &a : args) {
			argv.push_back(&a[0]);
		}

		argv.push_back(nullptr);
		const int fds[3] = {-1, _out, _out};
		const vyr_task_t id = vyr_exec_builtin("mavlink", argv.data(), fds);

		if (id <= 0) {
			return -1000;
		}

		int status = -1000;
		vyr_task_wait(id, &status, vyr_clock_us() + 30000000);
		return status;
	}

	std::string text() const { return vyr_test::fd_text(_out); }

	/* Waits until the output holds text (after position from). */
	bool wait_for_text(const std::string &needle, int timeout_ms = 5000, size_t from = 0) const
	{
		const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms);

		while (text().find(needle, from) == std::string::npos) {
			if (now_ms() >= deadline) {
				return false;
			}

			usleep(2000);
		}

		return true;
	}

private:
	int _out{-1};
};

} // namespace mavlink_test
