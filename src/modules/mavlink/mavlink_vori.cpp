// Moves log chunks from the vori_stream topic onto one link, within a message budget per 100 ms,
// and stops after a chunk that needs an acknowledgement until it arrives. The static methods take
// _lock because they look up the one shared instance; handle_update() runs on the instance and
// locks only while it sets up a new wait. handle_ack() only sets a flag and tells the logger: the
// next handle_update() ends the wait and resumes sending.
#define MODULE_NAME "mavlink"

#include "mavlink_vori.h"

#include <containers/LockGuard.hpp>
#include <vyr_common/log.h>

#include <errno.h>
#include <math.h>
#include <new>
#include <string.h>

MavlinkVOri *MavlinkVOri::_instance{nullptr};
vyr_mutex_t MavlinkVOri::_lock = VYR_MUTEX_INITIALIZER;

namespace
{

// Bytes one LOGGING_DATA message takes on the link, as the budget counts it.
constexpr float kMessageBytes = 267.0f;
// The topic's constant is in milliseconds, hrt time in microseconds: 50 becomes 50000.
constexpr hrt_abstime kAckTimeout = static_cast<hrt_abstime>(vori_stream_ack_s::ACK_TIMEOUT) * 1000;

} // namespace

int MavlinkVOri::max_messages_for(int datarate, float max_rate_factor)
{
	const float seconds = static_cast<float>(kRateCalculationInterval) * 1e-6f;
	// Rounded up: at 46080 bytes/s and 0.7, 3225.6 bytes fit in 0.1 s, which is 12.08 messages, so
	// 13.
	const int n = static_cast<int>(ceilf(max_rate_factor * seconds * static_cast<float>(datarate) / kMessageBytes));
	// With a data rate of 0 the budget would be 0 and handle_update() would never send a chunk.
	return n > 1 ? n : 1;
}

MavlinkVOri *MavlinkVOri::try_start(MavlinkServiceLink &link, int datarate, float max_rate_factor,
				    uint8_t target_system, uint8_t target_component, hrt_abstime now)
{
	LockGuard guard(_lock);

	if (_instance != nullptr) {
		return nullptr; // one stream in the system
	}

	_instance = new (std::nothrow) MavlinkVOri(link, datarate, max_rate_factor, target_system, target_component, now);

	if (_instance == nullptr) {
		VYR_ERR("alloc failed");
	}

	return _instance;
}

void MavlinkVOri::stop(MavlinkServiceLink &link)
{
	LockGuard guard(_lock);

	// A link that does not own the stream changes nothing here. After the delete, the pointer that
	// try_start() returned is dangling.
	if (_instance != nullptr && &_instance->_link == &link) {
		delete _instance;
		_instance = nullptr;
	}
}

void MavlinkVOri::handle_ack(MavlinkServiceLink &link, const mavlink_logging_ack_t &ack)
{
	LockGuard guard(_lock);
	MavlinkVOri *stream = _instance;

	if (stream == nullptr || &stream->_link != &link || stream->_last_sent_time == 0
	    || ack.sequence != stream->_wait_for_ack_sequence) {
		return;
	}

	stream->_ack_received.store(true);
	vori_stream_ack_s out{};
	out.timestamp = hrt_absolute_time();
	out.msg_sequence = ack.sequence;
	stream->_vori_stream_ack_pub.publish(out);
}

MavlinkVOri::MavlinkVOri(MavlinkServiceLink &link, int datarate, float max_rate_factor, uint8_t target_system,
			 uint8_t target_component, hrt_abstime now) :
	_link(link),
	_start_time(now),
	_target_system(target_system),
	_target_component(target_component),
	_max_rate_factor(max_rate_factor),
	_max_num_messages(max_messages_for(datarate, max_rate_factor)),
	_current_rate_factor(max_rate_factor),
	_next_rate_check(now + kRateCalculationInterval)
{
	_missed_perf = perf_alloc(PC_COUNT, "mavlink: vori_stream messages missed");

	// The topic exists from now on, so that every chunk the logger publishes after its answer is
	// read, the first ones too (a subscription that attaches later starts at the latest record).
	if (orb_exists(ORB_ID(vori_stream), 0) != 0) {
		orb_advertise(ORB_ID(vori_stream), nullptr);
	}

	_vori_stream_sub.subscribe();

	// Only what the logger publishes for this stream: chunks of an earlier one are skipped.
	vori_stream_s skipped;

	while (_vori_stream_sub.update(&skipped)) {
	}
}

MavlinkVOri::~MavlinkVOri()
{
	perf_free(_missed_perf);
}

int MavlinkVOri::handle_update(hrt_abstime now)
{
	// Chunks stay in the topic's queue during this wait; none is read or sent.
	if (_waiting_for_initial_ack.load()) {
		if (now - _start_time > kInitialAckTimeout) {
			VYR_WARN("no ack from logger (is it running?)");
			return -1;
		}

		return 0;
	}

	if (_last_sent_time != 0) {
		if (_ack_received.load()) {
			_last_sent_time = 0;

		} else {
			if (now - _last_sent_time > kAckTimeout) {
				// The first transmission set the count to 1, so tries 2 to 50 are resends and the
				// fiftieth timeout ends the stream.
				if (++_sent_tries > vori_stream_ack_s::ACK_MAX_TRIES) {
					return -ETIMEDOUT;
				}

				// A resend does not count against the budget.
				send_chunk(_awaited, true);
				_last_sent_time = now;
			}

			return 0;
		}
	}

	// The budget is tested before a chunk is taken, so what does not fit stays queued for a later
	// pass.
	while (_current_num_msgs < _max_num_messages && _vori_stream_sub.updated()) {
		const uint32_t generation_before = _vori_stream_sub.get_last_generation();
		vori_stream_s chunk;

		if (!_vori_stream_sub.update(&chunk)) {
			break;
		}

		// Generations 10 before and 13 after the read mean that 2 records were lost between them.
		const uint32_t skipped = _vori_stream_sub.get_last_generation() - generation_before - 1;

		for (uint32_t i = 0; i < skipped && i < vori_stream_s::ORB_QUEUE_LENGTH; i++) {
			perf_count(_missed_perf); // lost from the topic's queue: counted, not recovered
		}

		if (chunk.timestamp == 0) {
			continue;
		}

		if (chunk.flags & vori_stream_s::FLAGS_NEED_ACK) {
			// Resends need a copy of their own, because the topic's queue moves on.
			_awaited = chunk;
			_sent_tries = 1;
			_last_sent_time = now;
			{
				// Done before the send and under one lock: a quick answer finds the new sequence,
				// and its flag is not cleared afterwards.
				LockGuard guard(_lock);
				_wait_for_ack_sequence = chunk.msg_sequence;
				_ack_received.store(false);
			}
			send_chunk(chunk, true);
			_current_num_msgs++;
			break; // nothing more until the station has it

		}

		send_chunk(chunk, false);
		_current_num_msgs++;
	}

	if (now >= _next_rate_check) {
		// 3 messages of 13 at a factor of 0.7 give about 0.16.
		_current_rate_factor = _current_num_msgs >= _max_num_messages ? _max_rate_factor
				       : static_cast<float>(_current_num_msgs) / static_cast<float>(_max_num_messages) * _max_rate_factor;
		_current_num_msgs = 0;
		// Counted from now, so a late pass does not shorten the next window.
		_next_rate_check = now + kRateCalculationInterval;
	}

	return 0;
}

void MavlinkVOri::send_chunk(const vori_stream_s &chunk, bool acked)
{
	mavlink_logging_data_t msg{};
	msg.target_system = _target_system;
	msg.target_component = _target_component;
	msg.sequence = chunk.msg_sequence;
	msg.length = chunk.length;
	msg.first_message_offset = chunk.first_message_offset;
	static_assert(sizeof(msg.data) == sizeof(chunk.data), "a chunk fills one message");
	// The whole array is copied; length tells how much of it counts.
	memcpy(msg.data, chunk.data, sizeof(msg.data));

	if (acked) {
		mavlink_logging_data_acked_t acked_msg{};
		static_assert(sizeof(acked_msg) == sizeof(msg), "both messages carry the same fields");
		memcpy(&acked_msg, &msg, sizeof(msg));
		mavlink_msg_logging_data_acked_send_struct(_link.service_channel(), &acked_msg);

	} else {
		mavlink_msg_logging_data_send_struct(_link.service_channel(), &msg);
	}
}
