/*
 * Tests only: the link a service test hands to the services. Their messages go out on channel 0
 * of the library's stand-in hooks, which keep every frame; the free transmit room is the test's
 * to set, and shrinks by what the services send until the test empties the queue. A frame that
 * does not fit the room is dropped whole, as a full port drops it. A root folder of the test's
 * own stands for the board's file systems.
 */
#pragma once

#include "mavlink_service_link.h"

#include <lib/mavlink/mavlink_parser.h>
#include <lib/mavlink/test_support/mavlink_test_frames.h>
#include <lib/mavlink/test_support/mavlink_test_link.h>
#include <vyr/fs.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <vector>

namespace service_test
{

class TestLink : public MavlinkServiceLink
{
public:
	TestLink()
	{
		mavlink_test_link::reset();
		mavlink_test_link::set_room(MAVLINK_COMM_0, [this] {
			if (drop_frames > 0) {
				drop_frames--;
				return 0u;
			}

			return service_free_tx_buf();
		});
	}

	~TestLink() override { mavlink_test_link::set_room(MAVLINK_COMM_0, nullptr); }

	TestLink(const TestLink &) = delete;
	TestLink &operator=(const TestLink &) = delete;

	mavlink_channel_t service_channel() const override { return MAVLINK_COMM_0; }
	/* free_room less what was sent since the last refill(), as a port's queue that a test
	 * empties by hand. */
	unsigned service_free_tx_buf() override
	{
		const size_t sent = mavlink_test_link::bytes(MAVLINK_COMM_0).size() - _refilled_at;
		return sent < free_room ? static_cast<unsigned>(free_room - sent) : 0;
	}
	/* The queue emptied: free_room again. */
	void refill() { _refilled_at = mavlink_test_link::bytes(MAVLINK_COMM_0).size(); }
	int service_data_rate() const override { return 100000; }
	bool service_iridium_mode() const override { return iridium; }
	unsigned service_stream_reserve() const override { return stream_reserve; }
	/* The room as service_free_tx_buf() has it; a test runs the services on one thread, so
	 * nothing else sends in between. */
	bool service_hold_tx(unsigned room) override
	{
		EXPECT_FALSE(_held) << "a hold is not nested";
		_held = service_free_tx_buf() >= room;
		return _held;
	}
	void service_release_tx() override
	{
		EXPECT_TRUE(_held);
		_held = false;
	}

	/* The messages sent since the last call. */
	std::vector<mavlink_message_t> take()
	{
		const std::vector<mavlink_test_link::Bytes> frames = mavlink_test_link::frames(MAVLINK_COMM_0);
		std::vector<mavlink_message_t> out;

		for (size_t i = _taken; i < frames.size(); i++) {
			for (const mavlink_message_t &m : mavlink_test_frames::parse_stream(_parser, frames[i])) {
				out.push_back(m);
			}
		}

		_taken = frames.size();
		return out;
	}

	/* The messages of one id sent since the last call (the others are dropped). */
	std::vector<mavlink_message_t> take(uint32_t msgid)
	{
		std::vector<mavlink_message_t> out;

		for (const mavlink_message_t &m : take()) {
			if (m.msgid == msgid) {
				out.push_back(m);
			}
		}

		return out;
	}

	unsigned free_room{100000};
	unsigned stream_reserve{0};
	bool iridium{false};
	/* The next frames the hooks drop whatever the room: another sender took the room between a
	 * service's check and its send. */
	unsigned drop_frames{0};

private:
	mavlink::FrameParser _parser;
	bool _held{false};
	size_t _taken{0};
	size_t _refilled_at{0};
};

/* A fresh root folder with fs/microsd and etc, removed at the end. */
class RootFolder
{
public:
	RootFolder()
	{
		char tmpl[] = "/tmp/vyr_services_XXXXXX";
		_dir = mkdtemp(tmpl) != nullptr ? tmpl : "";
		std::filesystem::create_directories(_dir + "/fs/microsd");
		std::filesystem::create_directories(_dir + "/etc");
		EXPECT_EQ(vyr_fs_set_root(_dir.c_str()), 0);
	}

	~RootFolder()
	{
		vyr_fs_set_root(nullptr);
		std::error_code ec;
		std::filesystem::remove_all(_dir, ec);
	}

	/* The host path of a board path. */
	std::string host(const std::string &board_path) const { return _dir + board_path; }

	void write(const std::string &board_path, const std::string &bytes) const
	{
		std::filesystem::create_directories(std::filesystem::path(host(board_path)).parent_path());
		std::ofstream(host(board_path), std::ios::binary) << bytes;
	}

	std::string read(const std::string &board_path) const
	{
		std::ifstream in(host(board_path), std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	bool exists(const std::string &board_path) const { return std::filesystem::exists(host(board_path)); }

private:
	std::string _dir;
};

/* Bytes 0, 1, 2 ... of a test file, varied so that a shifted or repeated block shows. */
inline std::string pattern(size_t n)
{
	std::string s(n, '\0');

	for (size_t i = 0; i < n; i++) {
		s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
	}

	return s;
}

} // namespace service_test
