/*
 * STATUSTEXT: operator texts of mavlink_log, only while a ground station's heartbeat is current
 * on this link. One record per call, in chunks of 50 characters under one id; records 5 s old or
 * older are dropped, records the topic's queue lost are counted.
 */
#pragma once

#include "stream_common.h"

#include <lib/perf/perf_counter.h>
#include <vEDO/topics/mavlink_log.h>

#include <string.h>

class MavlinkStreamStatustext : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamStatustext, "STATUSTEXT", MAVLINK_MSG_ID_STATUSTEXT)

	~MavlinkStreamStatustext() override { perf_free(_missed_msg_count_perf); }

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_STATUSTEXT_LEN); }

private:
	explicit MavlinkStreamStatustext(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr hrt_abstime kMaxAge = 5000000;
	static constexpr size_t kChunk = sizeof(mavlink_statustext_t::text);

	vEDO::Subscription _mavlink_log_sub{ORB_ID(mavlink_log)};
	perf_counter_t _missed_msg_count_perf{perf_alloc(PC_COUNT, "mavlink: STATUSTEXT missed messages")};
	uint16_t _id{0};

	bool send() override
	{
		if (!_mavlink->telemetry_status().heartbeat_type_gcs) {
			return false;
		}

		while (_mavlink_log_sub.updated()) {
			if (_mavlink->get_free_tx_buf() < get_size()) {
				return false;
			}

			// Subscribed first, so that the generation read next is where reading goes on from.
			_mavlink_log_sub.subscribe();
			const uint32_t generation_before = _mavlink_log_sub.get_last_generation();
			mavlink_log_s log;

			if (!_mavlink_log_sub.update(&log)) {
				return false;
			}

			const uint32_t lost = _mavlink_log_sub.get_last_generation() - generation_before - 1;

			for (uint32_t i = 0; i < lost && i < 1000; i++) {
				perf_count(_missed_msg_count_perf);
			}

			if (hrt_elapsed_time(&log.timestamp) >= kMaxAge) {
				continue; // too old to be news
			}

			log.text[sizeof(log.text) - 1] = '\0';
			mavlink_statustext_t msg{};
			msg.severity = log.severity;
			msg.id = _id++;
			const char *text = log.text;
			size_t remaining = strlen(text);
			uint8_t chunk_seq = 0;

			for (;;) {
				const size_t n = remaining > kChunk ? kChunk : remaining;
				memset(msg.text, 0, sizeof(msg.text));
				memcpy(msg.text, text, n); // a chunk of exactly 50 has no terminator
				msg.chunk_seq = chunk_seq++;
				mavlink_msg_statustext_send_struct(_mavlink->get_channel(), &msg);

				if (remaining <= kChunk) {
					break;
				}

				text += n;
				remaining -= n;
			}

			return true;
		}

		return false;
	}
};
