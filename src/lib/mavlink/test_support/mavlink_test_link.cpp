/*
 * Captures the frames the library sends on each channel and hands them to tests. The start hook
 * takes the channel's send lock and decides whether the frame fits, the byte hook appends to a
 * staging buffer, and the end hook files or drops the whole frame and releases the lock. The
 * reading functions take only the data lock, so they never see a half-written frame and do not
 * wait for a sender.
 */
#include "mavlink_test_link.h"

#include <errno.h>

#include <mutex>
#include <thread>

namespace
{

// The announced length, the fit decision and the staged bytes belong to the frame in progress and
// are touched only between start and end, under send_lock.
struct Channel {
	std::mutex send_lock;  // held from start to end, as the link's send lock
	std::mutex data_lock;  // guards the captures
	int announced{0};
	bool fits{true};
	std::function<unsigned()> room; // set and read under send_lock
	unsigned dropped{0};            // under data_lock
	mavlink_test_link::Bytes staged;
	std::vector<mavlink_test_link::Bytes> frames;
};

Channel channels[MAVLINK_COMM_NUM_BUFFERS];
// The count spans all channels, whose senders can end frames at the same time, so it needs a lock
// of its own.
std::mutex mismatch_lock;
unsigned mismatches = 0;

} // namespace

void mavlink_start_uart_send(mavlink_channel_t chan, int length)
{
	Channel &c = channels[chan];
	// Invites another sender in right before the lock, where a sequence number taken too early
	// would be shared.
	std::this_thread::yield();
	// Stays locked on return: the same thread must call the end hook, or the next sender on this
	// channel blocks for good.
	c.send_lock.lock();
	c.announced = length;
	// Decided once from the announced length: with a room of 20, a length of 30 does not fit and
	// 20 does.
	c.fits = !c.room || c.room() >= static_cast<unsigned>(length);
	c.staged.clear();
}

void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *buf, int length)
{
	Channel &c = channels[chan];
	c.staged.insert(c.staged.end(), buf, buf + length);
}

int mavlink_end_uart_send(mavlink_channel_t chan, int length)
{
	Channel &c = channels[chan];

	if (length != c.announced || static_cast<size_t>(length) != c.staged.size()) {
		std::lock_guard<std::mutex> guard(mismatch_lock);
		mismatches++;
	}

	// Copied while the lock is held, because the next sender may overwrite c.fits as soon as it is
	// released.
	const bool fits = c.fits;

	{
		std::lock_guard<std::mutex> guard(c.data_lock);

		if (fits) {
			c.frames.push_back(c.staged);

		} else {
			c.dropped++;
		}
	}

	c.send_lock.unlock();
	return fits ? 0 : -ENOSPC;
}

namespace mavlink_test_link
{

void reset()
{
	for (unsigned i = 0; i < MAVLINK_COMM_NUM_BUFFERS; i++) {
		set_room(static_cast<uint8_t>(i), nullptr);
		std::lock_guard<std::mutex> guard(channels[i].data_lock);
		channels[i].frames.clear();
		channels[i].dropped = 0;
		mavlink_reset_channel(static_cast<uint8_t>(i));
	}

	std::lock_guard<std::mutex> guard(mismatch_lock);
	mismatches = 0;
}

void set_room(uint8_t chan, std::function<unsigned()> room)
{
	// Waits for a frame in progress to end. A room function must not call this for its own
	// channel, as it already runs under this lock.
	std::lock_guard<std::mutex> guard(channels[chan].send_lock);
	channels[chan].room = std::move(room);
}

unsigned dropped(uint8_t chan)
{
	std::lock_guard<std::mutex> guard(channels[chan].data_lock);
	return channels[chan].dropped;
}

std::vector<Bytes> frames(uint8_t chan)
{
	std::lock_guard<std::mutex> guard(channels[chan].data_lock);
	return channels[chan].frames;
}

Bytes bytes(uint8_t chan)
{
	Bytes all;

	for (const Bytes &frame : frames(chan)) {
		all.insert(all.end(), frame.begin(), frame.end());
	}

	return all;
}

unsigned length_mismatches()
{
	std::lock_guard<std::mutex> guard(mismatch_lock);
	return mismatches;
}

} // namespace mavlink_test_link
