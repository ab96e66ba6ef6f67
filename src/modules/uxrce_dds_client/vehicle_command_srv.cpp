/*
 * Turns a remote request into a local vehicle_command and sends the matching vehicle_command_ack
 * back as the reply. create_replier registers the service with the agent and then asks for its
 * requests. process_request publishes the decoded command and notes its number and time;
 * process_reply, polled from then on, looks for an acknowledgement that fits both. The two share a
 * single pending slot, so requests are not queued.
 */
#include "vehicle_command_srv.hpp"

#include "dds_topics.hpp"
#include "uxrce_dds_types.hpp"

#include <drivers/drv_hrt.h>

#include <stdio.h>

namespace uxrce_dds
{

namespace
{

constexpr size_t NAME_SIZE = 128;
constexpr int STATUS_TIMEOUT_MS = 1000;

// A name of 1 to 127 characters, or false.
bool fits(int length) { return length > 0 && length < static_cast<int>(NAME_SIZE); }

} // namespace

bool SrvBase::create_replier(uint8_t input_stream_id, xrce::ObjectId participant_id, uint16_t index,
			     const char *client_namespace, const char *service_name, const char *type_stem)
{
	char request_topic[NAME_SIZE];
	char reply_topic[NAME_SIZE];
	char request_type[NAME_SIZE];
	char reply_type[NAME_SIZE];
	bool ok;

	// With the namespace "uav1" and the service "vehicle_command" the request topic is
	// "rq/uav1/fmu/vehicle_commandRequest"; with a null namespace it is
	// "rq/fmu/vehicle_commandRequest". snprintf returns the length it needed, so a name that was
	// cut short fails the check.
	if (client_namespace != nullptr) {
		ok = fits(snprintf(request_topic, NAME_SIZE, "rq/%s/fmu/%sRequest", client_namespace, service_name))
		     && fits(snprintf(reply_topic, NAME_SIZE, "rr/%s/fmu/%sReply", client_namespace, service_name));

	} else {
		ok = fits(snprintf(request_topic, NAME_SIZE, "rq/fmu/%sRequest", service_name))
		     && fits(snprintf(reply_topic, NAME_SIZE, "rr/fmu/%sReply", service_name));
	}

	ok = ok && fits(snprintf(request_type, NAME_SIZE, "vyr_msgs::srv::dds_::%s_Request_", type_stem))
	     && fits(snprintf(reply_type, NAME_SIZE, "vyr_msgs::srv::dds_::%s_Response_", type_stem));

	if (!ok) {
		return false;
	}

	replier_id_ = xrce::make_object_id(static_cast<uint16_t>(INCOMING_ID_BASE + index), xrce::OBJK_REPLIER);
	// The binary form carries no QoS: the agent applies its own (persistent, reliable,
	// keep-last 1 is what the service asks for).
	const uint16_t request = session_.buffer_create_replier_bin(reliable_out_stream_id_, replier_id_, participant_id,
				 service_name, request_type, reply_type, request_topic, reply_topic, xrce::CREATION_REPLACE);
	uint8_t status = xrce::STATUS_NONE;

	if (!session_.run_session_until_all_status(STATUS_TIMEOUT_MS, &request, &status, 1)) {
		return false;
	}

	// Requests are asked for only once the agent has confirmed the replier, since the read refers
	// to it by id. The delivery is unlimited, so one read covers later requests too.
	session_.buffer_request_data(reliable_out_stream_id_, replier_id_, input_stream_id,
				     xrce::DeliveryControl{xrce::DELIVERY_UNLIMITED, 0, 0, 0});
	return true;
}

VehicleCommandSrv::VehicleCommandSrv(xrce::Session &session, uint8_t reliable_out_stream_id,
				     uint8_t reliable_in_stream_id, xrce::ObjectId participant_id, const char *client_namespace, uint16_t index)
	: SrvBase(session, reliable_out_stream_id)
{
	create_replier(reliable_in_stream_id, participant_id, index, client_namespace, "vehicle_command", "VehicleCommand");
}

int VehicleCommandSrv::process_request(xrce::CdrBuffer &buffer, int64_t time_offset_us)
{
	vehicle_command_s command{};

	if (!ucdr_deserialize_vehicle_command(buffer, command, time_offset_us)) {
		return 0;
	}

	vehicle_command_pub_.publish(command);
	// A later request replaces a pending one: only the last gets a reply.
	last_command_sent_ = command.command;
	is_reply_pending_ = true;
	last_command_sent_timestamp_ = hrt_absolute_time();
	return 0;
}

int VehicleCommandSrv::process_reply()
{
	// Acknowledgements are not read while nothing is pending, so the first one read after a
	// request may be an old one. The time comparison below sorts it out.
	if (!is_reply_pending_) {
		return 0;
	}

	vehicle_command_ack_s ack;

	if (!vehicle_command_ack_sub_.update(&ack)) {
		return 0;
	}

	// An acknowledgement of another command, or one from before the request, is dropped.
	if (ack.command != last_command_sent_ || ack.timestamp <= last_command_sent_timestamp_) {
		return 0;
	}

	last_command_sent_ = 0;
	is_reply_pending_ = false;
	uint8_t reply[ucdr_topic_size_vehicle_command_ack()] {};
	xrce::CdrBuffer out(reply, sizeof(reply));
	// The session keeps its offset in nanoseconds and the serialiser takes microseconds: 5000000
	// ns is passed as 5000.
	ucdr_serialize_vehicle_command_ack(&ack, out, session_.time_offset_ns() / 1000);
	session_.buffer_reply(reliable_out_stream_id_, replier_id_, sample_id_, reply, sizeof(reply));
	return 0;
}

} // namespace uxrce_dds
