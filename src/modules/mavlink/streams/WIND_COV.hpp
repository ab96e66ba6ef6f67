/*
 * WIND_COV on a new wind estimate: north and east wind with their summed variance, at the
 * altitude of the local position when it is global.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/wind.h>

#include <math.h>

class MavlinkStreamWindCov : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamWindCov, "WIND_COV", MAVLINK_MSG_ID_WIND_COV)

	unsigned get_size() override
	{
		return _wind_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_WIND_COV_LEN) : 0;
	}

private:
	explicit MavlinkStreamWindCov(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _wind_sub{ORB_ID(wind)};
	vEDO::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};

	bool send() override
	{
		wind_s wind;

		if (!_wind_sub.update(&wind)) {
			return false;
		}

		vehicle_local_position_s lpos{};
		_local_pos_sub.copy(&lpos);

		mavlink_wind_cov_t msg{};
		msg.time_usec = wind.timestamp_sample;
		msg.wind_x = wind.windspeed_north;
		msg.wind_y = wind.windspeed_east;
		msg.var_horiz = wind.variance_north + wind.variance_east;
		msg.wind_alt = lpos.z_valid && lpos.z_global ? lpos.ref_alt - lpos.z : NAN;
		mavlink_msg_wind_cov_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
