#include "mavlink_test_link.h"

#include <mutex>
#include <thread>

namespace
{

struct Channel {
	std::mutex send_lock;  // held from start to end, as the link's send lock
	std::mutex data_lock;  // guards the captures
	int announced{0};
	mavlink_test_link::Bytes staged;
	std::vector<mavlink_test_link::Bytes> frames;
};

Channel channels[MAVLINK_COMM_NUM_BUFFERS];
std::mutex mismatch_lock;
unsigned mismatches = 0;

} // namespace

void mavlink_start_uart_send(mavlink_channel_t chan, int length)
{
	Channel &c = channels[chan];
	// Invites another sender in right before the lock, where a sequence number taken too early
	// would be shared.
	std::this_thread::yield();
	c.send_lock.lock();
	c.announced = length;
	c.staged.clear();
}

void mavlink_send_uart_bytes(mavlink_channel_t chan, const uint8_t *buf, int length)
{
	Channel &c = channels[chan];
	c.staged.insert(c.staged.end(), buf, buf + length);
}

void mavlink_end_uart_send(mavlink_channel_t chan, int length)
{
	Channel &c = channels[chan];

	if (length != c.announced || static_cast<size_t>(length) != c.staged.size()) {
		std::lock_guard<std::mutex> guard(mismatch_lock);
		mismatches++;
	}

	{
		std::lock_guard<std::mutex> guard(c.data_lock);
		c.frames.push_back(c.staged);
	}

	c.send_lock.unlock();
}

namespace mavlink_test_link
{

void reset()
{
	for (unsigned i = 0; i < MAVLINK_COMM_NUM_BUFFERS; i++) {
		std::lock_guard<std::mutex> guard(channels[i].data_lock);
		channels[i].frames.clear();
		mavlink_reset_channel(static_cast<uint8_t>(i));
	}

	std::lock_guard<std::mutex> guard(mismatch_lock);
	mismatches = 0;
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
