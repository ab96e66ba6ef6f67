/*
 * The DDS bridge's data path: the bus topics sent to the agent (SendTopicsSubs, one data writer
 * per row) and the DDS topics received from it and published on the bus (RcvTopicsPubs, one data
 * reader per row), with their DDS names and object ids. The rows and the record serialisers are
 * generated (uxrce_dds_topics.hpp). Everything runs in the client's task.
 *
 * Names: "rt/" [namespace "/"] topic-without-leading-slash ["_v" version], shorter than 128
 * characters. Object ids: an outgoing row's topic, publisher and writer use the bus topic's id;
 * incoming row i uses 2048 + i for its topic, subscriber and reader.
 */
#pragma once

#include "uxrce_dds_topics.hpp"

#include <lib/xrce_dds/xrce_session.hpp>
#include <vyr/fs.h>

#include <stddef.h>
#include <stdint.h>

namespace uxrce_dds
{

constexpr size_t TOPIC_NAME_SIZE = 128;
constexpr uint16_t INCOMING_ID_BASE = 2048;

/*
 * Writes the DDS name of `topic` into buffer (TOPIC_NAME_SIZE bytes): "rt/<ns>/<topic><suffix>"
 * or "rt/<topic><suffix>", one leading '/' of topic skipped, suffix "_v<version>" when the version
 * is not 0. false when the name is empty or does not fit (128 characters or more).
 */
bool generate_topic_name(char *buffer, const char *client_namespace, const char *topic, uint32_t message_version);

// The object id number of a bus topic: its id, or 0 for the invalid id or one above 2046.
uint16_t topic_id_from_orb(const struct orb_metadata *meta);

// One outgoing row.
struct SendSubscription {
	const struct orb_metadata *orb_meta;
	xrce::ObjectId data_writer;      // zero until the writer was set up
	const char *dds_type_name;
	const char *topic;
	uint32_t message_version;
	uint32_t topic_size;
	UcdrSerializeMethod ucdr_serialize_method;
	uint64_t publish_interval_ms;
};

class SendTopicsSubs
{
public:
	SendTopicsSubs();
	~SendTopicsSubs();
	SendTopicsSubs(const SendTopicsSubs &) = delete;
	SendTopicsSubs &operator=(const SendTopicsSubs &) = delete;

	/*
	 * Subscribes each row to its bus topic (once per object: a reconnection keeps the
	 * subscriptions) and creates its topic, publisher and data writer, waiting up to 1000 ms for
	 * their statuses. false when any row failed; the others are still set up.
	 */
	bool init(xrce::Session &session, uint8_t reliable_out, uint8_t reliable_in, uint8_t best_effort_in,
		  xrce::ObjectId participant_id, const char *client_namespace);

	// Sends every row whose poll record reports new data (after a poll of fds).
	void update(xrce::Session &session, uint8_t reliable_out, uint8_t best_effort_out, xrce::ObjectId participant_id,
		    const char *client_namespace);

	SendSubscription send_subscriptions[SEND_TOPICS_COUNT];
	vyr_pollfd fds[SEND_TOPICS_COUNT];
	uint32_t num_payload_sent{0};
};

class RcvTopicsPubs
{
public:
	/*
	 * Creates each row's topic, subscriber and data reader (a row whose name is too long or whose
	 * creation fails is skipped) and asks for its samples; registers on_topic_update with this
	 * table. Always true.
	 */
	bool init(xrce::Session &session, uint8_t reliable_out, uint8_t reliable_in, uint8_t best_effort_in,
		  xrce::ObjectId participant_id, const char *client_namespace);

	RcvTopicPublications pubs;
	uint32_t num_payload_received{0};
};

// The session's topic callback: args is the RcvTopicsPubs.
void on_topic_update(xrce::Session &session, xrce::ObjectId object_id, uint16_t request_id, uint8_t stream_id,
		     const uint8_t *buffer, size_t length, void *args);

} // namespace uxrce_dds
