/*
 * COMMAND_LONG: the modules' commands for other MAVLink components, handed to the shared command
 * sender (which sends and resends them); also runs the sender's resend check for this link.
 */
#pragma once

#include "stream_common.h"
#include "../mavlink_command_sender.h"

#include <vEDO/topics/vehicle_command.h>
#include <vyr_common/log.h>

class MavlinkStreamCommandLong : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamCommandLong, "COMMAND_LONG", MAVLINK_MSG_ID_COMMAND_LONG)

	unsigned get_size() override { return 0; } // commands are rare: no share of the data rate

private:
	explicit MavlinkStreamCommandLong(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr int kMaxPerCall = 8;
	static constexpr unsigned kRoomNeeded = 44;

	vEDO::Subscription _vehicle_command_sub{ORB_ID(vehicle_command)};

	bool send() override
	{
		bool sent = false;

		for (int i = 0; i < kMaxPerCall && _mavlink->get_free_tx_buf() > kRoomNeeded; i++) {
			// Subscribed first, so that the generation read next is where reading goes on from.
			_vehicle_command_sub.subscribe();
			const uint32_t generation_before = _vehicle_command_sub.get_last_generation();
			vehicle_command_s command;

			if (!_vehicle_command_sub.update(&command)) {
				break;
			}

			const uint32_t generation = _vehicle_command_sub.get_last_generation();

			if (generation != generation_before + 1) {
				VYR_ERR("COMMAND_LONG vehicle_command lost, generation %d -> %d", static_cast<int>(generation_before),
					static_cast<int>(generation));
			}

			const bool to_and_from_us = command.target_system == mavlink_system.sysid
						    && command.source_system == mavlink_system.sysid
						    && command.target_component == mavlink_system.compid
						    && command.source_component == mavlink_system.compid;

			if (command.from_external || command.command > 65535 || to_and_from_us) {
				continue;
			}

			MavlinkCommandSender::instance().handle_vehicle_command(command, _mavlink->get_channel());
			sent = true;
		}

		MavlinkCommandSender::instance().check_timeout(_mavlink->get_channel());
		return sent;
	}
};
