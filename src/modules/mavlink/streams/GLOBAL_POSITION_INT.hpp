/*
 * GLOBAL_POSITION_INT when both the global and the local position have new records: position in
 * degrees x 1e7, altitudes in mm (relative to home when home has an altitude), velocity in cm/s
 * and the heading in centidegrees.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/home_position.h>
#include <vEDO/topics/vehicle_global_position.h>
#include <vEDO/topics/vehicle_local_position.h>

// Merges two estimator topics into one position message: latitude, longitude and altitude come
// from the global position, velocity and heading from the local one. Home is optional and affects
// just the relative altitude. send() waits until both position topics have news, so the slower of
// them limits the rate.
class MavlinkStreamGlobalPositionInt : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamGlobalPositionInt, "GLOBAL_POSITION_INT", MAVLINK_MSG_ID_GLOBAL_POSITION_INT)

	unsigned get_size() override
	{
		return _gpos_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_GLOBAL_POSITION_INT_LEN) : 0;
	}

private:
	explicit MavlinkStreamGlobalPositionInt(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _gpos_sub{ORB_ID(vehicle_global_position)};
	vEDO::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _home_sub{ORB_ID(home_position)};

	bool send() override
	{
		// updated() only checks and leaves the records unread. Calling update() here would use up
		// one topic's record while the other has none.
		if (!_gpos_sub.updated() || !_lpos_sub.updated()) {
			return false;
		}

		vehicle_global_position_s gpos{};
		vehicle_local_position_s lpos{};
		_gpos_sub.update(&gpos);
		_lpos_sub.update(&lpos);
		// Zeroed so that a failed copy() leaves timestamp at 0, which the test below treats as no
		// home.
		home_position_s home{};
		_home_sub.copy(&home);

		mavlink_global_position_int_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(gpos.timestamp / 1000);
		msg.lat = stream_units::deg_e7(gpos.lat);
		msg.lon = stream_units::deg_e7(gpos.lon);
		msg.alt = static_cast<int32_t>(gpos.alt * 1000.0f);

		if (home.timestamp != 0 && home.valid_alt) {
			// Example: at 488.5 m with home at 480.0 m this gives 8500; without a valid home
			// altitude the other branch gives 488500.
			msg.relative_alt = static_cast<int32_t>((gpos.alt - home.alt) * 1000.0f);

		} else {
			msg.relative_alt = static_cast<int32_t>(gpos.alt * 1000.0f);
		}

		// Metres per second become cm/s, so 2.5 m/s is sent as 250.
		msg.vx = static_cast<int16_t>(lpos.vx * 100.0f);
		msg.vy = static_cast<int16_t>(lpos.vy * 100.0f);
		msg.vz = static_cast<int16_t>(lpos.vz * 100.0f);
		msg.hdg = stream_units::wrapped_cdeg(lpos.heading);
		mavlink_msg_global_position_int_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
