// Creates the DDS entities for both directions of the bridge and moves the payloads. An outgoing
// sample goes from its bus subscription into a local record and is serialised straight into the
// session's best-effort stream. An incoming one arrives through the session's callback, which
// turns the object id back into a row index and publishes on the bus. Both init functions need a
// created session and participant, and update relies on the poll results that its caller left in
// fds.
#define MODULE_NAME "uxrce_dds_client"

#include "dds_topics.hpp"

#include <vEDO/vEDO.h>
#include <vyr_common/log.h>

#include <poll.h>
#include <stdio.h>
#include <string.h>

namespace uxrce_dds
{

namespace
{

// Limit of one wait for the three creation statuses of a row. Rows are set up one after the other,
// so a silent agent can cost this much for each of them.
constexpr int STATUS_TIMEOUT_MS = 1000;
// The topic ids that fit the 12 bits of an object id below the incoming rows.
constexpr uint16_t TOPIC_ID_MAX = 2046;

} // namespace

bool generate_topic_name(char *buffer, const char *client_namespace, const char *topic, uint32_t message_version)
{
	char suffix[16] = "";

	// Version 2 gives "_v2". The largest 32-bit version takes 12 characters and the terminator, so
	// 16 bytes are enough.
	if (message_version != 0) {
		snprintf(suffix, sizeof(suffix), "_v%u", static_cast<unsigned>(message_version));
	}

	// Without this, "/fmu/out/x" in namespace "uav_1" would become "rt/uav_1//fmu/out/x".
	if (topic[0] == '/') {
		topic++;
	}

	int length;

	if (client_namespace != nullptr) {
		length = snprintf(buffer, TOPIC_NAME_SIZE, "rt/%s/%s%s", client_namespace, topic, suffix);

	} else {
		length = snprintf(buffer, TOPIC_NAME_SIZE, "rt/%s%s", topic, suffix);
	}

	// snprintf returns the length it wanted to write, without the terminator: 127 is the longest
	// name accepted, and 128 or more means that the buffer holds a cut one.
	return length > 0 && length < static_cast<int>(TOPIC_NAME_SIZE);
}

uint16_t topic_id_from_orb(const struct orb_metadata *meta)
{
	// The upper bound keeps outgoing numbers clear of INCOMING_ID_BASE + i, so on_topic_update can
	// tell the incoming rows by range alone. 2046 passes, 2047 gives 0.
	if (meta == nullptr || meta->o_id >= static_cast<uint16_t>(ORB_ID::INVALID) || meta->o_id > TOPIC_ID_MAX) {
		return 0;
	}

	return meta->o_id;
}

SendTopicsSubs::SendTopicsSubs()
{
	for (size_t i = 0; i < SEND_TOPICS_COUNT; i++) {
		const SendTopicRow &row = send_topic_rows[i];
		send_subscriptions[i] = SendSubscription{row.orb_meta, xrce::ObjectId{}, row.dds_type_name, row.topic,
					row.message_version, row.topic_size, row.ucdr_serialize_method, row.publish_interval_ms};
		fds[i] = vyr_pollfd{};
		// fd -1 with events 0 marks a row that is not subscribed: init tests events, the
		// destructor tests fd.
		fds[i].fd = -1;
		fds[i].events = 0;
	}
}

SendTopicsSubs::~SendTopicsSubs()
{
	for (size_t i = 0; i < SEND_TOPICS_COUNT; i++) {
		if (fds[i].fd >= 0) {
			orb_unsubscribe(fds[i].fd);
		}
	}
}

bool SendTopicsSubs::init(xrce::Session &session, uint8_t reliable_out, uint8_t reliable_in, uint8_t best_effort_in,
			  xrce::ObjectId participant_id, const char *client_namespace)
{
	(void)reliable_in;
	(void)best_effort_in;
	bool ok = true;

	for (size_t i = 0; i < SEND_TOPICS_COUNT; i++) {
		SendSubscription &row = send_subscriptions[i];

		// Non-zero events mean a subscription from an earlier session. A failed orb_subscribe
		// leaves events at 0, so the next init tries that row again.
		if (fds[i].events == 0) {
			fds[i].fd = orb_subscribe(row.orb_meta);

			if (fds[i].fd >= 0) {
				fds[i].events = POLLIN;
				orb_set_interval(fds[i].fd, static_cast<unsigned>(row.publish_interval_ms));
			}
		}

		char name[TOPIC_NAME_SIZE];

		if (!generate_topic_name(name, client_namespace, row.topic, row.message_version)) {
			VYR_ERR("topic path too long");
			ok = false;
			continue;
		}

		// The three entities can share one number because the object kind is part of the id.
		const uint16_t id = topic_id_from_orb(row.orb_meta);
		const xrce::ObjectId topic_id = xrce::make_object_id(id, xrce::OBJK_TOPIC);
		const xrce::ObjectId publisher_id = xrce::make_object_id(id, xrce::OBJK_PUBLISHER);
		const xrce::ObjectId writer_id = xrce::make_object_id(id, xrce::OBJK_DATAWRITER);
		// A braced list is evaluated from left to right, so the topic and the publisher are
		// requested before the writer that refers to them. CREATION_REPLACE lets a reconnecting
		// client take over entities the agent still holds.
		const uint16_t requests[3] = {
			session.buffer_create_topic_bin(reliable_out, topic_id, participant_id, name, row.dds_type_name,
							xrce::CREATION_REPLACE),
			session.buffer_create_publisher_bin(reliable_out, publisher_id, participant_id, xrce::CREATION_REPLACE),
			session.buffer_create_datawriter_bin(reliable_out, writer_id, publisher_id, topic_id,
							     xrce::EndpointQos{xrce::QOS_TRANSIENT_LOCAL | xrce::QOS_KEEP_LAST, 0}, xrce::CREATION_REPLACE),
		};
		row.data_writer = writer_id;

		uint8_t status[3];

		if (session.run_session_until_all_status(STATUS_TIMEOUT_MS, requests, status, 3)) {
			VYR_INFO("successfully created %s data writer, topic id: %d", name, row.orb_meta->o_id);

		} else {
			VYR_ERR("create entities failed: %s, topic: %i publisher: %i datawriter: %i", name, status[0], status[1],
				status[2]);
			ok = false;
		}
	}

	return ok;
}

void SendTopicsSubs::update(xrce::Session &session, uint8_t reliable_out, uint8_t best_effort_out,
			    xrce::ObjectId participant_id, const char *client_namespace)
{
	(void)reliable_out;
	(void)participant_id;
	(void)client_namespace;
	const int64_t time_offset_us = session.time_offset_ns() / 1000;
	// One buffer serves all rows in turn. It is aligned because the bytes are a bus record, which
	// can hold 64-bit fields.
	alignas(8) uint8_t record[SEND_RECORD_MAX_SIZE];

	for (size_t i = 0; i < SEND_TOPICS_COUNT; i++) {
		if ((fds[i].revents & POLLIN) == 0) {
			continue;
		}

		SendSubscription &row = send_subscriptions[i];

		// The copy comes before the writer test, so pending data is consumed even for a row
		// without a writer. Otherwise the next poll would report the same data at once.
		if (orb_copy(row.orb_meta, fds[i].fd, record) != 0 || row.data_writer.raw() == 0) {
			continue;
		}

		xrce::CdrBuffer out(nullptr, 0);

		// A full stream drops this sample: nothing is counted.
		if (session.prepare_output_stream(best_effort_out, row.data_writer, row.topic_size, out) != 0) {
			row.ucdr_serialize_method(record, out, time_offset_us);
			session.flush_output_streams();
			// Counts payload bytes only, without protocol overhead. The client derives its TX
			// rate, and from that its view of the connection, from this counter.
			num_payload_sent += row.topic_size;
		}
	}
}

namespace
{

void create_data_reader(xrce::Session &session, uint8_t reliable_out, uint8_t best_effort_in,
			xrce::ObjectId participant_id, const char *client_namespace, size_t index)
{
	const RcvTopicRow &row = rcv_topic_rows[index];
	char name[TOPIC_NAME_SIZE];

	if (!generate_topic_name(name, client_namespace, row.topic, row.message_version)) {
		VYR_ERR("topic path too long");
		return;
	}

	// Row 3 gets number 2051 for its topic, subscriber and reader.
	const uint16_t id = static_cast<uint16_t>(INCOMING_ID_BASE + index);
	const xrce::ObjectId topic_id = xrce::make_object_id(id, xrce::OBJK_TOPIC);
	const xrce::ObjectId subscriber_id = xrce::make_object_id(id, xrce::OBJK_SUBSCRIBER);
	const xrce::ObjectId reader_id = xrce::make_object_id(id, xrce::OBJK_DATAREADER);
	const uint16_t requests[3] = {
		session.buffer_create_topic_bin(reliable_out, topic_id, participant_id, name, row.dds_type_name,
						xrce::CREATION_REPLACE),
		session.buffer_create_subscriber_bin(reliable_out, subscriber_id, participant_id, xrce::CREATION_REPLACE),
		session.buffer_create_datareader_bin(reliable_out, reader_id, subscriber_id, topic_id,
						     xrce::EndpointQos{xrce::QOS_KEEP_LAST, row.history_depth}, xrce::CREATION_REPLACE),
	};
	uint8_t status[3];

	if (!session.run_session_until_all_status(STATUS_TIMEOUT_MS, requests, status, 3)) {
		VYR_ERR("create entities failed: %s %i %i %i", name, status[0], status[1], status[2]);
		return;
	}

	// One unlimited request keeps samples coming for the whole session. The request itself travels
	// on the reliable stream, the samples on the best-effort one.
	session.buffer_request_data(reliable_out, reader_id, best_effort_in,
				    xrce::DeliveryControl{xrce::DELIVERY_UNLIMITED, 0, 0, 0});
}

} // namespace

bool RcvTopicsPubs::init(xrce::Session &session, uint8_t reliable_out, uint8_t reliable_in, uint8_t best_effort_in,
			 xrce::ObjectId participant_id, const char *client_namespace)
{
	(void)reliable_in;
	// Registered before the first reader exists, since samples of early rows can arrive while
	// later rows still wait for their statuses.
	session.set_topic_callback(on_topic_update, this);

	for (size_t i = 0; i < RCV_TOPICS_COUNT; i++) {
		create_data_reader(session, reliable_out, best_effort_in, participant_id, client_namespace, i);
	}

	return true;
}

void on_topic_update(xrce::Session &session, xrce::ObjectId object_id, uint16_t request_id, uint8_t stream_id,
		     const uint8_t *buffer, size_t length, void *args)
{
	(void)request_id;
	(void)stream_id;
	RcvTopicsPubs *table = static_cast<RcvTopicsPubs *>(args);
	const int64_t time_offset_us = session.time_offset_ns() / 1000;
	// Counted before the id check, so bytes for an unknown id also raise the RX rate.
	table->num_payload_received += static_cast<uint32_t>(length);
	// Signed, so that an id below the base fails the range check instead of wrapping: 2051 gives
	// 3, 5 gives -2043.
	const int index = static_cast<int>(object_id.id) - INCOMING_ID_BASE;

	if (index < 0 || index >= static_cast<int>(RCV_TOPICS_COUNT)) {
		VYR_ERR("unknown object id: %i", object_id.id);
		return;
	}

	// The session's buffer is only read.
	xrce::CdrBuffer in(const_cast<uint8_t *>(buffer), length);
	rcv_topic_publish(table->pubs, static_cast<size_t>(index), in, time_offset_us);
}

} // namespace uxrce_dds
