/*
 * FLIGHT_INFORMATION at every due time once vehicle_status exists: arming and take-off time and
 * the flight id (COM_FLIGHT_UUID).
 */
#pragma once

#include "stream_common.h"

#include <lib/parameters/param.h>
#include <vEDO/topics/vehicle_status.h>

// Sends the facts of the current flight repeatedly, whether or not they changed, by copying the
// latest vehicle_status and reading the flight id parameter anew each time.
class MavlinkStreamFlightInformation : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamFlightInformation, "FLIGHT_INFORMATION", MAVLINK_MSG_ID_FLIGHT_INFORMATION)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_FLIGHT_INFORMATION_LEN); }

private:
	explicit MavlinkStreamFlightInformation(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	// The name is looked up once, at construction; send() then reads the value through this
	// handle.
	param_t _param_com_flight_uuid{param_find("COM_FLIGHT_UUID")};

	bool send() override
	{
		vehicle_status_s status;

		// A zero timestamp marks a record that was never really published.
		if (!_vehicle_status_sub.copy(&status) || status.timestamp == 0) {
			return false;
		}

		int32_t flight_uuid = 0;

		// param_get() returns non-zero on failure, and the id is then sent as 0.
		if (param_get(_param_com_flight_uuid, &flight_uuid) != 0) {
			flight_uuid = 0;
		}

		mavlink_flight_information_t msg{};
		msg.arming_time_utc = status.armed_time;
		msg.takeoff_time_utc = status.takeoff_time;
		// Widens with the sign kept: 7 stays 7, while -1 becomes the largest 64-bit value.
		msg.flight_uuid = static_cast<uint64_t>(static_cast<int64_t>(flight_uuid));
		msg.time_boot_ms = static_cast<uint32_t>(hrt_absolute_time() / 1000);
		mavlink_msg_flight_information_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
