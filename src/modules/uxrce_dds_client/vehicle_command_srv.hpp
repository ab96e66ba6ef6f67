/*
 * Request/reply services of the DDS bridge. SrvBase creates the XRCE replier and keeps the
 * identity of the pending request; VehicleCommandSrv is the one service: a companion computer
 * sends a vehicle_command and gets back the vehicle_command_ack that the addressed module
 * published for it. Reads vehicle_command_ack; publishes vehicle_command. Runs in the client's
 * task: requests arrive inside the session run, replies go out from the client's cycle.
 */
#pragma once

#include <lib/xrce_dds/xrce_session.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_command_ack.h>

#include <stdint.h>

namespace uxrce_dds
{

class SrvBase
{
public:
	SrvBase(xrce::Session &session, uint8_t reliable_out_stream_id)
		: session_(session), reliable_out_stream_id_(reliable_out_stream_id) {}
	virtual ~SrvBase() = default;
	SrvBase(const SrvBase &) = delete;
	SrvBase &operator=(const SrvBase &) = delete;

	// A request for this service (CDR, time offset in us). 0.
	virtual int process_request(xrce::CdrBuffer &buffer, int64_t time_offset_us) = 0;
	// Called every client cycle: sends the reply once it is there. 0.
	virtual int process_reply() = 0;

	/*
	 * Creates the replier (id 2048 + index, kind replier) for service_name with the request and
	 * reply types of type_stem, waits up to 1000 ms for its status and asks for its requests on
	 * input_stream_id. false when a name does not fit or the agent refused or did not answer.
	 */
	bool create_replier(uint8_t input_stream_id, xrce::ObjectId participant_id, uint16_t index,
			    const char *client_namespace, const char *service_name, const char *type_stem);

	bool is_reply_pending_{false};
	xrce::Session &session_;
	const uint8_t reliable_out_stream_id_;
	xrce::ObjectId replier_id_{};
	xrce::SampleIdentity sample_id_{};
};

class VehicleCommandSrv : public SrvBase
{
public:
	VehicleCommandSrv(xrce::Session &session, uint8_t reliable_out_stream_id, uint8_t reliable_in_stream_id,
			  xrce::ObjectId participant_id, const char *client_namespace, uint16_t index);

	int process_request(xrce::CdrBuffer &buffer, int64_t time_offset_us) override;
	int process_reply() override;

private:
	vEDO::Publication<vehicle_command_s> vehicle_command_pub_{ORB_ID(vehicle_command)};
	vEDO::Subscription vehicle_command_ack_sub_{ORB_ID(vehicle_command_ack)};
	uint32_t last_command_sent_{0};
	uint64_t last_command_sent_timestamp_{0};
};

} // namespace uxrce_dds
