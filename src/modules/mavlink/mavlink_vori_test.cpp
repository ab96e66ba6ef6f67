// Log streaming on a test link: the message budget, the wait for the logger, one stream in the
// system, acknowledged chunks and their resends, and the budget per 100 ms.
#include "mavlink_service_test_link.h"
#include "mavlink_vori.h"

#include <support/platform_environment.h>
#include <support/stdout_capture.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using service_test::TestLink;

// For the whole program: the bus the streams and the event records travel on.
VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000);

// Not 0, because the stream stores the time of a send and reads 0 as no chunk waiting.
constexpr hrt_abstime kStart = 5000000;

class VOriTest : public ::testing::Test
{
protected:
	// The stream is a static instance that outlives the fixture. Left running, it would refer to a
	// destroyed link and make try_start() fail in the next test, so both links are stopped,
	// whichever owns it.
	void TearDown() override
	{
		MavlinkVOri::stop(link);
		MavlinkVOri::stop(other);
	}

	// The default rate gives a budget of 27 messages, more than the tests that use it publish, so
	// only BudgetLimitsEveryHundredMilliseconds meets the limit. sent() checks the target ids 255
	// and 190 again.
	MavlinkVOri *start(int datarate = 100000)
	{
		return MavlinkVOri::try_start(link, datarate, MavlinkVOri::kMaxRateFactor, 255, 190, kStart);
	}

	void publish_chunk(uint8_t flags = 0)
	{
		vori_stream_s chunk{};
		// handle_update() drops a chunk whose timestamp is 0.
		chunk.timestamp = 1;
		chunk.msg_sequence = _sequence++;
		chunk.length = 249;
		chunk.first_message_offset = 3;
		chunk.flags = flags;
		// The data repeats the low byte of the sequence, so sent() can tell from the last byte
		// that the whole array of the right chunk arrived.
		memset(chunk.data, chunk.msg_sequence & 0xff, sizeof(chunk.data));
		_chunks.publish(chunk);
	}

	void ack(uint16_t sequence)
	{
		mavlink_logging_ack_t a{};
		a.target_system = 1;
		a.target_component = 1;
		a.sequence = sequence;
		MavlinkVOri::handle_ack(link, a);
	}

	/* LOGGING_DATA (acked = false) or LOGGING_DATA_ACKED messages sent: their sequences. */
	std::vector<uint16_t> sent(bool acked)
	{
		std::vector<uint16_t> out;

		// The tests rely on take() handing out a message once: a second call shows only what was
		// sent since.
		for (const mavlink_message_t &m : link.take(acked ? MAVLINK_MSG_ID_LOGGING_DATA_ACKED : MAVLINK_MSG_ID_LOGGING_DATA)) {
			mavlink_logging_data_t d;
			mavlink_msg_logging_data_decode(&m, &d); // both messages have the same layout
			EXPECT_EQ(d.target_system, 255);
			EXPECT_EQ(d.target_component, 190);
			EXPECT_EQ(d.length, 249);
			EXPECT_EQ(d.first_message_offset, 3);
			EXPECT_EQ(d.data[248], d.sequence & 0xff);
			out.push_back(d.sequence);
		}

		return out;
	}

	TestLink link;
	TestLink other;
	vEDO::Publication<vori_stream_s> _chunks{ORB_ID(vori_stream)};
	uint16_t _sequence{0};
};

TEST(VOriBudget, MessagesPerHundredMillisecondsFollowTheDataRate)
{
	// At a factor of 0.7 and 267 bytes a message, 100000 bytes/s gives 26.2, rounded up to 27, and
	// 2880 gives 0.76, rounded up to 1.
	const struct {
		int datarate;
		int messages;
	} cases[] = {{100000, 27}, {46080, 13}, {2880, 1}, {100, 1}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.datarate);
		EXPECT_EQ(MavlinkVOri::max_messages_for(c.datarate, MavlinkVOri::kMaxRateFactor), c.messages);
	}
}

TEST_F(VOriTest, WithoutTheLoggersAnswerTheStreamEndsAfter300Milliseconds)
{
	MavlinkVOri *stream = start();
	ASSERT_NE(stream, nullptr);
	// A chunk is ready, so an empty link proves that the stream held it back.
	publish_chunk();
	// Exactly 300 ms is still in time; one microsecond more is not.
	EXPECT_EQ(stream->handle_update(kStart + 300000), 0);
	EXPECT_TRUE(link.take().empty()); // nothing before the logger's answer

	vyr_test::StdoutCapture capture;
	EXPECT_EQ(stream->handle_update(kStart + 300001), -1);
	EXPECT_NE(capture.text().find("no ack from logger (is it running?)"), std::string::npos);
}

TEST_F(VOriTest, OneStreamInTheSystem)
{
	ASSERT_NE(start(), nullptr);
	EXPECT_EQ(MavlinkVOri::try_start(other, 100000, MavlinkVOri::kMaxRateFactor, 255, 190, kStart), nullptr);
	MavlinkVOri::stop(other); // not its stream: stays
	// The owner gets no second stream either.
	EXPECT_EQ(start(), nullptr);
	MavlinkVOri::stop(link);
	EXPECT_NE(MavlinkVOri::try_start(other, 100000, MavlinkVOri::kMaxRateFactor, 255, 190, kStart), nullptr);
}

TEST_F(VOriTest, ChunksQueuedBeforeTheStartAreNotSent)
{
	// Sequences 0 and 1 are in the queue before the stream exists; its constructor reads past
	// them, so 2 is the first one sent.
	publish_chunk();
	publish_chunk();
	MavlinkVOri *stream = start();
	ASSERT_NE(stream, nullptr);
	stream->start_ack_received();
	publish_chunk();
	EXPECT_EQ(stream->handle_update(kStart + 1000), 0);
	EXPECT_EQ(sent(false), (std::vector<uint16_t> {2}));
}

TEST_F(VOriTest, BudgetLimitsEveryHundredMilliseconds)
{
	MavlinkVOri *stream = start(46080);
	ASSERT_NE(stream, nullptr);
	EXPECT_EQ(stream->max_num_messages(), 13);
	stream->start_ack_received();

	// 16 chunks against a budget of 13 leave three for the next window.
	for (int i = 0; i < 16; i++) {
		publish_chunk();
	}

	// This pass uses up the budget, so the pass 1 ms later sends nothing although chunks wait.
	EXPECT_EQ(stream->handle_update(kStart + 1000), 0);
	EXPECT_EQ(sent(false).size(), 13u);
	EXPECT_EQ(stream->handle_update(kStart + 2000), 0);
	EXPECT_TRUE(sent(false).empty());

	// The window closes with the budget used up: the whole share.
	EXPECT_EQ(stream->handle_update(kStart + 100000), 0);
	EXPECT_FLOAT_EQ(stream->current_rate_factor(), 0.7f);
	// The window is closed after the send loop, so this pass still ran under the old budget and
	// the remaining chunks go out in the next one.
	const std::vector<uint16_t> rest = sent(false);
	EXPECT_TRUE(rest.empty());

	EXPECT_EQ(stream->handle_update(kStart + 100001), 0);
	EXPECT_EQ(sent(false), (std::vector<uint16_t> {13, 14, 15}));
	// The second window began at 100000 and closes here with 3 of 13 messages used.
	EXPECT_EQ(stream->handle_update(kStart + 200000), 0);
	EXPECT_FLOAT_EQ(stream->current_rate_factor(), 3.0f / 13.0f * 0.7f);
}

TEST_F(VOriTest, AcknowledgedChunkWaitsForTheStationAndReachesTheLogger)
{
	MavlinkVOri *stream = start();
	ASSERT_NE(stream, nullptr);
	stream->start_ack_received();
	vEDO::Subscription acks{ORB_ID(vori_stream_ack)};
	vori_stream_ack_s old;

	// Acknowledgements left by an earlier test must not pass for this one's.
	while (acks.update(&old)) {
	}

	publish_chunk(vori_stream_s::FLAGS_NEED_ACK);
	// A plain chunk behind the acknowledged one shows whether the stream really stops.
	publish_chunk();
	EXPECT_EQ(stream->handle_update(kStart + 1000), 0);
	EXPECT_EQ(sent(true), (std::vector<uint16_t> {0}));
	EXPECT_TRUE(sent(false).empty()); // held back until the acknowledgement

	ack(7); // another sequence: not counted
	EXPECT_EQ(stream->handle_update(kStart + 2000), 0);
	EXPECT_TRUE(sent(false).empty());
	vori_stream_ack_s out;
	EXPECT_FALSE(acks.update(&out));

	ack(0);
	ASSERT_TRUE(acks.update(&out));
	EXPECT_EQ(out.msg_sequence, 0);
	// The acknowledgement itself sends nothing; this pass sees the flag, ends the wait and goes on
	// with sequence 1.
	EXPECT_EQ(stream->handle_update(kStart + 3000), 0);
	EXPECT_EQ(sent(false), (std::vector<uint16_t> {1}));
	EXPECT_TRUE(sent(true).empty());
}

TEST_F(VOriTest, StationThatNeverAcknowledgesEndsTheStreamAfterFiftyTransmissions)
{
	MavlinkVOri *stream = start();
	ASSERT_NE(stream, nullptr);
	stream->start_ack_received();
	publish_chunk(vori_stream_s::FLAGS_NEED_ACK);
	hrt_abstime t = kStart + 1000;
	ASSERT_EQ(stream->handle_update(t), 0);

	// Sent again every 50 ms, no sooner.
	EXPECT_EQ(stream->handle_update(t + 50000), 0);
	// This also takes the first transmission off the link, so the list below holds resends only.
	EXPECT_EQ(sent(true).size(), 1u);
	int ret = 0;

	// The limit of 100 only keeps a failing test from looping forever: 49 passes resend and the
	// fiftieth returns the error.
	for (int i = 0; i < 100 && ret == 0; i++) {
		// One microsecond past the timeout, so each pass finds it expired.
		t += 50001;
		ret = stream->handle_update(t);
	}

	EXPECT_EQ(ret, -ETIMEDOUT);
	const std::vector<uint16_t> transmissions = sent(true);
	EXPECT_EQ(transmissions.size(), 49u); // after the first: 50 in all
	// Each resend carries the same sequence, 0.
	EXPECT_EQ(transmissions, std::vector<uint16_t>(transmissions.size(), 0));
}

} // namespace
