/*
 * MOUNT_ORIENTATION on a new mount_orientation record: the mount's angles in degrees and its yaw
 * relative to north.
 */
#pragma once

#include "stream_common.h"
#include "stream_units.h"

#include <vEDO/topics/mount_orientation.h>
#include <vEDO/topics/vehicle_local_position.h>

// Reports where the mount points, both relative to the vehicle and relative to north. A new mount
// record triggers the message, and the latest vehicle heading is read at that moment to turn the
// relative yaw into an absolute one.
class MavlinkStreamMountOrientation : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamMountOrientation, "MOUNT_ORIENTATION", MAVLINK_MSG_ID_MOUNT_ORIENTATION)

	unsigned get_size() override
	{
		return _mount_orientation_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_MOUNT_ORIENTATION_LEN) : 0;
	}

private:
	explicit MavlinkStreamMountOrientation(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _mount_orientation_sub{ORB_ID(mount_orientation)};
	vEDO::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};

	bool send() override
	{
		mount_orientation_s mount;

		if (!_mount_orientation_sub.update(&mount)) {
			return false;
		}

		// Zeroed because the copy result is not checked: with no local position the heading counts
		// as 0 and yaw_absolute is based on the mount yaw alone.
		vehicle_local_position_s lpos{};
		_lpos_sub.copy(&lpos);

		mavlink_mount_orientation_t msg{};
		msg.time_boot_ms = static_cast<uint32_t>(mount.timestamp / 1000);
		msg.roll = mount.attitude_euler_angle[0] * 57.29578f;
		msg.pitch = mount.attitude_euler_angle[1] * 57.29578f;
		msg.yaw = mount.attitude_euler_angle[2] * 57.29578f;
		// The sum is taken in radians before the conversion, so that one wrap covers both angles.
		// A heading of 1.5708 with a mount yaw of 0.5236 gives 2.0944 rad, or 120 degrees.
		msg.yaw_absolute = stream_units::wrapped_degrees(lpos.heading + mount.attitude_euler_angle[2]);
		mavlink_msg_mount_orientation_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
