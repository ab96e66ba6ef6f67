/*
 * CURRENT_MODE on a new vehicle_status: custom, intended and standard mode.
 */
#pragma once

#include "stream_common.h"
#include <lib/mode_util/vyr_custom_mode.h>

#include <lib/mode_util/mode_util.hpp>
#include <vEDO/topics/vehicle_status.h>

// Reports the flight mode whenever send() finds a vehicle_status record it has not read yet. One
// record supplies all three values, so they describe the same moment.
class MavlinkStreamCurrentMode : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamCurrentMode, "CURRENT_MODE", MAVLINK_MSG_ID_CURRENT_MODE)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_CURRENT_MODE_LEN); }

private:
	explicit MavlinkStreamCurrentMode(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	bool send() override
	{
		vehicle_status_s status;

		if (!_vehicle_status_sub.update(&status)) {
			return false;
		}

		mavlink_current_mode_t msg{};
		msg.custom_mode = get_vyr_custom_mode(status.nav_state);
		// Differs from custom_mode only while nav_state is not the state the user chose; both use
		// the same conversion so a receiver can compare them directly.
		msg.intended_custom_mode = get_vyr_custom_mode(status.nav_state_user_intention);
		// The vehicle type and the VTOL flag go in as well as the state.
		msg.standard_mode = mode_util::getStandardModeFromNavState(status.nav_state, status.vehicle_type, status.is_vtol);
		mavlink_msg_current_mode_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
