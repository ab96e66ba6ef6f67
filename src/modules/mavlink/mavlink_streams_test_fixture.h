/*
 * Tests only: a link on a port of the test's own (ONBOARD, 100000 B/s unless the test names other
 * options, real clock) and the ground station's end of it; records are published on the bus and
 * the messages read at the other end. The bus keeps its records between tests, so each test waits
 * for a message that shows what it published.
 */
#pragma once

#include "mavlink_test_peer.h"

#include <functional>
#include <memory>
#include <string>

namespace streams_test
{

using mavlink_test::frame;
using mavlink_test::LinkConsole;
using mavlink_test::Peer;
using mavlink_test::Received;
using mavlink_test::kPort;

template<class T>
T decoded(const Received *r, void (*decode)(const mavlink_message_t *, T *))
{
	T out{};
	decode(&r->msg, &out);
	return out;
}

class StreamsTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(vyr_serial_port_create(kPort), 0);
		ASSERT_EQ(console.run(std::string("start -d ") + kPort + " " + start_options()), 0) << console.text();
		peer = std::make_unique<Peer>(mavlink_test::g_root + kPort);
	}

	void TearDown() override
	{
		console.run("stop-all");
		peer.reset();
		vyr_serial_port_remove(kPort);
	}

	/* The options of `mavlink start` besides the port. */
	virtual std::string start_options() const { return "-m onboard -r 100000"; }

	void rate(const char *stream, const char *hz)
	{
		ASSERT_EQ(console.run(std::string("stream -d ") + kPort + " -s " + stream + " -r " + hz), 0);
	}

	/* REQUEST_MESSAGE for the message id with the request's second parameter. */
	void request_message(uint32_t msgid, float param2 = 0.0f)
	{
		mavlink_command_long_t cmd{};
		cmd.command = MAV_CMD_REQUEST_MESSAGE;
		cmd.param1 = static_cast<float>(msgid);
		cmd.param2 = param2;
		cmd.target_system = 1;
		cmd.target_component = 1;
		ASSERT_TRUE(peer->send(frame(MAVLINK_MSG_ID_COMMAND_LONG, mavlink_msg_command_long_pack_payload, cmd)));
	}

	// The first message of the id that satisfies pred, from now on or from the peer's mark
	// start: messages a publication leads to may have been read while waiting for another.
	template<class T>
	bool wait_message(uint32_t msgid, void (*decode)(const mavlink_message_t *, T *), T &out,
			  const std::function<bool(const T &)> &pred, int timeout_ms = 3000, size_t start = SIZE_MAX)
	{
		size_t from = start == SIZE_MAX ? peer->mark() : start;
		const Received *r = peer->wait_for([&](const mavlink_message_t & m) {
			if (m.msgid != msgid) {
				return false;
			}

			T v{};
			decode(&m, &v);
			return pred(v);
		}, timeout_ms, &from);

		if (r != nullptr) {
			decode(&r->msg, &out);
		}

		return r != nullptr;
	}

	LinkConsole console;
	std::unique_ptr<Peer> peer;
};

} // namespace streams_test
