/*
 * MavlinkCommandSender: commands the modules address to other MAVLink components (cameras,
 * gimbals, other vehicles) go out as COMMAND_LONG and are sent again until acknowledged.
 *
 * One object shared by all links. Each link's COMMAND_LONG stream hands it every new
 * vehicle_command for another component and calls check_timeout() for its channel; the receive
 * threads hand it every COMMAND_ACK. The last 3 commands are kept; each is resent on the links
 * that sent it, in step, every 500 ms with its send count as confirmation, at most 3 times, and
 * dropped once acknowledged on any link or after the third resend.
 *
 * Thread safe (one lock); initialize() must have run (the first `mavlink start` does it).
 */
#pragma once

#include <lib/mavlink/mavlink.h>
#include <vEDO/topics/vehicle_command.h>
#include <vyr/sem.h>

#include <stdint.h>

class MavlinkCommandSender
{
public:
	static constexpr int RETRIES = 3;
	static constexpr uint64_t TIMEOUT_US = 500000;
	static constexpr int kSlots = 3;

	/* Creates the lock and, once, the instance. Not thread safe itself: the shell's task. */
	static void initialize();
	static MavlinkCommandSender &instance();

	/* Sends the command on the channel and keeps it for resending (commands up to 65536 from
	 * source components below 1000 only). */
	void handle_vehicle_command(const vehicle_command_s &command, mavlink_channel_t channel);
	/* An acknowledgement received on the channel from from_sysid/from_compid. */
	void handle_mavlink_command_ack(const mavlink_command_ack_t &ack, uint8_t from_sysid, uint8_t from_compid,
					mavlink_channel_t channel);
	/* Resends or drops the commands whose last send on this channel is 500 ms old. */
	void check_timeout(mavlink_channel_t channel);

	/* How a command goes out (the library's COMMAND_LONG sender; tests see the sends instead). */
	using SendFunction = int (*)(mavlink_channel_t channel, const mavlink_command_long_t *command);
	void set_send_function(SendFunction send) { _send = send; }

	/* Forgets every stored command. */
	void clear();

	/* Commands stored now (tests, status). */
	int stored_count();

private:
	MavlinkCommandSender();

	struct command_item_s {
		mavlink_command_long_t command;
		uint64_t timestamp_us;             // the vehicle_command record's timestamp: its identity
		uint64_t last_time_sent_us;
		int8_t num_sent_per_channel[MAVLINK_COMM_NUM_BUFFERS]; // -1 not sent, 0..3 sends, -2 acknowledged
	};

	struct item_s {
		uint64_t timestamp_us;             // 0: slot free
		command_item_s value;
	};

	void send(mavlink_channel_t channel, const mavlink_command_long_t &command);

	static MavlinkCommandSender *_instance;
	static vyr_mutex_t _lock;

	item_s _items[kSlots] {};
	SendFunction _send;
};
