// The client session against the agent stand-in on an in-memory serial line with a hand-driven
// clock: the frames it sends compared byte for byte with frames written out by hand from the
// protocol's layouts, the answers it takes, its reliable stream's recovery, time sync and pings.
#include "xrce_session.hpp"
#include "test_support/xrce_test_agent.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace xrce;
using xrce_test::Bytes;
using xrce_test::hex;
using xrce_test::to_hex;

// One topic callback as the fixture records it. The payload is copied into an owned vector, so a
// test can still compare it after the run that delivered it has returned.
struct Received {
	uint16_t object_id;
	uint16_t request_id;
	uint8_t stream_id;
	Bytes data;
};

class XrceSessionTest : public ::testing::Test
{
protected:
	XrceSessionTest()
	{
		// The offset is read again at each call, so a test can move the agent's clock away from
		// the client's later on just by assigning agent_offset_ns.
		agent.clock_ns = [this] { return clock.now_ns() + agent_offset_ns; };
		session.init(transport, 1);
	}

	// The session created, its four streams made, topic and request callbacks recording.
	void open_session()
	{
		// A failed ASSERT_TRUE leaves only this helper, not the test that called it. The stream
		// ids then keep their initial 0 and the test runs on with them.
		ASSERT_TRUE(session.create());
		// 2048 bytes shared by a history of 4 give slots of 512 bytes. The test of the full
		// history counts on both numbers, so changing either one changes what it proves.
		reliable_out = session.create_output_reliable_stream(reliable_out_buffer, sizeof(reliable_out_buffer), 4);
		best_effort_out = session.create_output_best_effort_stream(best_effort_buffer, sizeof(best_effort_buffer));
		reliable_in = session.create_input_reliable_stream(reliable_in_buffer, sizeof(reliable_in_buffer), 4);
		best_effort_in = session.create_input_best_effort_stream();
		session.set_topic_callback([](Session &, ObjectId id, uint16_t request_id, uint8_t stream_id, const uint8_t *data,
		size_t length, void *arg) {
			// The lambda captures nothing and reaches the fixture through arg, which is the this
			// pointer handed over at registration.
			static_cast<XrceSessionTest *>(arg)->received.push_back(
				Received{id.raw(), request_id, stream_id, Bytes(data, data + length)});
		}, this);
		// Drops the frames of the session's creation, so that the first sent() in a test returns
		// nothing but what the test itself caused.
		port.clear_frames();
	}

	// Waits for the statuses of the given requests; true when all succeeded.
	bool statuses(std::vector<uint16_t> requests)
	{
		// One status slot per request, in the same order. The values are thrown away, so a test
		// that needs the reason of a refusal calls the session directly.
		std::vector<uint8_t> status(requests.size());
		return session.run_session_until_all_status(1000, requests.data(), status.data(), requests.size());
	}

	// The frames the client sent since the last clear, as hex.
	std::vector<std::string> sent()
	{
		std::vector<std::string> out;

		for (const Bytes &f : port.frames_from_client()) {
			out.push_back(to_hex(f));
		}

		// Clearing after the copy makes successive calls return disjoint lists: a frame is seen by
		// one call and never again by a later one.
		port.clear_frames();
		return out;
	}

	// The frames the client sent, without the agent-driven ACKNACKs, as hex.
	std::vector<std::string> sent_without_acknacks()
	{
		std::vector<std::string> out;

		for (const std::string &f : sent()) {
			// An ACKNACK's message starts with session 81, stream 00 and sequence number 00 00,
			// followed by 0a 01. The text is searched for anywhere because the serial frame's own
			// header stands before the message.
			if (f.find("81 00 00 00 0a 01") == std::string::npos) {
				out.push_back(f);
			}
		}

		return out;
	}

	// Wraps a message in a serial frame. The default addresses are those of a frame from the agent
	// (0) to the client (1), ready to inject; to build a frame expected from the client, pass 1,
	// 0.
	static Bytes frame(const Bytes &message, uint8_t source = 0, uint8_t destination = 1)
	{
		Bytes out(frame_capacity(message.size()));
		// The buffer starts at the capacity for this message size and is then cut to the length
		// that frame_encode returns, so comparisons see no unused tail.
		out.resize(frame_encode(source, destination, message.data(), message.size(), out.data(), out.size()));
		return out;
	}

	// Members are built in the order they are declared: the port takes the agent and the clock,
	// the transport takes the port and the clock, and the session takes the clock. Moving one
	// above something it refers to would hand out an object that is not built yet.
	xrce_test::TestAgent agent;
	xrce_test::ManualClock clock;
	xrce_test::MemoryPort port{agent, clock};
	SerialTransport transport{port, clock};
	Session session{clock};
	int64_t agent_offset_ns{0};

	uint8_t reliable_out_buffer[2048];
	uint8_t best_effort_buffer[2048];
	uint8_t reliable_in_buffer[2048];
	uint8_t reliable_out{0}, best_effort_out{0}, reliable_in{0}, best_effort_in{0};
	std::vector<Received> received;
};

TEST_F(XrceSessionTest, PingBeforeASessionIsAnsweredOrRetriedUntilTheAttemptsEnd)
{
	// No session exists yet, so the message carries session id 80. In the expected frame 01 00 are
	// the source and destination addresses and 10 00 is the message length, 16, low byte first;
	// the last two bytes follow the message.
	EXPECT_TRUE(session.ping_agent(1000, 1));
	EXPECT_EQ(sent(), std::vector<std::string> {"7e 01 00 10 00 80 00 00 00 02 01 08 00 00 0a ff fd 02 00 00 00 cf 12"});

	agent.set_answer_pings(false);
	const int64_t before = clock.now_ms();
	EXPECT_FALSE(session.ping_agent(1000, 3));
	// Three unanswered attempts of 1000 ms each send one frame apiece and move the clock by 3000
	// ms. The agent counts pings it does not answer as well, so the answered one above brings its
	// total to 4.
	EXPECT_EQ(sent().size(), 3u);
	EXPECT_EQ(clock.now_ms() - before, 3000);
	EXPECT_EQ(agent.pings(), 4);
}

TEST_F(XrceSessionTest, SessionIsCreatedWithItsKeyAndDeletedOnStreamZero)
{
	// The creation still goes out under session id 80, as a ping without a session does, with key
	// 1 in the payload as 00 00 00 01 followed by 81. The deletion below is then sent under 81.
	ASSERT_TRUE(session.create());
	EXPECT_EQ(sent(), std::vector<std::string> {
		"7e 01 00 18 00 80 00 00 00 00 01 10 00 58 52 43 45 01 00 01 0f 00 00 00 01 81 00 fc 01 7f 9c"});
	EXPECT_EQ(agent.client_key(), 1u);
	EXPECT_EQ(agent.sessions_created(), 1);

	EXPECT_TRUE(session.destroy(1));
	EXPECT_EQ(sent(), std::vector<std::string> {"7e 01 00 0c 00 81 00 00 00 03 01 04 00 00 02 ff fe cf 5c"});
	EXPECT_EQ(agent.sessions_deleted(), 1);
}

TEST_F(XrceSessionTest, SessionCreationFailsOnARefusalAndRetriesWhileUnanswered)
{
	// Key 0 is refused by the agent. A single frame shows that a refusal ends the creation at
	// once, without using up the remaining attempts.
	session.init(transport, 0);
	EXPECT_FALSE(session.create());
	EXPECT_EQ(session.last_create_status(), STATUS_ERR_INVALID_DATA);
	EXPECT_EQ(sent().size(), 1u);

	session.init(transport, 7);
	// With no answer at all the attempts run out instead: one frame per attempt, and the time that
	// passes is exactly the number of attempts times the interval.
	agent.set_answer_create_client(false);
	const int64_t before = clock.now_ms();
	EXPECT_FALSE(session.create());
	EXPECT_EQ(sent().size(), static_cast<size_t>(Session::CREATE_SESSION_ATTEMPTS));
	EXPECT_EQ(clock.now_ms() - before, Session::CREATE_SESSION_ATTEMPTS * Session::CREATE_SESSION_INTERVAL_MS);
}

TEST_F(XrceSessionTest, EntitiesGoOutAsHandWrittenCreateSubmessages)
{
	// The steps depend on their order. Request ids run on from 0a through 14 over all eleven
	// steps, and the reliable stream numbers its ten messages 0 to 9, while the best-effort sample
	// has its own sequence number 0. Inserting, removing or moving a step changes the expected
	// bytes of the steps after it.
	open_session();
	// An object id holds the number in its upper 12 bits and the kind in the lowest 4, sent high
	// byte first. Number 1 as a participant gives 00 11, 288 (hex 120) as a topic gives 12 02, and
	// 2048 (hex 800) as a replier gives 80 08.
	const ObjectId participant = make_object_id(1, OBJK_PARTICIPANT);

	struct Step {
		const char *name;
		std::function<uint16_t()> buffer;
		const char *frame;
	} steps[] = {
		{"participant as XML", [&] {
				return session.buffer_create_participant_xml(reliable_out, participant, 0,
						"<dds><participant><rtps><name>/vyr_micro_xrce_dds</name></rtps></participant></dds>", CREATION_REPLACE);
			},
			"7e 01 00 6c 00 81 80 00 00 01 05 62 00 00 0a 00 11 01 02 00 00 54 00 00 00 3c 64 64 73 3e 3c 70 61 72 74 69 63 69 70 61 6e 74 3e 3c 72 74 70 73 3e 3c 6e 61 6d 65 3e 2f 76 79 72 5f 6d 69 63 72 6f 5f 78 72 63 65 5f 64 64 73 3c 2f 6e 61 6d 65 3e 3c 2f 72 74 70 73 3e 3c 2f 70 61 72 74 69 63 69 70 61 6e 74 3e 3c 2f 64 64 73 3e 00 00 00 00 00 5e 06"},
		{"topic", [&] {
				return session.buffer_create_topic_bin(reliable_out, make_object_id(288, OBJK_TOPIC), participant,
								       "rt/fmu/out/vehicle_status_v1", "vyr_msgs::msg::dds_::VehicleStatus_", CREATION_REPLACE);
			},
			"7e 01 00 64 00 81 80 01 00 01 05 5a 00 00 0b 12 02 02 03 00 00 4c 00 00 00 1d 00 00 00 72 74 2f 66 6d 75 2f 6f 75 74 2f 76 65 68 69 63 6c 65 5f 73 74 61 74 75 73 5f 76 31 00 00 01 00 24 00 00 00 76 79 72 5f 6d 73 67 73 3a 3a 6d 73 67 3a 3a 64 64 73 5f 3a 3a 56 65 68 69 63 6c 65 53 74 61 74 75 73 5f 00 00 11 00 00 94 d3"},
		{"publisher", [&] {
				return session.buffer_create_publisher_bin(reliable_out, make_object_id(288, OBJK_PUBLISHER), participant,
						CREATION_REPLACE);
			},
			"7e 01 00 18 00 81 80 02 00 01 05 10 00 00 0c 12 03 03 03 00 00 02 00 00 00 00 00 00 11 55 5d"},
		{"data writer", [&] {
				return session.buffer_create_datawriter_bin(reliable_out, make_object_id(288, OBJK_DATAWRITER),
						make_object_id(288, OBJK_PUBLISHER), make_object_id(288, OBJK_TOPIC),
						EndpointQos{QOS_KEEP_LAST | QOS_TRANSIENT_LOCAL, 0}, CREATION_REPLACE);
			},
			"7e 01 00 24 00 81 80 03 00 01 05 19 00 00 0d 12 05 05 03 00 00 0b 00 00 00 12 02 01 00 0a 00 00 00 00 00 00 12 03 00 00 00 7d 5d cd"},
		{"sample written on the best-effort stream", [&] {
				// The buffer starts out empty and prepare_output_stream points it at the room
				// reserved for 10 bytes. The submessage length 0e is those 10 bytes plus 2 of
				// request id and 2 of object id; two zero bytes then pad the message to 24.
				CdrBuffer out(nullptr, 0);
				const uint16_t request = session.prepare_output_stream(best_effort_out, make_object_id(288, OBJK_DATAWRITER), 10, out);

				for (uint8_t i = 0; i < 10; i++) {
					out.put(i);
				}

				// The payload has to be in place before the flush sends it. The flush in the loop
				// below adds no second frame, since exactly one is expected for this step too.
				session.flush_output_streams();
				return request;
			},
			"7e 01 00 18 00 81 01 00 00 07 01 0e 00 00 0e 12 05 00 01 02 03 04 05 06 07 08 09 00 00 0f a5"},
		{"incoming topic", [&] {
				return session.buffer_create_topic_bin(reliable_out, make_object_id(2068, OBJK_TOPIC), participant,
								       "rt/fmu/in/vehicle_command", "vyr_msgs::msg::dds_::VehicleCommand_", CREATION_REPLACE);
			},
			"7e 01 00 60 00 81 80 04 00 01 05 57 00 00 0f 81 42 02 03 00 00 49 00 00 00 1a 00 00 00 72 74 2f 66 6d 75 2f 69 6e 2f 76 65 68 69 63 6c 65 5f 63 6f 6d 6d 61 6e 64 00 00 01 25 00 00 00 76 79 72 5f 6d 73 67 73 3a 3a 6d 73 67 3a 3a 64 64 73 5f 3a 3a 56 65 68 69 63 6c 65 43 6f 6d 6d 61 6e 64 5f 00 00 11 00 75 11"},
		{"subscriber", [&] {
				return session.buffer_create_subscriber_bin(reliable_out, make_object_id(2068, OBJK_SUBSCRIBER), participant,
						CREATION_REPLACE);
			},
			"7e 01 00 18 00 81 80 05 00 01 05 10 00 00 10 81 44 04 03 00 00 02 00 00 00 00 00 00 11 ec 6d"},
		{"data reader", [&] {
				return session.buffer_create_datareader_bin(reliable_out, make_object_id(2068, OBJK_DATAREADER),
						make_object_id(2068, OBJK_SUBSCRIBER), make_object_id(2068, OBJK_TOPIC), EndpointQos{QOS_KEEP_LAST, 16},
						CREATION_REPLACE);
			},
			"7e 01 00 28 00 81 80 06 00 01 05 1d 00 00 11 81 46 06 03 00 00 0f 00 00 00 81 42 01 00 02 00 01 00 10 00 00 00 00 00 00 81 44 00 00 00 a4 82"},
		{"read request", [&] {
				// The byte after the object id names the input stream the data is to arrive on: 01
				// for best effort here, 80 for reliable in the replier's request further down.
				return session.buffer_request_data(reliable_out, make_object_id(2068, OBJK_DATAREADER), best_effort_in,
								   DeliveryControl{DELIVERY_UNLIMITED, 0, 0, 0});
			},
			"7e 01 00 18 00 81 80 07 00 08 01 10 00 00 12 81 46 01 00 00 01 ff ff 00 00 00 00 00 00 e8 59"},
		{"replier", [&] {
				return session.buffer_create_replier_bin(reliable_out, make_object_id(2048, OBJK_REPLIER), participant,
						"vehicle_command", "vyr_msgs::srv::dds_::VehicleCommand_Request_", "vyr_msgs::srv::dds_::VehicleCommand_Response_",
						"rq/fmu/vehicle_commandRequest", "rr/fmu/vehicle_commandReply", CREATION_REPLACE);
			},
			"7e 01 00 d8 00 81 80 08 00 01 05 ce 00 00 13 80 08 08 03 00 00 c0 00 00 00 10 00 00 00 76 65 68 69 63 6c 65 5f 63 6f 6d 6d 61 6e 64 00 2d 00 00 00 76 79 72 5f 6d 73 67 73 3a 3a 73 72 76 3a 3a 64 64 73 5f 3a 3a 56 65 68 69 63 6c 65 43 6f 6d 6d 61 6e 64 5f 52 65 71 75 65 73 74 5f 00 00 00 00 2e 00 00 00 76 79 72 5f 6d 73 67 73 3a 3a 73 72 76 3a 3a 64 64 73 5f 3a 3a 56 65 68 69 63 6c 65 43 6f 6d 6d 61 6e 64 5f 52 65 73 70 6f 6e 73 65 5f 00 01 00 1e 00 00 00 72 71 2f 66 6d 75 2f 76 65 68 69 63 6c 65 5f 63 6f 6d 6d 61 6e 64 52 65 71 75 65 73 74 00 01 00 1c 00 00 00 72 72 2f 66 6d 75 2f 76 65 68 69 63 6c 65 5f 63 6f 6d 6d 61 6e 64 52 65 70 6c 79 00 00 11 00 00 7d 5d a7"},
		{"requests of the replier on the reliable stream", [&] {
				return session.buffer_request_data(reliable_out, make_object_id(2048, OBJK_REPLIER), reliable_in,
								   DeliveryControl{DELIVERY_UNLIMITED, 0, 0, 0});
			},
			"7e 01 00 18 00 81 80 09 00 08 01 10 00 00 14 80 08 80 00 00 01 ff ff 00 00 00 00 00 00 16 e5"},
	};

	// Ten reliable messages pass through a history of four, so the agent's answers have to be
	// taken after each step; otherwise the stream would fill up and a later step would return
	// request id 0.
	for (Step &step : steps) {
		SCOPED_TRACE(step.name);
		const uint16_t request = step.buffer();
		ASSERT_NE(request, 0);
		session.flush_output_streams();
		// The ACKNACKs the client sends for the statuses of one step turn up among the frames of
		// the next, which is why they are left out of this comparison.
		EXPECT_EQ(sent_without_acknacks(), std::vector<std::string> {step.frame});
		// The agent answers a CREATE with a STATUS; a write or read request gets none.
		session.run_session_time(0);
	}

	const auto entities = agent.entities();
	// Eleven steps, less the written sample and the two read requests, leave eight created
	// entities, kept in the order of creation: index 1 is the outgoing topic and index 7 the
	// replier.
	ASSERT_EQ(entities.size(), 8u);
	EXPECT_EQ(entities[1].name, "rt/fmu/out/vehicle_status_v1");
	EXPECT_EQ(entities[7].reply_topic, "rr/fmu/vehicle_commandReply");
	ASSERT_EQ(agent.written().size(), 1u);
	EXPECT_EQ(to_hex(agent.written()[0].data), "00 01 02 03 04 05 06 07 08 09");
}

TEST_F(XrceSessionTest, ParticipantByReferenceAndCreationStatuses)
{
	open_session();
	const uint16_t request = session.buffer_create_participant_ref(reliable_out, make_object_id(1, OBJK_PARTICIPANT), 0,
				 "vyr_participant", CREATION_REPLACE);
	session.flush_output_streams();
	EXPECT_EQ(sent(), std::vector<std::string> {
		"7e 01 00 28 00 81 80 00 00 01 05 1e 00 00 0a 00 11 01 01 00 00 10 00 00 00 76 79 72 5f 70 61 72 74 69 63 69 70 61 6e 74 00 00 00 00 00 47 0c"});
	EXPECT_TRUE(statuses({request}));

	// A refused creation is reported; an unanswered one times out after the given time.
	agent.set_create_status(make_object_id(5, OBJK_TOPIC).raw(), STATUS_ERR_DDS_ERROR);
	const uint16_t refused = session.buffer_create_topic_bin(reliable_out, make_object_id(5, OBJK_TOPIC),
				 make_object_id(1, OBJK_PARTICIPANT), "rt/x", "T", CREATION_REPLACE);
	uint8_t status = 0;
	// The refusal arrives in time, yet the call still returns false: true needs every request to
	// succeed, not merely to be answered. The status tells the two cases apart.
	EXPECT_FALSE(session.run_session_until_all_status(1000, &refused, &status, 1));
	EXPECT_EQ(status, STATUS_ERR_DDS_ERROR);

	port.set_disconnected(true);
	const uint16_t lost = session.buffer_create_topic_bin(reliable_out, make_object_id(6, OBJK_TOPIC),
			      make_object_id(1, OBJK_PARTICIPANT), "rt/y", "T", CREATION_REPLACE);
	const int64_t before = clock.now_ms();
	EXPECT_FALSE(session.run_session_until_all_status(1000, &lost, &status, 1));
	// The variable still held the refusal from the call before, so STATUS_NONE also shows that the
	// wait resets the statuses it is given before it starts.
	EXPECT_EQ(status, STATUS_NONE);
	EXPECT_GE(clock.now_ms() - before, 1000);
}

TEST_F(XrceSessionTest, ALostReliableMessageIsResentAfterTheAgentsNack)
{
	open_session();
	agent.drop_reliable(1);
	const uint16_t request = session.buffer_create_participant_ref(reliable_out, make_object_id(1, OBJK_PARTICIPANT), 0,
				 "vyr_participant", CREATION_REPLACE);
	// Nothing is flushed by hand here: the wait itself has to send the buffered message, notice
	// the loss and repeat the message, all within 1000 ms of the manual clock.
	EXPECT_TRUE(statuses({request}));
	// The heartbeat showed the agent the missing message; it asked again and got it.
	EXPECT_GE(agent.heartbeats(), 1);
	EXPECT_EQ(agent.entities().size(), 1u);
}

TEST_F(XrceSessionTest, TheReliableStreamRefusesMoreThanItsHistoryUnacknowledged)
{
	open_session();
	port.set_disconnected(true);
	// Each replier fills a slot of 512 bytes on its own; four slots are the history.
	auto replier = [&](uint16_t id) {
		// The four strings of 100 characters alone take 400 bytes, so two repliers, at over 800,
		// cannot share a slot of 512. A returned request id of 0 means the stream had no room.
		const uint16_t r = session.buffer_create_replier_bin(reliable_out, make_object_id(id, OBJK_REPLIER),
				   make_object_id(1, OBJK_PARTICIPANT), "s", std::string(100, 'a').c_str(), std::string(100, 'b').c_str(),
				   std::string(100, 'c').c_str(), std::string(100, 'd').c_str(), CREATION_REPLACE);
		session.flush_output_streams();
		return r;
	};

	for (uint16_t i = 0; i < 4; i++) {
		EXPECT_NE(replier(i), 0) << i;
	}

	// Flushing does not free a slot, only an acknowledgement does, and none can arrive while the
	// port is disconnected. The fifth message therefore finds all four slots taken.
	EXPECT_EQ(replier(4), 0);

	// Once acknowledged, the slots are free again.
	port.set_disconnected(false);
	// Unlike the runs with 0 elsewhere, this one gives the stream time to recover what was lost
	// during the disconnection and to collect the acknowledgements.
	session.run_session_time(200);
	EXPECT_NE(replier(5), 0);
}

TEST_F(XrceSessionTest, ReliableInputIsDeliveredInOrderOnceAndAcknowledged)
{
	open_session();
	// A message on stream 80 with its sequence number low byte first. Its last five bytes are
	// request id 00 0a, object id 81 46 and one byte of data, which makes the length 05.
	auto data = [](uint16_t seq, uint8_t value) {
		Bytes m{0x81, 0x80, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0x09, 0x01, 0x05, 0x00, 0x00, 0x0a, 0x81, 0x46, value};
		return m;
	};

	// Message 1 arrives before message 0, so it has to be held back rather than delivered or
	// dropped.
	port.inject(frame(data(1, 0xB1)));
	session.run_session_time(0);
	EXPECT_TRUE(received.empty());
	// Message 0 is missing: bit 0 of the bitmap (second byte) is set.
	EXPECT_EQ(sent(), std::vector<std::string> {to_hex(frame(hex("81 00 00 00 0a 01 05 00 00 00 00 01 80"), 1, 0))});

	port.inject(frame(data(0, 0xB0)));
	// The repeated message 0 must not be delivered again. Two records in total mean one copy of
	// message 0, followed by the held message 1, which was never sent a second time.
	port.inject(frame(data(0, 0xB0)));
	session.run_session_time(0);
	ASSERT_EQ(received.size(), 2u);
	EXPECT_EQ(received[0].data, Bytes{0xB0});
	EXPECT_EQ(received[1].data, Bytes{0xB1});
	EXPECT_EQ(received[0].object_id, 0x8146);
	EXPECT_EQ(received[0].request_id, 0x000a);
	EXPECT_EQ(received[0].stream_id, 0x80);
	// Both messages taken: the next one expected is 2.
	EXPECT_EQ(sent().back(), to_hex(frame(hex("81 00 00 00 0a 01 05 00 02 00 00 00 80"), 1, 0)));
}

TEST_F(XrceSessionTest, BestEffortInputDropsMessagesThatAreNotNewer)
{
	open_session();
	auto data = [](uint16_t seq, uint8_t value) {
		return Bytes{0x81, 0x01, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0x09, 0x01, 0x05, 0x00, 0x00, 0x12, 0x81, 0x46, value};
	};

	// Traced by sequence number: 0 is taken; 2 is taken although 1 has not been seen; 1 is older
	// and 2 is a repeat, so both are dropped; 3 is taken. That leaves the values 1, 2 and 5.
	for (const auto &m : {data(0, 1), data(2, 2), data(1, 3), data(2, 4), data(3, 5)}) {
		port.inject(frame(m));
	}

	session.run_session_time(0);
	std::vector<uint8_t> values;

	for (const auto &r : received) {
		values.push_back(r.data[0]);
	}

	EXPECT_EQ(values, (std::vector<uint8_t> {1, 2, 5}));
}

TEST_F(XrceSessionTest, RequestsReachTheRequestCallbackWithTheirIdentityAndRepliesCarryItBack)
{
	open_session();
	struct Request {
		uint16_t object_id;
		SampleIdentity identity;
		Bytes data;
	};
	std::vector<Request> requests;
	session.set_request_callback([](Session &, ObjectId id, uint16_t, const SampleIdentity & sample_id, const uint8_t *data,
	size_t length, void *arg) {
		static_cast<std::vector<Request> *>(arg)->push_back(Request{id.raw(), sample_id, Bytes(data, data + length)});
	}, &requests);

	const uint16_t request = session.buffer_request_data(reliable_out, make_object_id(2048, OBJK_REPLIER), reliable_in,
				 DeliveryControl{DELIVERY_UNLIMITED, 0, 0, 0});
	ASSERT_NE(request, 0);
	// The read request was only buffered, so this run both sends it to the agent and takes what
	// comes back, before the agent is asked to deliver a request.
	session.run_session_time(0);

	// The identity is 24 bytes. Its last four, 01 00 00 00, are the low part of the sequence
	// number, low byte first, hence the 1 checked below.
	const Bytes identity = hex("01 0f 7f 01 03 16 38 f1 01 00 00 00 00 00 02 03 00 00 00 00 01 00 00 00");
	Bytes sample;

	for (uint8_t i = 0; i < 56; i++) {
		sample.push_back(i);
	}

	ASSERT_TRUE(agent.send_request(0x8008, identity, sample));
	session.run_session_time(0);
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(requests[0].object_id, 0x8008);
	EXPECT_EQ(requests[0].data, sample);
	EXPECT_EQ(requests[0].identity.sequence_low, 1u);

	Bytes reply;

	for (uint8_t i = 0x64; i <= 0x7c; i++) {
		reply.push_back(i);
	}

	// Called for its side effect: it throws away the frames sent so far, so that the reply is
	// compared alone.
	sent();
	ASSERT_NE(session.buffer_reply(reliable_out, make_object_id(2048, OBJK_REPLIER), requests[0].identity, reply.data(),
				       reply.size()), 0);
	session.flush_output_streams();
	// WRITE_DATA to the replier: the identity as it came, then the 25 reply bytes, 3 closing pad bytes.
	Bytes message = hex("81 80 01 00 07 01 35 00 00 0b 80 08");
	// The submessage length 35 is 53 in decimal: 4 bytes of request and object id, 24 of identity
	// and 25 of reply. With 8 bytes of headers that makes 61, and the 3 pad bytes bring the
	// message to 64.
	message.insert(message.end(), identity.begin(), identity.end());
	message.insert(message.end(), reply.begin(), reply.end());
	message.insert(message.end(), {0, 0, 0});
	EXPECT_EQ(sent_without_acknacks(), std::vector<std::string> {to_hex(frame(message, 1, 0))});
}

TEST_F(XrceSessionTest, TimeSyncTakesTheAgentsClockOrLeavesItToTheCallback)
{
	open_session();
	agent_offset_ns = 1'700'000'000'000'000'000;
	ASSERT_TRUE(session.sync(1000));
	// No time passes on this line: the agent's stamps are exactly the offset ahead.
	EXPECT_EQ(session.time_offset_ns(), agent_offset_ns);

	struct Stamps {
		int64_t current, transmit, received, originate;
	} stamps{};
	// With a callback set, the session leaves the offset to it. Setting 0 here replaces the large
	// offset of the first sync, so the check below would fail if the session still stored its own
	// result.
	session.set_time_callback([](Session & s, int64_t current, int64_t transmit, int64_t receive, int64_t originate,
	void *arg) {
		*static_cast<Stamps *>(arg) = Stamps{current, transmit, receive, originate};
		s.set_time_offset_ns(0);
	}, &stamps);
	const int64_t sent_at = clock.now_ns();
	ASSERT_TRUE(session.sync(1000));
	EXPECT_EQ(session.time_offset_ns(), 0);
	EXPECT_EQ(stamps.originate, sent_at);
	EXPECT_EQ(stamps.current, sent_at);
	EXPECT_EQ(stamps.received, sent_at + agent_offset_ns);
	EXPECT_EQ(stamps.transmit, sent_at + agent_offset_ns);

	agent.set_answer_timestamps(false);
	EXPECT_FALSE(session.sync(1000));
}

TEST_F(XrceSessionTest, APingInsideTheSessionIsNotWaitedForAndItsAnswerIsReported)
{
	open_session();
	session.send_ping();
	// The same bytes as the ping without a session, except for session id 81 in place of 80 and
	// the two closing bytes that depend on it. No flush is needed to send it.
	EXPECT_EQ(sent(), std::vector<std::string> {"7e 01 00 10 00 81 00 00 00 02 01 08 00 00 0a ff fd 02 00 00 00 0e 82"});
	EXPECT_FALSE(session.pong_received());
	session.run_session_time(0);
	EXPECT_TRUE(session.pong_received());

	agent.set_answer_pings(false);
	session.send_ping();
	session.run_session_time(50);
	// The first ping's answer had set the flag, so false here also shows that send_ping clears it
	// before a new answer can arrive.
	EXPECT_FALSE(session.pong_received());
}

} // namespace
