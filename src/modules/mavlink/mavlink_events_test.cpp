// The events protocol on a test link: the shared buffer and its copier, EVENT for every new
// event, CURRENT_EVENT_SEQUENCE, losses when the buffer runs over, and re-send requests.
#include "mavlink_events.h"
#include "mavlink_service_test_link.h"

#include <support/stdout_capture.h>
#include <vyr_platform_common/events.h>

#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

namespace
{

using service_test::TestLink;

// More than the 3 s interval past zero, where the sender's timer starts, so the first update
// announces at once.
constexpr hrt_abstime kStart = 5000000;

class EventsTest : public ::testing::Test
{
protected:
	// Without the allocation insert_event() would drop every event and leave the latest sequence
	// unchanged.
	void SetUp() override { ASSERT_EQ(buffer.init(), 0); }

	/* Publishes (as the topic would carry it) the next event of the system's sequence. */
	void publish(uint32_t id, uint8_t levels = 0x66)
	{
		event_s e{};
		e.timestamp = 1234567;
		e.id = id;
		// Incremented first, so the first event differs from kInitialSequence and the sender
		// notices it. Disabled events use up a number too, as they do on the topic.
		e.event_sequence = ++topic_sequence;
		e.log_levels = levels;

		for (int i = 0; i < 25; i++) {
			// Each byte differs from its neighbour, so shifted or cut arguments would show.
			e.arguments[i] = static_cast<uint8_t>(id + i);
		}

		copier.add(buffer, e);
	}

	std::vector<mavlink_event_t> events_sent()
	{
		std::vector<mavlink_event_t> out;

		for (const mavlink_message_t &m : sent(MAVLINK_MSG_ID_EVENT)) {
			mavlink_event_t e;
			mavlink_msg_event_decode(&m, &e);
			out.push_back(e);
		}

		return out;
	}

	std::vector<mavlink_current_event_sequence_t> sequences_sent()
	{
		std::vector<mavlink_current_event_sequence_t> out;

		for (const mavlink_message_t &m : sent(MAVLINK_MSG_ID_CURRENT_EVENT_SEQUENCE)) {
			mavlink_current_event_sequence_t c;
			mavlink_msg_current_event_sequence_decode(&m, &c);
			out.push_back(c);
		}

		return out;
	}

	/* The messages of one id among what was sent since the last look. */
	std::vector<mavlink_message_t> sent(uint32_t msgid)
	{
		std::vector<mavlink_message_t> all = link.take();
		// Messages of other ids are kept for later calls; otherwise asking for events first would
		// lose the sequence announcements taken along with them.
		_pending.insert(_pending.end(), all.begin(), all.end());
		std::vector<mavlink_message_t> out;
		std::vector<mavlink_message_t> rest;

		for (const mavlink_message_t &m : _pending) {
			(m.msgid == msgid ? out : rest).push_back(m);
		}

		_pending = rest;
		return out;
	}

	std::vector<mavlink_message_t> sent_errors() { return sent(MAVLINK_MSG_ID_RESPONSE_EVENT_ERROR); }

	void request(uint16_t first, uint16_t last)
	{
		mavlink_request_event_t r{};
		r.target_system = 1;
		r.target_component = 1;
		r.first_sequence = first;
		r.last_sequence = last;
		mavlink_message_t msg;
		// The sender 255/190 is what the error answer must carry back as its target.
		mavlink_msg_request_event_encode(255, 190, &msg, &r);
		protocol.handle_request_event(msg);
	}

	TestLink link;
	events::EventBuffer buffer{20};
	events::EventCopier copier;
	events::SendProtocol protocol{buffer, link};
	uint16_t topic_sequence{events::kInitialSequence};
	std::vector<mavlink_message_t> _pending;
};

TEST_F(EventsTest, CurrentSequenceEveryThreeSecondsTheFirstWithTheResetFlag)
{
	protocol.update(kStart);
	std::vector<mavlink_current_event_sequence_t> seq = sequences_sent();
	ASSERT_EQ(seq.size(), 1u);
	EXPECT_EQ(seq[0].sequence, events::kInitialSequence);
	EXPECT_EQ(seq[0].flags, 1); // nothing stored yet

	// Exactly 3000000 after the last announcement is not enough, because the comparison is
	// strictly greater.
	protocol.update(kStart + 3000000);
	EXPECT_TRUE(sequences_sent().empty());

	// The first event resets the station's count at once.
	publish(events::ID("mavlink_param_rc_chan_out_of_bounds"));
	// The periodic announcement would be due now as well, but the one for the first event restarts
	// the timer, so only one goes out. The buffer is no longer empty, so the flag comes from the
	// first-event case alone.
	protocol.update(kStart + 3000001);
	seq = sequences_sent();
	ASSERT_EQ(seq.size(), 1u);
	EXPECT_EQ(seq[0].flags, 1);
	EXPECT_EQ(seq[0].sequence, static_cast<uint16_t>(events::kInitialSequence + 1));

	// Counted from 3000001, this is again exactly the interval; one microsecond later it is
	// exceeded.
	protocol.update(kStart + 6000001);
	EXPECT_TRUE(sequences_sent().empty());
	protocol.update(kStart + 6000002);
	seq = sequences_sent();
	ASSERT_EQ(seq.size(), 1u);
	EXPECT_EQ(seq[0].flags, 0);
}

TEST_F(EventsTest, EveryEventReachesTheGroundOnceWithItsFields)
{
	// The system's id rule: component 1, the low 24 bits of the name's hash.
	EXPECT_EQ(events::ID("mavlink_param_rc_chan_out_of_bounds"), 18346249u);

	publish(18346249, 0x43);
	protocol.update(kStart);
	std::vector<mavlink_event_t> sent = events_sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].id, 18346249u);
	EXPECT_EQ(sent[0].log_levels, 0x43);
	// 1234567 microseconds divided by 1000, with the fraction cut off.
	EXPECT_EQ(sent[0].event_time_boot_ms, 1234u);
	EXPECT_EQ(sent[0].sequence, static_cast<uint16_t>(events::kInitialSequence + 1));
	EXPECT_EQ(sent[0].arguments[0], static_cast<uint8_t>(18346249));
	EXPECT_EQ(sent[0].arguments[24], static_cast<uint8_t>(18346249 + 24));
	// The message has room for more arguments than an event stores; the rest stays zero.
	EXPECT_EQ(sent[0].arguments[25], 0);

	// Across the wrap of the sequence, with disabled events in between that leave no gap.
	for (uint32_t i = 0; i < 15; i++) {
		// i = 1, 5, 9 and 13 are disabled, which leaves 11 of the 15 to be sent.
		publish(100 + i, i % 4 == 1 ? 0x99 : 0x66);
	}

	protocol.update(kStart + 10000);
	sent = events_sent();
	ASSERT_EQ(sent.size(), 11u);

	for (size_t i = 0; i < sent.size(); i++) {
		// The first event took the offset 1, so these start at 2. At i = 8 the sequence is 65535
		// and at i = 9 it is 0.
		EXPECT_EQ(sent[i].sequence, static_cast<uint16_t>(events::kInitialSequence + 2 + i));
		EXPECT_NE(sent[i].id % 4, 1u); // 101, 105, ... were disabled
	}

	EXPECT_EQ(buffer.get_latest_sequence(), static_cast<uint16_t>(events::kInitialSequence + 12));
}

TEST_F(EventsTest, EventsWaitForTransmitRoom)
{
	publish(1);
	// Takes the first event and its announcement out of the way, so that only EVENT frames compete
	// for the room in the later passes, which fall within the 3 s interval.
	protocol.update(kStart);
	ASSERT_EQ(events_sent().size(), 1u);

	publish(2);
	publish(3);
	link.free_room = 64; // one EVENT frame takes 65 bytes
	link.refill();
	protocol.update(kStart + 10000);
	EXPECT_TRUE(events_sent().empty());

	link.free_room = 65;
	link.refill();
	protocol.update(kStart + 20000);
	// Room for a single frame lets one event out; the other stays in the buffer until the room is
	// refilled.
	EXPECT_EQ(events_sent().size(), 1u);
	link.refill();
	protocol.update(kStart + 30000);
	EXPECT_EQ(events_sent().size(), 1u);
}

TEST_F(EventsTest, EventsOverwrittenBetweenTwoPassesAreReportedAndTheRestSent)
{
	// Needed before the flood: a link that has sent nothing yet would jump to the newest event and
	// report no loss.
	publish(1);
	protocol.update(kStart);
	ASSERT_EQ(events_sent().size(), 1u);
	const uint16_t first_new = static_cast<uint16_t>(topic_sequence + 1);

	// 25 events in 20 slots overwrite the ids 1000 to 1004, so 1005 to 1024 are left to send.
	for (uint32_t i = 0; i < 25; i++) {
		publish(1000 + i);
	}

	vyr_test::StdoutCapture capture;
	protocol.update(kStart + 10000);
	const std::string text = capture.text();
	const std::vector<mavlink_event_t> sent = events_sent();

	ASSERT_EQ(sent.size(), 20u);
	EXPECT_EQ(sent.front().id, 1005u);
	EXPECT_EQ(sent.back().id, 1024u);
	// The first warning names the first missing sequence and the latest one; the other four losses
	// appear only in the total.
	EXPECT_NE(text.find("Event dropped (" + std::to_string(static_cast<int>(first_new)) + ", "
			    + std::to_string(static_cast<int>(topic_sequence)) + ")"), std::string::npos) << text;
	// The total is printed after the loop has caught up, so its sequence is the latest.
	EXPECT_NE(text.find("Dropped 5 events (seq=" + std::to_string(static_cast<int>(topic_sequence)) + ")"),
		  std::string::npos) << text;
}

TEST_F(EventsTest, RequestsAreAnsweredWithStoredEventsOrTheOldestAvailable)
{
	for (uint32_t i = 0; i < 30; i++) {
		publish(2000 + i);
	}

	const uint16_t latest = buffer.get_latest_sequence();
	// Of 30 events the last 20 remain, ids 2010 to 2029, so the oldest lies 19 before the latest.
	const uint16_t oldest = static_cast<uint16_t>(latest - 19);
	link.take();

	// Three sequences, of which the first is already overwritten: one error and two events. No
	// update() ran before, as requests are served straight from the buffer.
	request(static_cast<uint16_t>(oldest - 1), static_cast<uint16_t>(oldest + 1));
	const std::vector<mavlink_event_t> sent = events_sent();
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].sequence, oldest);
	EXPECT_EQ(sent[0].id, 2010u);
	EXPECT_EQ(sent[1].sequence, static_cast<uint16_t>(oldest + 1));

	const std::vector<mavlink_message_t> errors = sent_errors();
	ASSERT_EQ(errors.size(), 1u);
	mavlink_response_event_error_t error;
	mavlink_msg_response_event_error_decode(&errors[0], &error);
	EXPECT_EQ(error.sequence, static_cast<uint16_t>(oldest - 1));
	EXPECT_EQ(error.sequence_oldest_available, oldest);
	EXPECT_EQ(error.target_system, 255);
	EXPECT_EQ(error.target_component, 190);
	EXPECT_EQ(error.reason, 0);
}

TEST_F(EventsTest, IridiumLinkSendsNoEvents)
{
	link.iridium = true;
	publish(1);
	protocol.update(kStart);
	publish(2);
	// Ten seconds on, an announcement would be overdue on an ordinary link, so the empty result
	// covers announcements as well as events.
	protocol.update(kStart + 10000000);
	EXPECT_TRUE(link.take().empty());
}

} // namespace
