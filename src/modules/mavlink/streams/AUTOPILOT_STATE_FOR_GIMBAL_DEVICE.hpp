/*
 * AUTOPILOT_STATE_FOR_GIMBAL_DEVICE on a new vehicle attitude: what a gimbal needs of the
 * vehicle to stabilise (attitude, velocity, yaw rate feed-forward, estimator and landed state).
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_status.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>

// Gathers the vehicle state from seven topics into one message, paced by new attitude records. The
// other topics are optional: where one has no record, its field keeps the zero from the
// initialisation of msg. The estimator status is read from the instance that the selector names as
// primary, so the selector has to be looked at before the status is copied. Hardware-in-the-loop
// mode replaces the attitude and drops the yaw feed-forward.
class MavlinkStreamAutopilotStateForGimbalDevice : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamAutopilotStateForGimbalDevice, "AUTOPILOT_STATE_FOR_GIMBAL_DEVICE",
				MAVLINK_MSG_ID_AUTOPILOT_STATE_FOR_GIMBAL_DEVICE)

	unsigned get_size() override
	{
		// No share of the data rate is claimed until an attitude publisher exists, since send()
		// cannot produce a message before that.
		return _att_sub.advertised() ? mavlink_wire_size(MAVLINK_MSG_ID_AUTOPILOT_STATE_FOR_GIMBAL_DEVICE_LEN) : 0;
	}

private:
	explicit MavlinkStreamAutopilotStateForGimbalDevice(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	vEDO::Subscription _estimator_status_sub{ORB_ID(estimator_status)};
	vEDO::Subscription _att_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription _att_sp_sub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Subscription _landed_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};

	bool send() override
	{
		vehicle_attitude_s att;

		if (!_att_sub.update(&att)) {
			return false;
		}

		vehicle_status_s status{};
		_vehicle_status_sub.copy(&status);
		const bool hil = status.hil_state == vehicle_status_s::HIL_STATE_ON;

		mavlink_autopilot_state_for_gimbal_device_t msg{};
		msg.time_boot_us = att.timestamp;

		if (hil) {
			// The identity quaternion (1, 0, 0, 0): the simulated attitude is not passed on to the
			// gimbal. The other three elements are already zero.
			msg.q[0] = 1.0f;

		} else {
			for (int i = 0; i < 4; i++) {
				msg.q[i] = att.q[i];
			}
		}

		// Not initialised, so it may be read only after copy() succeeded; the same holds for the
		// setpoint, selector, estimator and landed records below.
		vehicle_local_position_s lpos;

		if (_lpos_sub.copy(&lpos)) {
			msg.vx = lpos.vx;
			msg.vy = lpos.vy;
			msg.vz = lpos.vz;
		}

		vehicle_attitude_setpoint_s att_sp;

		if (!hil && _att_sp_sub.copy(&att_sp)) {
			msg.feed_forward_angular_velocity_z = att_sp.yaw_sp_move_rate;
		}

		estimator_selector_status_s selector;

		// update() comes first so that the comparison sees a filled record. The subscription is
		// switched only when the primary really differs from the instance in use.
		if (_estimator_selector_status_sub.update(&selector)
		    && selector.primary_instance != _estimator_status_sub.get_instance()) {
			_estimator_status_sub.ChangeInstance(selector.primary_instance);
		}

		estimator_status_s est;

		if (_estimator_status_sub.copy(&est)) {
			msg.estimator_status = est.solution_status_flags;
		}

		vehicle_land_detected_s land;

		if (_landed_sub.copy(&land)) {
			msg.landed_state = land.landed ? MAV_LANDED_STATE_ON_GROUND : MAV_LANDED_STATE_IN_AIR;
		}

		mavlink_msg_autopilot_state_for_gimbal_device_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
