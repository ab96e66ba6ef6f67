/*
 * Exercises HilLink over a local socket pair, with the link on one end and the test playing the
 * firmware on the other. Messages sent by the link are read back and parsed on a second library
 * channel, while peer_send() writes packed messages for receive() to find. The tests cover field
 * values after a round trip, the choice of the peer, behaviour when nobody drains the socket, and
 * the closing of the far end. Both ends run in one thread, so a test must send first and read
 * afterwards.
 */
#include "hil_link.hpp"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using vyr::sim::HilLink;

// The firmware's end of the link: parses what the simulator sent on a channel of its own, and
// sends frames built with explicit identities.
class HilLinkTest : public ::testing::Test
{
protected:
	// Both ends live in one process and the parser keeps its state per channel, so the test's end
	// needs a different channel from the link's.
	static constexpr uint8_t kPeerChannel = MAVLINK_COMM_1;

	void SetUp() override
	{
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, _fds), 0);
		// Both ends must be non-blocking: receive() and peer_messages() read until nothing is
		// left, and on a blocking socket that last read would hang the test.
		fcntl(_fds[0], F_SETFL, O_NONBLOCK);
		fcntl(_fds[1], F_SETFL, O_NONBLOCK);
		mavlink_reset_channel(kPeerChannel);
		_link = std::make_unique<HilLink>(_fds[0], MAVLINK_COMM_0);
	}

	void TearDown() override
	{
		_link.reset();
		close(_fds[0]);

		// A test that closed the peer's end itself leaves -1 here, which prevents a second close.
		if (_fds[1] >= 0) {
			close(_fds[1]);
		}
	}

	// Every message the simulator's frames hold so far.
	std::vector<mavlink_message_t> peer_messages()
	{
		std::vector<mavlink_message_t> out;
		uint8_t buf[4096];
		ssize_t n;
		mavlink_message_t msg;
		mavlink_status_t status{};

		while ((n = read(_fds[1], buf, sizeof(buf))) > 0) {
			for (ssize_t i = 0; i < n; i++) {
				if (mavlink_parse_char(kPeerChannel, buf[i], &msg, &status)) {
					out.push_back(msg);

					while (mavlink_parse_pending(kPeerChannel, &msg, &status)) {
						out.push_back(msg);
					}
				}
			}
		}

		// The parser's own drop count is taken after each drain, so a test can tell a damaged
		// frame from one that was never sent.
		_peer_drops = mavlink_get_channel_status(kPeerChannel)->packet_rx_drop_count;
		return out;
	}

	void peer_send(const mavlink_message_t &msg)
	{
		uint8_t buf[MAVLINK_MAX_PACKET_LEN];
		const uint16_t len = mavlink_msg_to_send_buffer(buf, &msg);
		ASSERT_EQ(write(_fds[1], buf, len), static_cast<ssize_t>(len));
	}

	// ctx must point to a vector of messages that outlives the receive() call.
	static void collect(void *ctx, const mavlink_message_t &msg)
	{
		static_cast<std::vector<mavlink_message_t> *>(ctx)->push_back(msg);
	}

	int _fds[2] {-1, -1};
	std::unique_ptr<HilLink> _link;
	unsigned _peer_drops{0};
};

TEST_F(HilLinkTest, SensorReadingsArriveAsTheFirmwareDecodesThem)
{
	mavlink_hil_sensor_t s{};
	s.time_usec = 123456789;
	s.xacc = 0.25f;
	s.zacc = -9.80665f;
	s.ygyro = -0.5f;
	s.zmag = 0.42f;
	s.abs_pressure = 966.1f;
	s.temperature = 25.f;
	s.fields_updated = 0x1BFF;
	ASSERT_TRUE(_link->send_sensor(s));

	mavlink_hil_gps_t g{};
	g.lat = 465000000;
	g.lon = 66000000;
	g.fix_type = 3;
	g.vd = -120;
	ASSERT_TRUE(_link->send_gps(g));

	const std::vector<mavlink_message_t> got = peer_messages();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].sysid, HilLink::kSystemId);
	EXPECT_EQ(got[0].compid, HilLink::kComponentId);
	// The sequence number is one byte and wraps from 255 to 0, hence the cast of the sum.
	EXPECT_EQ(got[1].seq, static_cast<uint8_t>(got[0].seq + 1));

	mavlink_hil_sensor_t rs;
	ASSERT_EQ(got[0].msgid, MAVLINK_MSG_ID_HIL_SENSOR);
	mavlink_msg_hil_sensor_decode(&got[0], &rs);
	// Exact comparison is right even for the floats, since the message carries their bits
	// unchanged.
	EXPECT_EQ(rs.time_usec, s.time_usec);
	EXPECT_EQ(rs.xacc, s.xacc);
	EXPECT_EQ(rs.zacc, s.zacc);
	EXPECT_EQ(rs.ygyro, s.ygyro);
	EXPECT_EQ(rs.zmag, s.zmag);
	EXPECT_EQ(rs.abs_pressure, s.abs_pressure);
	EXPECT_EQ(rs.fields_updated, s.fields_updated);

	mavlink_hil_gps_t rg;
	ASSERT_EQ(got[1].msgid, MAVLINK_MSG_ID_HIL_GPS);
	mavlink_msg_hil_gps_decode(&got[1], &rg);
	EXPECT_EQ(rg.lat, g.lat);
	EXPECT_EQ(rg.lon, g.lon);
	EXPECT_EQ(rg.fix_type, 3);
	EXPECT_EQ(rg.vd, -120);
}

TEST_F(HilLinkTest, RequestsGoToTheAutopilotWhoseHeartbeatCameFirst)
{
	// A ground station's heartbeat (no autopilot) does not count; the flight controller's does.
	const struct {
		uint8_t sysid;
		uint8_t autopilot;
	} heartbeats[] = {{255, MAV_AUTOPILOT_INVALID}, {7, 12}, {9, 12}};

	// System 255 is skipped for its invalid autopilot, 7 is recorded, and 9 comes too late because
	// the peer is already known. All three still reach the handler, so receive() returns 3.
	for (const auto &h : heartbeats) {
		mavlink_heartbeat_t hb{};
		hb.autopilot = h.autopilot;
		mavlink_message_t msg;
		mavlink_msg_heartbeat_encode(h.sysid, 1, &msg, &hb);
		peer_send(msg);
	}

	std::vector<mavlink_message_t> received;
	EXPECT_EQ(_link->receive(collect, &received), 3);
	ASSERT_EQ(received.size(), 3u);
	EXPECT_EQ(_link->peer_system(), 7);

	ASSERT_TRUE(_link->set_message_interval(MAVLINK_MSG_ID_SERVO_OUTPUT_RAW, 2500));
	const std::vector<mavlink_message_t> got = peer_messages();
	ASSERT_EQ(got.size(), 1u);

	mavlink_command_long_t cmd;
	mavlink_msg_command_long_decode(&got[0], &cmd);
	EXPECT_EQ(cmd.command, MAV_CMD_SET_MESSAGE_INTERVAL);
	EXPECT_EQ(cmd.target_system, 7);
	EXPECT_EQ(cmd.target_component, MAV_COMP_ID_AUTOPILOT1);
	EXPECT_EQ(cmd.param1, static_cast<float>(MAVLINK_MSG_ID_SERVO_OUTPUT_RAW));
	EXPECT_EQ(cmd.param2, 2500.f);
}

TEST_F(HilLinkTest, AFullLinkQueuesThenDropsWholeFramesAndNeverCutsOne)
{
	// Nobody reads: the socket's buffer fills, then the queue, then frames are dropped.
	mavlink_hil_sensor_t s{};
	s.fields_updated = 0x1BFF;
	s.xacc = 1.f;
	unsigned accepted = 0;
	unsigned refused = 0;

	// The loop stops at the tenth refusal; 20000 only bounds it should the link never refuse. Each
	// reading carries its index as its time, which identifies it after the drain.
	for (int i = 0; i < 20000 && refused < 10; i++) {
		s.time_usec = static_cast<uint64_t>(i);

		if (_link->send_sensor(s)) {
			accepted++;

		} else {
			refused++;
		}
	}

	ASSERT_EQ(refused, 10u) << "the link must drop when nothing drains it";
	// Each refused send adds exactly one to the drop counter.
	EXPECT_EQ(_link->dropped(), 10u);

	// Drained, every accepted frame arrives whole and in order, with no checksum failure.
	std::vector<mavlink_message_t> got;

	// Queue and socket empty in turns: flush() moves what the socket takes, then reading makes
	// room for the next flush(). The round limit ends the loop if frames went missing.
	for (int round = 0; round < 1000 && got.size() < accepted; round++) {
		_link->flush();
		const std::vector<mavlink_message_t> more = peer_messages();
		got.insert(got.end(), more.begin(), more.end());
	}

	EXPECT_EQ(_peer_drops, 0u);
	ASSERT_EQ(got.size(), accepted);

	// Strictly rising times rule out both reordering and duplicates; refused readings may leave
	// gaps.
	for (size_t i = 1; i < got.size(); i++) {
		mavlink_hil_sensor_t a, b;
		mavlink_msg_hil_sensor_decode(&got[i - 1], &a);
		mavlink_msg_hil_sensor_decode(&got[i], &b);
		ASSERT_LT(a.time_usec, b.time_usec) << i;
	}
}

TEST_F(HilLinkTest, TheFirmwareClosingTheLinkEndsTheReceiving)
{
	std::vector<mavlink_message_t> received;
	// An idle socket reads EAGAIN, which is a count of zero and not a closed link.
	EXPECT_EQ(_link->receive(collect, &received), 0) << "nothing waits yet";
	close(_fds[1]);
	_fds[1] = -1;
	EXPECT_EQ(_link->receive(collect, &received), HilLink::kClosed);
}

} // namespace
