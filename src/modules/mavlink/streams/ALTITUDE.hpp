/*
 * ALTITUDE: the barometric altitude (monotonic), AMSL, local, relative to home, above terrain and
 * the bottom clearance; unknown ones NaN. Sent once a local position or air data record exists.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/home_position.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/topics/vehicle_local_position.h>

#include <math.h>

// Fills one message from the latest records of three topics each time send() runs. The topics are
// read with copy(), not update(), so a message goes out even when nothing new was published since
// the last call. Fields start as NaN and are overwritten where their source is present and flagged
// valid.
class MavlinkStreamAltitude : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamAltitude, "ALTITUDE", MAVLINK_MSG_ID_ALTITUDE)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_ALTITUDE_LEN); }

private:
	explicit MavlinkStreamAltitude(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _air_data_sub{ORB_ID(vehicle_air_data)};
	vEDO::Subscription _home_sub{ORB_ID(home_position)};
	vEDO::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};

	bool send() override
	{
		mavlink_altitude_t msg{};
		msg.altitude_monotonic = NAN;
		msg.altitude_amsl = NAN;
		msg.altitude_local = NAN;
		msg.altitude_relative = NAN;
		msg.altitude_terrain = NAN;
		msg.bottom_clearance = NAN;

		vehicle_air_data_s air_data{};
		const bool have_air_data = _air_data_sub.copy(&air_data);

		if (have_air_data) {
			msg.altitude_monotonic = air_data.baro_alt_meter;
		}

		vehicle_local_position_s lpos{};
		const bool have_lpos = _local_pos_sub.copy(&lpos);

		if (have_lpos && lpos.z_valid) {
			// Without a global height reference the barometric value stands in, which is itself
			// NaN when there is no air data.
			msg.altitude_amsl = lpos.z_global ? lpos.ref_alt - lpos.z : msg.altitude_monotonic;
			// z points down, so heights are its negation: z = -12 gives 12.
			msg.altitude_local = -lpos.z;
			home_position_s home{};

			if (_home_sub.copy(&home) && home.valid_alt) {
				// Both z values point down: home.z = -2 and z = -12 give 10 above home. Without a
				// valid home altitude the height over the local origin is used below.
				msg.altitude_relative = home.z - lpos.z;

			} else {
				msg.altitude_relative = -lpos.z;
			}

			if (lpos.dist_bottom_valid) {
				msg.bottom_clearance = lpos.dist_bottom;
				msg.altitude_terrain = -lpos.z - lpos.dist_bottom;
			}
		}

		if (!have_lpos && !have_air_data) {
			return false;
		}

		msg.time_usec = hrt_absolute_time();
		mavlink_msg_altitude_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
