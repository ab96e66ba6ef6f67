/*
 * ODOMETRY on a new vehicle_odometry: pose and velocity in their frames, the variances on the
 * covariance diagonals (the rest unknown), the reset counter and quality.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/vehicle_odometry.h>

#include <math.h>

// Translates each new odometry estimate into the message's layout. The two frame helpers map the
// topic's frame constants to MAVLink ones, and send() spreads the topic's variances over packed
// covariance arrays. Position and velocity each name their own frame, since the two can differ.
class MavlinkStreamOdometry : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamOdometry, "ODOMETRY", MAVLINK_MSG_ID_ODOMETRY)

	unsigned get_size() override
	{
		return _odom_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_ODOMETRY_LEN) : 0;
	}

private:
	explicit MavlinkStreamOdometry(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	static constexpr uint8_t kEstimatorTypeAutopilot = 8;

	vEDO::Subscription _odom_sub{ORB_ID(vehicle_odometry)};

	// Maps pose frames only. A frame without a case yields 0, and the message is still sent.
	static uint8_t pose_frame(uint8_t frame)
	{
		switch (frame) {
		case vehicle_odometry_s::POSE_FRAME_NED: return MAV_FRAME_LOCAL_NED;

		case vehicle_odometry_s::POSE_FRAME_FRD: return MAV_FRAME_LOCAL_FRD;

		default: return 0;
		}
	}

	// Separate from pose_frame() because velocity has its own set of constants, including a
	// body-fixed frame that has no pose counterpart.
	static uint8_t velocity_frame(uint8_t frame)
	{
		switch (frame) {
		case vehicle_odometry_s::VELOCITY_FRAME_NED: return MAV_FRAME_LOCAL_NED;

		case vehicle_odometry_s::VELOCITY_FRAME_FRD: return MAV_FRAME_LOCAL_FRD;

		case vehicle_odometry_s::VELOCITY_FRAME_BODY_FRD: return MAV_FRAME_BODY_FRD;

		default: return 0;
		}
	}

	bool send() override
	{
		vehicle_odometry_s odom;

		if (!_odom_sub.update(&odom)) {
			return false;
		}

		mavlink_odometry_t msg{};
		// The time of the underlying sample, not the time of publication, so a receiver can
		// account for the estimator's delay.
		msg.time_usec = odom.timestamp_sample;
		msg.frame_id = pose_frame(odom.pose_frame);
		msg.child_frame_id = velocity_frame(odom.velocity_frame);
		msg.x = odom.position[0];
		msg.y = odom.position[1];
		msg.z = odom.position[2];

		for (int i = 0; i < 4; i++) {
			msg.q[i] = odom.q[i];
		}

		msg.vx = odom.velocity[0];
		msg.vy = odom.velocity[1];
		msg.vz = odom.velocity[2];
		msg.rollspeed = odom.angular_velocity[0];
		msg.pitchspeed = odom.angular_velocity[1];
		msg.yawspeed = odom.angular_velocity[2];

		// NAN marks an element as unknown. The whole array must be filled before the diagonal is
		// written, or the known variances would be overwritten.
		for (int i = 0; i < 21; i++) {
			msg.pose_covariance[i] = NAN;
			msg.velocity_covariance[i] = NAN;
		}

		// The diagonal of the upper triangle of a 6 x 6 matrix, row by row.
		static constexpr int kDiagonal[6] = {0, 6, 11, 15, 18, 20};

		// The packed rows hold 6, 5, 4, 3, 2 and 1 elements, so each diagonal index is the
		// previous one plus the length of its row: 0, 6, 11, 15, 18, 20. Position takes the first
		// three and orientation the last three. The angular part of the velocity covariance stays
		// NAN because no variance is copied for it.
		for (int i = 0; i < 3; i++) {
			msg.pose_covariance[kDiagonal[i]] = odom.position_variance[i];
			msg.pose_covariance[kDiagonal[i + 3]] = odom.orientation_variance[i];
			msg.velocity_covariance[kDiagonal[i]] = odom.velocity_variance[i];
		}

		msg.reset_counter = odom.reset_counter;
		msg.quality = odom.quality;
		msg.estimator_type = kEstimatorTypeAutopilot;
		mavlink_msg_odometry_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
