/*
 * The simulator's MAVLink link (see hil_link.hpp).
 */
#include "hil_link.hpp"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace vyr
{
namespace sim
{
namespace
{
// The library's transmit hooks at the end are free functions that get only a channel number; this
// table leads them to the link object. A null entry makes the start and byte hooks do nothing and
// the end hook return -EBUSY.
HilLink *g_links[MAVLINK_COMM_NUM_BUFFERS] {};
} // namespace

constexpr uint8_t HilLink::kSystemId;
constexpr uint8_t HilLink::kComponentId;
constexpr size_t HilLink::kQueueBytes;
constexpr int HilLink::kClosed;

HilLink::HilLink(int fd, mavlink_channel_t chan) : _fd(fd), _chan(chan)
{
	mavlink_system.sysid = kSystemId;
	mavlink_system.compid = kComponentId;
	mavlink_reset_channel(_chan);
	g_links[_chan] = this;
}

HilLink::~HilLink()
{
	g_links[_chan] = nullptr;
}

// A length of zero, below zero or above the frame buffer marks the frame as unfit; frame_bytes()
// then copies nothing and end_frame() refuses it.
void HilLink::start_frame(int length)
{
	_frame_len = 0;
	_frame_fits = length > 0 && static_cast<size_t>(length) <= sizeof(_frame);
}

void HilLink::frame_bytes(const uint8_t *buf, int length)
{
	if (_frame_fits && _frame_len + length <= static_cast<int>(sizeof(_frame))) {
		memcpy(_frame + _frame_len, buf, static_cast<size_t>(length));
		_frame_len += length;

	} else {
		_frame_fits = false;
	}
}

// Nothing reaches the descriptor before this point, so a frame whose gathered bytes differ from
// the announced length is dropped without a trace on the wire.
int HilLink::end_frame(int length)
{
	if (!_frame_fits || length != _frame_len) {
		_dropped++;
		return -EIO;
	}

	// Older bytes go out first. If some still wait afterwards, the direct write is skipped and
	// this frame joins behind them, which keeps the order.
	flush();
	size_t written = 0;

	if (_queued == 0) {
		const ssize_t n = write(_fd, _frame, static_cast<size_t>(_frame_len));
		// A failed write counts as zero bytes taken, so the whole frame goes to the queue.
		written = n > 0 ? static_cast<size_t>(n) : 0;
	}

	// Written only with an empty queue: the rest of a frame begun on the wire always fits (a cut
	// frame would cost the peer the next one too).
	const size_t rest = static_cast<size_t>(_frame_len) - written;

	// With 4090 bytes waiting, a 40-byte frame would need 4130 of 4096 and is refused untouched.
	// With an empty queue and 25 of its 40 bytes written, the other 15 are queued.
	if (_queued + rest > kQueueBytes) {
		_dropped++;
		return -ENOSPC;
	}

	memcpy(_queue + _queued, _frame + written, rest);
	_queued += rest;
	return 0;
}

void HilLink::flush()
{
	while (_queued > 0) {
		const ssize_t n = write(_fd, _queue, _queued);

		if (n <= 0) {
			return;
		}

		// The waiting bytes always start at offset 0: of 100 queued with 60 written, the last 40
		// move to the front. The ranges may overlap, hence memmove.
		memmove(_queue, _queue + n, _queued - static_cast<size_t>(n));
		_queued -= static_cast<size_t>(n);
	}
}

bool HilLink::send_heartbeat()
{
	mavlink_heartbeat_t hb{};
	hb.type = MAV_TYPE_GENERIC;
	hb.autopilot = MAV_AUTOPILOT_INVALID;
	hb.system_status = MAV_STATE_ACTIVE;
	return sent(mavlink_msg_heartbeat_send_struct(_chan, &hb));
}

bool HilLink::send_sensor(const mavlink_hil_sensor_t &sensor)
{
	return sent(mavlink_msg_hil_sensor_send_struct(_chan, &sensor));
}

bool HilLink::send_gps(const mavlink_hil_gps_t &gps)
{
	return sent(mavlink_msg_hil_gps_send_struct(_chan, &gps));
}

bool HilLink::set_message_interval(uint16_t message_id, int32_t interval_us)
{
	mavlink_command_long_t cmd{};
	cmd.command = MAV_CMD_SET_MESSAGE_INTERVAL;
	cmd.target_system = _peer_system;
	cmd.target_component = MAV_COMP_ID_AUTOPILOT1;
	// Command parameters are floats: each 16-bit id is exact, and so are intervals up to 16777216
	// us.
	cmd.param1 = static_cast<float>(message_id);
	cmd.param2 = static_cast<float>(interval_us);
	return sent(mavlink_msg_command_long_send_struct(_chan, &cmd));
}

// Reads until the descriptor has no more. A close found on a later read returns kClosed even if
// this call already handed messages to the handler.
int HilLink::receive(Handler handler, void *ctx)
{
	int messages = 0;
	uint8_t buf[512];

	for (;;) {
		const ssize_t n = read(_fd, buf, sizeof(buf));

		if (n == 0) {
			return kClosed;
		}

		if (n < 0) {
			// A pseudo-terminal whose other side is gone reads EIO.
			return errno == EAGAIN || errno == EINTR ? messages : kClosed;
		}

		for (ssize_t i = 0; i < n; i++) {
			if (!mavlink_parse_char(_chan, buf[i], &_msg, &_status)) {
				continue;
			}

			do {
				// The peer is learned before the handler runs, so the handler already sees the new
				// peer_system() for this very heartbeat.
				if (_msg.msgid == MAVLINK_MSG_ID_HEARTBEAT && !_peer_known) {
					mavlink_heartbeat_t hb;
					mavlink_msg_heartbeat_decode(&_msg, &hb);

					if (hb.autopilot != MAV_AUTOPILOT_INVALID) {
						_peer_system = _msg.sysid;
						_peer_known = true;
					}
				}

				handler(ctx, _msg);
				messages++;
			} while (mavlink_parse_pending(_chan, &_msg, &_status));
		}
	}
}

} // namespace sim
} // namespace vyr

void mavlink_start_uart_send(mavlink_channel_t chan, int length)
{
	if (chan < MAVLINK_COMM_NUM_BUFFERS && vyr::sim::g_links[chan] != nullptr) {
		vyr::sim::g_links[chan]->start_frame(length);
	}
}

void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *buf, int length)
{
	if (chan < MAVLINK_COMM_NUM_BUFFERS && vyr::sim::g_links[chan] != nullptr) {
		vyr::sim::g_links[chan]->frame_bytes(buf, length);
	}
}

int mavlink_end_uart_send(mavlink_channel_t chan, int length)
{
	if (chan < MAVLINK_COMM_NUM_BUFFERS && vyr::sim::g_links[chan] != nullptr) {
		return vyr::sim::g_links[chan]->end_frame(length);
	}

	return -EBUSY;
}
