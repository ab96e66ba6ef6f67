/*
 * MavlinkVOri: the logger's live log stream to the ground station that asked for it (LOGGING_START).
 * It takes the chunks the logger publishes on vori_stream and sends them as LOGGING_DATA, or as
 * LOGGING_DATA_ACKED when the logger wants the chunk acknowledged; such a chunk is sent again
 * every 50 ms until the station's LOGGING_ACK comes, which goes to the logger on vori_stream_ack.
 * It keeps to 70 % of the link's data rate (its current share lowers the telemetry streams').
 *
 * At most one stream exists in the whole system; it belongs to the link on which LOGGING_START
 * arrived. The link's task runs handle_update() and destroys the stream; the link's receive
 * thread creates it and hands it the acknowledgements. One lock guards the stream's existence and
 * the sequence it waits for.
 */
#pragma once

#include "mavlink_service_link.h"

#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vori_stream.h>
#include <vEDO/topics/vori_stream_ack.h>
#include <vyr/sem.h>
#include <vyr_common/atomic.h>

#include <stdint.h>

class MavlinkVOri
{
public:
	static constexpr hrt_abstime kRateCalculationInterval = 100000;
	static constexpr hrt_abstime kInitialAckTimeout = 300000;
	/* The most of a link's data rate a stream takes. */
	static constexpr float kMaxRateFactor = 0.7f;

	/* The stream for link, or null when one exists already in the system (or on allocation
	 * failure). datarate in bytes/s; max_rate_factor the most of it the stream may use. */
	static MavlinkVOri *try_start(MavlinkServiceLink &link, int datarate, float max_rate_factor, uint8_t target_system,
				      uint8_t target_component, hrt_abstime now);
	/* Destroys the stream when it is link's. */
	static void stop(MavlinkServiceLink &link);
	/* LOGGING_ACK received on link (receive thread): when the stream is link's and waits for that
	 * sequence, the acknowledgement counts and goes to the logger. */
	static void handle_ack(MavlinkServiceLink &link, const mavlink_logging_ack_t &ack);

	/* Messages per 100 ms for a data rate: ceil(factor x 0.1 s x rate / 267 bytes), at least 1. */
	static int max_messages_for(int datarate, float max_rate_factor);

	/* The logger acknowledged LOGGING_START: the stream begins. */
	void start_ack_received() { _waiting_for_initial_ack.store(false); }
	/* Whether the stream still waits for the logger's answer to the LOGGING_START that made it. */
	bool waiting_for_start_ack() const { return _waiting_for_initial_ack.load(); }
	// When the stream started: an answer published before it belongs to an earlier request.
	hrt_abstime start_time() const { return _start_time; }

	/* One pass of the link's loop: 0, -1 when the logger never answered the start (300 ms),
	 * -ETIMEDOUT when a chunk went unacknowledged 50 times. A negative result ends the stream. */
	int handle_update(hrt_abstime now);

	/* The share of the link's data rate the stream used in the last 100 ms. */
	float current_rate_factor() const { return _current_rate_factor; }
	int max_num_messages() const { return _max_num_messages; }

private:
	MavlinkVOri(MavlinkServiceLink &link, int datarate, float max_rate_factor, uint8_t target_system,
		    uint8_t target_component, hrt_abstime now);
	~MavlinkVOri();

	void send_chunk(const vori_stream_s &chunk, bool acked);

	static MavlinkVOri *_instance;
	static vyr_mutex_t _lock;

	MavlinkServiceLink &_link;
	vEDO::Subscription _vori_stream_sub{ORB_ID(vori_stream)};
	vEDO::Publication<vori_stream_ack_s> _vori_stream_ack_pub{ORB_ID(vori_stream_ack)};
	vori_stream_s _awaited{};              // the chunk waiting for its acknowledgement
	uint16_t _wait_for_ack_sequence{0};
	uint8_t _sent_tries{0};
	vyr::atomic<bool> _ack_received{false};
	hrt_abstime _last_sent_time{0};        // 0: no chunk waits for its acknowledgement
	vyr::atomic<bool> _waiting_for_initial_ack{true};
	hrt_abstime _start_time{0};
	uint8_t _target_system;
	uint8_t _target_component;
	float _max_rate_factor;
	int _max_num_messages;
	float _current_rate_factor;
	int _current_num_msgs{0};
	hrt_abstime _next_rate_check;
	perf_counter_t _missed_perf{nullptr};
};
