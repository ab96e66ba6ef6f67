// The MAVLink back end of the logger on the test clock: chunking, reliable chunks and their
// acknowledgements, the end of a stream that is not acknowledged.
#include "log_writer_mavlink.h"
#include "stream_station_test_support.h"

#include "../../../platforms/common/vEDO/vEDO_test_support.h"

#include <support/stdout_capture.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

using vyr::logger::LogWriterMavlink;

// Bytes numbered from start, so that a lost or repeated byte shows.
std::vector<uint8_t> message_bytes(size_t n, uint8_t start)
{
	std::vector<uint8_t> b(n);

	for (size_t i = 0; i < n; i++) { b[i] = static_cast<uint8_t>(start + i); }

	return b;
}

class LogWriterMavlinkTest : public vedo_test::BusTest
{
protected:
	void SetUp() override
	{
		BusTest::SetUp();
		// The topic exists before the writer publishes, so that this test sees every chunk.
		_node_fd = orb_subscribe(ORB_ID(vori_stream));
		_stream_sub.subscribe();
	}

	void TearDown() override
	{
		_stream_sub.unsubscribe();
		orb_unsubscribe(_node_fd);
		BusTest::TearDown();
	}

	int _node_fd{-1};

	// Every chunk published so far, in order.
	std::vector<vori_stream_s> chunks()
	{
		vori_stream_s c;

		while (_stream_sub.update(&c)) { _seen.push_back(c); }

		return _seen;
	}

	vEDO::Subscription _stream_sub{ORB_ID(vori_stream)};
	std::vector<vori_stream_s> _seen;
};

TEST_F(LogWriterMavlinkTest, MessagesAreCutIntoChunksThatMarkWhereAMessageBegins)
{
	LogWriterMavlink writer;
	ASSERT_TRUE(writer.init());
	EXPECT_EQ(writer.write_message("x", 1), 0) << "no stream: nothing happens";
	writer.start_log();
	ASSERT_TRUE(writer.is_started());
	EXPECT_TRUE(chunks().empty());

	const std::vector<uint8_t> first = message_bytes(300, 0);
	ASSERT_EQ(writer.write_message(first.data(), first.size()), 0);
	std::vector<vori_stream_s> c = chunks();
	ASSERT_EQ(c.size(), 1u);
	EXPECT_EQ(c[0].msg_sequence, 0);
	EXPECT_EQ(c[0].length, 249);
	EXPECT_EQ(c[0].first_message_offset, 0);
	EXPECT_EQ(c[0].flags, 0);
	EXPECT_EQ(std::vector<uint8_t>(c[0].data, c[0].data + 249), std::vector<uint8_t>(first.begin(), first.begin() + 249));

	// The 51 bytes left over: no message begins there until the next one does, at byte 51.
	const std::vector<uint8_t> second = message_bytes(200, 100);
	ASSERT_EQ(writer.write_message(second.data(), second.size()), 0);
	c = chunks();
	ASSERT_EQ(c.size(), 2u);
	EXPECT_EQ(c[1].msg_sequence, 1);
	EXPECT_EQ(c[1].length, 249);
	EXPECT_EQ(c[1].first_message_offset, 51);

	// A message filling the rest of a chunk exactly, then one that only continues in the next.
	const std::vector<uint8_t> third = message_bytes(249 - 2, 7);
	const std::vector<uint8_t> fourth = message_bytes(300, 9);
	ASSERT_EQ(writer.write_message(third.data(), third.size()), 0);
	ASSERT_EQ(writer.write_message(fourth.data(), fourth.size()), 0);
	c = chunks();
	ASSERT_EQ(c.size(), 4u);
	EXPECT_EQ(c[2].first_message_offset, 2) << "the third begins after the second's last 2 bytes";
	EXPECT_EQ(c[3].first_message_offset, 0) << "the fourth begins a fresh chunk";

	// The whole stream, concatenated by sequence, is the messages back to back.
	std::vector<uint8_t> stream;

	for (const vori_stream_s &chunk : c) { stream.insert(stream.end(), chunk.data, chunk.data + chunk.length); }

	std::vector<uint8_t> expected = first;

	for (const auto *m : {&second, &third, &fourth}) { expected.insert(expected.end(), m->begin(), m->end()); }

	expected.resize(stream.size());
	EXPECT_EQ(stream, expected);

	// Stopping drops the partial chunk; a new stream counts from 0 again.
	writer.stop_log();
	EXPECT_FALSE(writer.is_started());
	writer.start_log();
	const std::vector<uint8_t> fifth = message_bytes(249, 1);
	ASSERT_EQ(writer.write_message(fifth.data(), fifth.size()), 0);
	c = chunks();
	ASSERT_EQ(c.size(), 5u);
	EXPECT_EQ(c[4].msg_sequence, 0);
	EXPECT_EQ(c[4].first_message_offset, 0);
	EXPECT_EQ(std::vector<uint8_t>(c[4].data, c[4].data + 249), fifth) << "nothing of the dropped chunk";
}

TEST_F(LogWriterMavlinkTest, ReliableChunksWaitForTheirOwnAcknowledgementAndSwitchingOffSendsThePartialOne)
{
	LogWriterMavlink writer;
	writer.start_log();
	logger_test::StreamStation station;
	writer.set_need_reliable_transfer(true);

	const std::vector<uint8_t> msg = message_bytes(259, 3);
	ASSERT_EQ(writer.write_message(msg.data(), msg.size()), 0);
	EXPECT_TRUE(vyr_test::wait_for([&] { return station.acked() == 1; }));

	// The 10 bytes pending go out, still to be acknowledged, when the reliable phase ends.
	writer.set_need_reliable_transfer(false);
	EXPECT_TRUE(vyr_test::wait_for([&] { return station.acked() == 2; }));
	const std::vector<vori_stream_s> c = chunks();
	ASSERT_EQ(c.size(), 2u);
	EXPECT_EQ(c[0].flags, vori_stream_s::FLAGS_NEED_ACK);
	EXPECT_EQ(c[1].length, 10);
	EXPECT_EQ(c[1].flags, vori_stream_s::FLAGS_NEED_ACK);
	EXPECT_EQ(c[1].first_message_offset, 255);
	EXPECT_EQ(c[1].msg_sequence, 1);

	// Unreliable: nothing pending is sent by switching off again, and chunks need no answer.
	writer.set_need_reliable_transfer(false);
	ASSERT_EQ(writer.write_message(msg.data(), msg.size()), 0);
	const std::vector<vori_stream_s> after = chunks();
	ASSERT_EQ(after.size(), 3u);
	EXPECT_EQ(after[2].flags, 0);
	EXPECT_EQ(after[2].msg_sequence, 2);
	EXPECT_EQ(station.acked(), 2);
}

TEST_F(LogWriterMavlinkTest, AReliableChunkNeverAcknowledgedEndsTheStreamAfterTwoAndAHalfSeconds)
{
	LogWriterMavlink writer;
	writer.start_log();
	writer.set_need_reliable_transfer(true);
	const uint64_t start = hrt_absolute_time();

	// The station's side: once the chunk is out, an acknowledgement of another chunk, then only
	// time passing, in small steps until the writer gives up, so that the time it gives up at
	// shows. (The writer takes its deadline from the clock after publishing the chunk: a jump of
	// the clock before that, or a clock that stops short of the deadline, would leave it waiting.)
	std::atomic<bool> done{false};
	std::thread station([&] {
		vEDO::Subscription sub{ORB_ID(vori_stream)};
		vEDO::Publication<vori_stream_ack_s> ack_pub{ORB_ID(vori_stream_ack)};
		ASSERT_TRUE(vyr_test::wait_for([&] { return sub.updated(); }));
		vori_stream_ack_s wrong{};
		wrong.msg_sequence = 1;
		ack_pub.publish(wrong);

		while (!done.load()) {
			vyr_test_clock_advance(1000);
			std::this_thread::yield();
		}
	});

	vyr_test::StdoutCapture out;
	const std::vector<uint8_t> msg = message_bytes(249, 0);
	const int result = writer.write_message(msg.data(), msg.size());
	const uint64_t ended_by = hrt_absolute_time() - start;
	done.store(true);
	station.join();

	EXPECT_EQ(result, -2) << "the acknowledgement of another chunk ended the wait";
	EXPECT_GE(ended_by, LogWriterMavlink::kAckTimeoutUs) << "gave up early";
	EXPECT_FALSE(writer.is_started());
	EXPECT_NE(out.text().find("Ack timeout. Stopping mavlink log"), std::string::npos) << out.text();
	EXPECT_EQ(writer.write_message(msg.data(), msg.size()), 0) << "the stream has ended";
	EXPECT_EQ(chunks().size(), 1u);
}

} // namespace
