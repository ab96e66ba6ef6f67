/*
 * HOME_POSITION at every due time while the home position has a valid horizontal position.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <matrix/math.hpp>
#include <vEDO/topics/home_position.h>

// Repeats the stored home position each time the stream is due, because it reads with copy() and
// does not wait for a change. A receiver that joins late or loses a message therefore still gets
// it.
class MavlinkStreamHomePosition : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamHomePosition, "HOME_POSITION", MAVLINK_MSG_ID_HOME_POSITION)

	unsigned get_size() override
	{
		// A size of 0 until home is first advertised keeps the stream from counting toward the
		// link's load.
		return _home_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_HOME_POSITION_LEN) : 0;
	}

private:
	explicit MavlinkStreamHomePosition(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _home_sub{ORB_ID(home_position)};

	bool send() override
	{
		home_position_s home;

		// The order matters: home is uninitialised, so valid_hpos may be read only after copy()
		// has succeeded.
		if (!_home_sub.advertised() || !_home_sub.copy(&home) || !home.valid_hpos) {
			return false;
		}

		mavlink_home_position_t msg{};
		msg.latitude = stream_units::deg_e7(home.lat);
		msg.longitude = stream_units::deg_e7(home.lon);
		msg.altitude = static_cast<int32_t>(home.alt * 1000.0f);
		msg.x = home.x;
		msg.y = home.y;
		msg.z = home.z;
		// Home is stored as Euler angles in radians, while the message wants a quaternion, scalar
		// part first.
		const matrix::Quatf q{matrix::Eulerf(home.roll, home.pitch, home.yaw)};

		for (int i = 0; i < 4; i++) {
			msg.q[i] = q(i);
		}

		msg.time_usec = home.timestamp;
		mavlink_msg_home_position_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
