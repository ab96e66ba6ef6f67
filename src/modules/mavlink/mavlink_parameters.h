/*
 * MavlinkParametersManager: the parameter protocol of one link. Answers PARAM_REQUEST_LIST (the
 * hash entry "_HASH_CHECK" first, then every used parameter, streamed in the background),
 * PARAM_REQUEST_READ and PARAM_SET, re-announces parameters that changed and are not saved yet,
 * maps parameters to RC channels (PARAM_MAP_RC), and relays the same requests to DroneCAN nodes
 * so that their parameters appear as further MAVLink components.
 *
 * A PARAM_SET of a value the parameter's definition does not allow (param_check_value: not finite,
 * denormal, outside its range or its listed values) changes nothing: it is answered with the value
 * kept, and a warning text (mavlink_log, and the console) says why.
 *
 * One manager per link, owned by the link's receiver and run on its receive thread:
 * handle_message() for every message once boot is complete, send() every 10 ms (not on IRIDIUM
 * links). send() sends at most 20 messages per call on USB and 3 elsewhere, nothing while the
 * port has no room for a PARAM_VALUE (37 bytes) or the radio is critical, and on a LOW_BANDWIDTH
 * link at most one list entry per 125 ms.
 *
 * Nothing the link drops is lost: the link's streams share the port from another thread and may
 * take its room between a check and a send, so every send's result is looked at. The list and the
 * re-announcements keep their place and send the same entry again; answers to reads and sets wait
 * in a queue of kMaxPendingReplies and go out first; a node's answer is kept until it is sent.
 *
 * Relayed reads wait in a queue of 10; the head is published and the next one follows its answer,
 * or follows after kUavcanRequestTimeoutUs when no node answers it.
 *
 * Reads: parameter_update, uavcan_parameter_value. Publishes: uavcan_parameter_request,
 * rc_parameter_map, mavlink_log and events (operator texts).
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <lib/parameters/param.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/rc_parameter_map.h>
#include <vEDO/topics/uavcan_parameter_request.h>
#include <vEDO/topics/uavcan_parameter_value.h>

#include <stdint.h>

class Mavlink;

class MavlinkParametersManager
{
public:
	static constexpr int32_t kSendHashThenList = 0x7fff;
	static constexpr unsigned kMaxQueuedUavcanRequests = 10;
	// A relayed read whose node never answers gives way to the next one after this. A node
	// answers within a few bus round trips; a ground station repeats a read after about 1 s.
	static constexpr hrt_abstime kUavcanRequestTimeoutUs = 1000000;
	static constexpr hrt_abstime kLowBandwidthIntervalUs = 125000;
	static constexpr unsigned kMaxPendingReplies = 8;

	explicit MavlinkParametersManager(Mavlink &mavlink);

	MavlinkParametersManager(const MavlinkParametersManager &) = delete;
	MavlinkParametersManager &operator=(const MavlinkParametersManager &) = delete;

	/* PARAM_REQUEST_LIST, PARAM_REQUEST_READ, PARAM_SET and PARAM_MAP_RC for this system; others
	 * are ignored. */
	void handle_message(const mavlink_message_t *msg);

	/* Pending parameter traffic within the link's budget. */
	void send();

	/* When the last PARAM_VALUE went out (0: never). */
	hrt_abstime last_param_sent() const { return _last_param_sent; }

private:
	void handle_param_request_list(const mavlink_message_t *msg);
	void handle_param_request_read(const mavlink_message_t *msg);
	void handle_param_set(const mavlink_message_t *msg);
	void handle_param_map_rc(const mavlink_message_t *msg);

	/* 0 once the link wrote it; 1 for an invalid handle, 2 when the value cannot be read (nothing
	 * sent); a negated errno when the link did not take it (-ENOSPC: no room for it). */
	int send_param(param_t param);
	/* send_param(), and an answer the link did not take queued for send_pending_reply(). */
	int reply_param(param_t param);
	void queue_reply(param_t param);
	/* The oldest queued answer: 1 when one left the queue, 0 when none waits, a negated errno when
	 * the link did not take it (it stays first). */
	int send_pending_reply();
	/* 0 once the link wrote it, or its negated errno. */
	int send_hash();
	bool send_uavcan();
	/* The next node answer framed into _uavcan_value_msg; false when none came. */
	bool take_uavcan_value();
	bool send_one();
	bool send_params();

	bool to_this_component(uint8_t target_component) const;
	bool relay_to_uavcan(uint8_t target_component) const;
	void publish_uavcan_request(const uavcan_parameter_request_s &request);
	void queue_uavcan_read(const uavcan_parameter_request_s &request);
	void publish_uavcan_head();

	int32_t _send_all_index{-1};

	// Relayed reads, oldest first (a ring of fixed size).
	uavcan_parameter_request_s _uavcan_open_requests[kMaxQueuedUavcanRequests] {};
	uint16_t _uavcan_queue_head{0};
	uint16_t _uavcan_queued_request_items{0};
	bool _uavcan_waiting_for_request_response{false};
	hrt_abstime _uavcan_request_published{0};
	uint8_t _uavcan_sequence{0};
	mavlink_message_t _uavcan_value_msg{};
	bool _uavcan_value_pending{false};

	param_t _pending_replies[kMaxPendingReplies] {};
	unsigned _pending_reply_count{0};
	bool _hash_reply_pending{false};

	orb_advert_t _uavcan_parameter_request_pub{nullptr};
	vEDO::Subscription _uavcan_parameter_value_sub{ORB_ID(uavcan_parameter_value)};

	// Never withdrawn: the map must stay visible when the link that set it stops.
	orb_advert_t _rc_param_map_pub{nullptr};
	rc_parameter_map_s _rc_param_map{};

	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	hrt_abstime _param_update_time{0};
	int32_t _param_update_index{0};

	orb_advert_t _mavlink_log_pub{nullptr};

	Mavlink &_mavlink;
	hrt_abstime _last_param_sent{0};
	bool _first_send{true};
	hrt_abstime _last_param_sent_timestamp{0};
};
