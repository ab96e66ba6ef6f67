/*
 * Sends vehicle commands to other components and repeats them from a small table until they are
 * answered or the retries run out. handle_vehicle_command() sends at once and fills a slot,
 * handle_mavlink_command_ack() marks the slot, and check_timeout() does the resending and frees
 * slots. They work together through the per-channel counters, which tell who sent a command, how
 * often, and whether it was answered. The table is touched under _lock, so initialize() has to
 * come before any other call.
 */
#include "mavlink_command_sender.h"

#include <drivers/drv_hrt.h>
#include <vyr_common/atomic.h>

#include <new>
#include <string.h>

MavlinkCommandSender *MavlinkCommandSender::_instance = nullptr;
vyr_mutex_t MavlinkCommandSender::_lock;

namespace
{

// Lets initialize() run again on a later start without setting up a mutex that may be in use.
vyr::atomic<bool> g_lock_ready{false};

int library_send(mavlink_channel_t channel, const mavlink_command_long_t *command)
{
	return mavlink_msg_command_long_send_struct(channel, command);
}

} // namespace

MavlinkCommandSender::MavlinkCommandSender() :
	_send(library_send)
{
}

void MavlinkCommandSender::initialize()
{
	if (!g_lock_ready.load()) {
		vyr_mutex_init(&_lock);
		g_lock_ready.store(true);
	}

	if (_instance == nullptr) {
		// If the allocation fails, the pointer stays null and a later initialize() tries again.
		_instance = new (std::nothrow) MavlinkCommandSender();
	}
}

MavlinkCommandSender &MavlinkCommandSender::instance()
{
	return *_instance;
}

void MavlinkCommandSender::send(mavlink_channel_t channel, const mavlink_command_long_t &command)
{
	_send(channel, &command);
}

void MavlinkCommandSender::handle_vehicle_command(const vehicle_command_s &command, mavlink_channel_t channel)
{
	// The channel is checked because it indexes num_sent_per_channel below.
	if (command.command > 65536 || command.source_component >= 1000 || channel >= MAVLINK_COMM_NUM_BUFFERS) {
		return; // internal commands and mode executors never leave the system
	}

	vyr_mutex_lock(&_lock);
	mavlink_command_long_t msg{};
	msg.target_system = command.target_system;
	msg.target_component = command.target_component;
	msg.command = static_cast<uint16_t>(command.command);
	msg.confirmation = command.confirmation;
	msg.param1 = command.param1;
	msg.param2 = command.param2;
	msg.param3 = command.param3;
	msg.param4 = command.param4;
	msg.param5 = static_cast<float>(command.param5);
	msg.param6 = static_cast<float>(command.param6);
	msg.param7 = command.param7;
	send(channel, msg);

	// The record's timestamp identifies it, so a second link joins the stored item instead of
	// taking another slot. last_time_sent_us stays, which keeps the running round.
	for (item_s &item : _items) {
		if (item.timestamp_us != 0 && item.value.timestamp_us == command.timestamp) {
			// Another link sent it already: this one now sends it too.
			item.value.num_sent_per_channel[channel] = 0;
			vyr_mutex_unlock(&_lock);
			return;
		}
	}

	item_s *slot = nullptr;

	for (item_s &item : _items) {
		if (item.timestamp_us == 0) {
			slot = &item;
			break;
		}
	}

	if (slot == nullptr) {
		// All taken: the command stored longest ago gives way.
		slot = &_items[0];

		for (item_s &item : _items) {
			if (item.timestamp_us < slot->timestamp_us) {
				slot = &item;
			}
		}
	}

	const uint64_t now = hrt_absolute_time();
	// 0 marks a free slot, so a clock reading of 0 is stored as 1.
	slot->timestamp_us = now > 0 ? now : 1;
	slot->value.command = msg;
	slot->value.timestamp_us = command.timestamp;
	slot->value.last_time_sent_us = now;
	// Fills bytes, which gives -1 per entry because the counters are int8_t.
	memset(slot->value.num_sent_per_channel, -1, sizeof(slot->value.num_sent_per_channel));
	slot->value.num_sent_per_channel[channel] = 0;
	vyr_mutex_unlock(&_lock);
}

void MavlinkCommandSender::handle_mavlink_command_ack(const mavlink_command_ack_t &ack, uint8_t from_sysid,
		uint8_t from_compid, mavlink_channel_t channel)
{
	if (channel >= MAVLINK_COMM_NUM_BUFFERS) {
		return;
	}

	vyr_mutex_lock(&_lock);

	for (item_s &item : _items) {
		command_item_s &c = item.value;

		// A target of 0 accepts an answer from any sender. The match is just marked;
		// check_timeout() frees the slot after the timeout.
		if (item.timestamp_us != 0 && c.command.command == ack.command
		    && (c.command.target_system == 0 || c.command.target_system == from_sysid)
		    && (c.command.target_component == 0 || c.command.target_component == from_compid)
		    && c.num_sent_per_channel[channel] != -1) {
			// Whatever the result: the addressee heard it, a resend would not change the answer.
			c.num_sent_per_channel[channel] = -2;
			break;
		}
	}

	vyr_mutex_unlock(&_lock);
}

void MavlinkCommandSender::check_timeout(mavlink_channel_t channel)
{
	if (channel >= MAVLINK_COMM_NUM_BUFFERS) {
		return;
	}

	vyr_mutex_lock(&_lock);
	// Read under the lock, so no send time can be later than now and wrap the unsigned difference.
	const uint64_t now = hrt_absolute_time();

	for (item_s &item : _items) {
		command_item_s &c = item.value;

		if (item.timestamp_us == 0 || now - c.last_time_sent_us <= TIMEOUT_US) {
			continue;
		}

		int max_sent = 0;
		int min_sent = 127;
		bool acknowledged = false;

		for (unsigned i = 0; i < MAVLINK_COMM_NUM_BUFFERS; i++) {
			const int8_t n = c.num_sent_per_channel[i];
			acknowledged |= n == -2;

			if (n >= 0) {
				max_sent = n > max_sent ? n : max_sent;
				min_sent = n < min_sent ? n : min_sent;
			}
		}

		if (acknowledged) {
			item.timestamp_us = 0;
			continue;
		}

		int8_t &mine = c.num_sent_per_channel[channel];

		if (mine == -1) {
			continue; // this link never sent it
		}

		// With two links at 1 and 0, the first waits and the second goes to 1 here without
		// restarting the round; the first may then go to 2.
		if (mine < max_sent) {
			// Behind the other links of this round: catch up.
			mine++;
			c.command.confirmation = static_cast<uint8_t>(mine);
			send(channel, c.command);

		} else if (mine == max_sent && min_sent == max_sent) {
			// The counter goes 0, 1, 2, 3, so four sends in all, and the item is dropped one
			// timeout after the last.
			if (mine >= RETRIES) {
				item.timestamp_us = 0; // given up
				continue;
			}

			mine++;
			c.command.confirmation = static_cast<uint8_t>(mine);
			send(channel, c.command);
			c.last_time_sent_us = now; // starts the next round
		}
	}

	vyr_mutex_unlock(&_lock);
}

void MavlinkCommandSender::clear()
{
	vyr_mutex_lock(&_lock);

	for (item_s &item : _items) {
		// Enough to empty a slot, since lookups test this field before the rest.
		item.timestamp_us = 0;
	}

	vyr_mutex_unlock(&_lock);
}

int MavlinkCommandSender::stored_count()
{
	vyr_mutex_lock(&_lock);
	int n = 0;

	for (const item_s &item : _items) {
		// Counts answered commands too, until check_timeout() frees them.
		n += item.timestamp_us != 0;
	}

	vyr_mutex_unlock(&_lock);
	return n;
}
