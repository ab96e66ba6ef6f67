/*
 * The events protocol of the MAVLink links.
 *
 * events::EventBuffer keeps the latest operator events (topic event) for all links: one buffer,
 * created by the first `mavlink start`, filled by the one link that copies the topic, read by
 * every link. events::SendProtocol runs on one link: it sends each new event as EVENT, announces
 * the latest sequence with CURRENT_EVENT_SEQUENCE every 3 s and answers REQUEST_EVENT with the
 * stored events or RESPONSE_EVENT_ERROR, so that a ground station can detect and re-request
 * lost events by their sequence numbers.
 */
#pragma once

#include "mavlink_service_link.h"

#include <drivers/drv_hrt.h>
#include <lib/mavlink/mavlink.h>
#include <vEDO/topics/event.h>
#include <vyr/sem.h>
#include <vyr_common/atomic.h>

#include <stdint.h>

namespace events
{

/* One stored event. */
struct Event {
	uint32_t timestamp_ms; // since boot
	uint32_t id;
	uint16_t sequence;
	uint8_t log_levels;    // low nibble: the level sent to the ground; high nibble: the internal one
	uint8_t arguments[25];
};

/* The sequence of the buffer before its first event (that of the event publisher at start). */
static constexpr uint16_t kInitialSequence = 0xfff5;

class EventBuffer
{
public:
	explicit EventBuffer(int capacity = 20);
	~EventBuffer();

	EventBuffer(const EventBuffer &) = delete;
	EventBuffer &operator=(const EventBuffer &) = delete;

	/* Allocates the entries: 0, or -ENOMEM. Nothing happens when they exist already. */
	int init();

	/* Stores the event in the next slot (overwriting the oldest when full) and makes its sequence
	 * the latest. Any thread. */
	void insert_event(const Event &event);

	/* A copy of the stored event of that sequence; false when none is stored. */
	bool get_event(uint16_t sequence, Event &event) const;

	/* The stored sequence that follows `sequence` most closely (modulo 65536, itself excluded);
	 * the latest sequence when none is stored. */
	uint16_t get_oldest_sequence_after(uint16_t sequence) const;

	uint16_t get_latest_sequence() const { return _latest_sequence.load(); }
	int size() const;

private:
	vyr::atomic<uint16_t> _latest_sequence{kInitialSequence};
	Event *_events{nullptr};
	const int _capacity;
	int _next{0};
	int _size{0};
	mutable vyr_mutex_t _mutex;
};

/*
 * Copies the new records of the event topic into the buffer. Events whose external level is
 * Disabled (9) never reach the ground: they are skipped, and the sequences of the following
 * ones are lowered by the number skipped so far, so that the ground sees no gap. The count
 * skipped lives in the copier, which the link that copies hands over when it stops.
 */
class EventCopier
{
public:
	/* Adds one record; false when it was skipped. */
	bool add(EventBuffer &buffer, const event_s &event);

private:
	uint16_t _skipped{0};
};

class SendProtocol
{
public:
	static constexpr hrt_abstime current_sequence_interval = 3000000;

	SendProtocol(EventBuffer &buffer, MavlinkServiceLink &link);

	/* Once per pass of the link's loop while it transmits. */
	void update(hrt_abstime now);

	/* REQUEST_EVENT (receive thread): every sequence of the range is answered with its event
	 * or with RESPONSE_EVENT_ERROR naming the oldest one still available. */
	void handle_request_event(const mavlink_message_t &msg) const;

private:
	void send_event(const Event &event) const;
	void send_current_sequence(hrt_abstime now, bool reset);

	EventBuffer &_buffer;
	MavlinkServiceLink &_link;
	uint16_t _latest_sequence;
	hrt_abstime _last_current_sequence_sent{0};
	bool _first_event{true};
};

} // namespace events
