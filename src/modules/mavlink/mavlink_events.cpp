// Moves operator events from the topic into a shared ring buffer and from there to the ground, by
// sequence number. The copier renumbers each accepted record and stores it; every link's sender
// then compares its own counter with the buffer's latest sequence and fetches the events in
// between one by one. Links share only the buffer, whose entries a mutex guards, so a slow link
// loses overwritten events without holding up the others. The buffer must be initialised before
// events arrive, since earlier ones are discarded.
#define MODULE_NAME "mavlink"

#include "mavlink_events.h"

#include <containers/LockGuard.hpp>
#include <vyr_common/log.h>

#include <errno.h>
#include <new>
#include <string.h>

namespace events
{

namespace
{

constexpr uint8_t kLevelDisabled = 9;
constexpr uint8_t kCurrentSequenceFlagReset = 1;   // MAV_EVENT_CURRENT_SEQUENCE_FLAGS_RESET
constexpr uint8_t kErrorReasonUnavailable = 0;     // MAV_EVENT_ERROR_REASON_UNAVAILABLE
constexpr unsigned kEventMessageRoom = MAVLINK_MSG_ID_EVENT_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;
constexpr unsigned kCurrentSequenceRoom = MAVLINK_MSG_ID_CURRENT_EVENT_SEQUENCE_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;

} // namespace

// ---- EventBuffer ----

EventBuffer::EventBuffer(int capacity) : _capacity(capacity > 0 ? capacity : 1)
{
	vyr_mutex_init(&_mutex);
}

EventBuffer::~EventBuffer()
{
	delete[] _events;
	vyr_mutex_destroy(&_mutex);
}

int EventBuffer::init()
{
	// A repeated call keeps the existing array, so events already stored survive it.
	if (_events != nullptr) {
		return 0;
	}

	_events = new (std::nothrow) Event[_capacity];
	return _events != nullptr ? 0 : -ENOMEM;
}

void EventBuffer::insert_event(const Event &event)
{
	LockGuard guard(_mutex);

	if (_events == nullptr) {
		return;
	}

	_events[_next] = event;
	// The constructor raises the capacity to at least 1, so this modulo never divides by zero.
	_next = (_next + 1) % _capacity;

	if (_size < _capacity) {
		_size++;
	}

	// Published after the slot is filled: a sender that polls the new sequence without the lock
	// can then find its entry.
	_latest_sequence.store(event.sequence);
}

bool EventBuffer::get_event(uint16_t sequence, Event &event) const
{
	LockGuard guard(_mutex);

	for (int i = 0; i < _size; i++) {
		// Adding the capacity keeps the index from going negative: with 20 slots, _next 0 and i 0
		// it is 19, the slot written last.
		const int index = (_next - 1 - i + _capacity) % _capacity; // newest first

		if (_events[index].sequence == sequence) {
			event = _events[index];
			return true;
		}
	}

	return false;
}

uint16_t EventBuffer::get_oldest_sequence_after(uint16_t sequence) const
{
	LockGuard guard(_mutex);
	uint16_t best = _latest_sequence.load();
	int best_distance = 65536;

	for (int i = 0; i < _size; i++) {
		const uint16_t stored = _events[i].sequence;
		// The 16-bit cast keeps the order across the wrap: stored 2 after sequence 65534 gives
		// distance 4, not a negative number.
		const int distance = static_cast<uint16_t>(stored - sequence);

		if (distance != 0 && distance < best_distance) {
			best_distance = distance;
			best = stored;
		}
	}

	return best;
}

int EventBuffer::size() const
{
	LockGuard guard(_mutex);
	return _size;
}

// ---- EventCopier ----

bool EventCopier::add(EventBuffer &buffer, const event_s &event)
{
	// Only the low nibble decides, so 0x99 and 0x69 are both skipped.
	if ((event.log_levels & 0x0f) == kLevelDisabled) {
		_skipped++;
		return false;
	}

	Event e{};
	e.timestamp_ms = static_cast<uint32_t>(event.timestamp / 1000);
	e.id = event.id;
	// With two events skipped so far, topic sequence 10 is stored as 8; the cast lets the
	// subtraction wrap below zero.
	e.sequence = static_cast<uint16_t>(event.event_sequence - _skipped);
	e.log_levels = event.log_levels;
	static_assert(sizeof(e.arguments) == sizeof(event.arguments), "the stored arguments are those of the record");
	memcpy(e.arguments, event.arguments, sizeof(e.arguments));
	buffer.insert_event(e);
	return true;
}

// ---- SendProtocol ----

SendProtocol::SendProtocol(EventBuffer &buffer, MavlinkServiceLink &link) :
	_buffer(buffer),
	_link(link),
	_latest_sequence(kInitialSequence)
{
}

void SendProtocol::update(hrt_abstime now)
{
	const uint16_t buffer_latest = _buffer.get_latest_sequence();

	// One step behind the newest makes the loop below send exactly that event, provided no more
	// arrive meanwhile.
	if (_first_event && buffer_latest != _latest_sequence) {
		// A link that starts while events exist sends only the newest, after telling the ground
		// that its count starts afresh.
		_latest_sequence = static_cast<uint16_t>(buffer_latest - 1);
		_first_event = false;
		send_current_sequence(now, true);
	}

	int dropped = 0;

	for (;;) {
		// An event is taken only with room for its message, held until it went out.
		MavlinkServiceLink::TxRoom room(_link, kEventMessageRoom);

		// Tested for inequality rather than order, so the counter can run through 65535 to 0.
		// Without room it stays put, and the same event is tried on the next pass.
		if (!room || _latest_sequence == _buffer.get_latest_sequence()) {
			break;
		}

		_latest_sequence++;
		Event event;

		if (_buffer.get_event(_latest_sequence, event)) {
			send_event(event);

		} else {
			if (dropped == 0) {
				VYR_WARN("Event dropped (%i, %i)", static_cast<int>(_latest_sequence),
					 static_cast<int>(_buffer.get_latest_sequence()));
			}

			dropped++;
		}
	}

	if (dropped > 1) {
		VYR_WARN("Dropped %i events (seq=%i)", dropped, static_cast<int>(_latest_sequence));
	}

	if (now - _last_current_sequence_sent > current_sequence_interval) {
		send_current_sequence(now, false);
	}
}

// Leaves the sender's counter and timer alone, so a re-send does not disturb the progress of
// update().
void SendProtocol::handle_request_event(const mavlink_message_t &msg) const
{
	mavlink_request_event_t request;
	mavlink_msg_request_event_decode(&msg, &request);
	uint16_t sequence = request.first_sequence;

	for (;;) {
		Event event;

		if (_buffer.get_event(sequence, event)) {
			send_event(event);

		} else {
			mavlink_response_event_error_t error{};
			error.target_system = msg.sysid;
			error.target_component = msg.compid;
			error.sequence = sequence;
			error.sequence_oldest_available = _buffer.get_oldest_sequence_after(sequence);
			error.reason = kErrorReasonUnavailable;
			mavlink_msg_response_event_error_send_struct(_link.service_channel(), &error);
		}

		// Compared after answering, so the last sequence is included and a range may wrap: 65535
		// to 1 answers 65535, 0 and 1.
		if (sequence == request.last_sequence) {
			break;
		}

		sequence++;
	}
}

void SendProtocol::send_event(const Event &event) const
{
	// The caller has already advanced its counter, so events passed over here are not sent later
	// by update().
	if (_link.service_iridium_mode()) {
		return;
	}

	mavlink_event_t msg{};
	msg.destination_component = 0;
	msg.destination_system = 0;
	msg.id = event.id;
	msg.event_time_boot_ms = event.timestamp_ms;
	msg.sequence = event.sequence;
	msg.log_levels = event.log_levels;
	static_assert(sizeof(msg.arguments) >= sizeof(event.arguments), "the arguments fit the message");
	memcpy(msg.arguments, event.arguments, sizeof(event.arguments));
	mavlink_msg_event_send_struct(_link.service_channel(), &msg);
}

void SendProtocol::send_current_sequence(hrt_abstime now, bool reset)
{
	// Returning before the time is noted leaves a periodic announcement due, so the next pass
	// tries it again.
	if (_link.service_free_tx_buf() < kCurrentSequenceRoom || _link.service_iridium_mode()) {
		return;
	}

	_last_current_sequence_sent = now;
	mavlink_current_event_sequence_t msg{};
	msg.sequence = _buffer.get_latest_sequence();
	msg.flags = (_buffer.size() == 0 || reset) ? kCurrentSequenceFlagReset : 0;
	mavlink_msg_current_event_sequence_send_struct(_link.service_channel(), &msg);
}

} // namespace events
