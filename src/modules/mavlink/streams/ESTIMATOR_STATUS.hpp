/*
 * ESTIMATOR_STATUS of the primary estimator instance: test ratios, accuracies, solution flags.
 */
#pragma once

#include "stream_common.h"

#include <vEDO/topics/estimator_selector_status.h>
#include <vEDO/topics/estimator_status.h>

// Reports the health of the estimator in use, following the selector when it names another
// primary. Each send() first settles which instance to read and then forwards that instance's
// record if it is new.
class MavlinkStreamEstimatorStatus : public MavlinkStream
{
public:
	MAVLINK_STREAM_IDENTITY(MavlinkStreamEstimatorStatus, "ESTIMATOR_STATUS", MAVLINK_MSG_ID_ESTIMATOR_STATUS)

	unsigned get_size() override { return mavlink_wire_size(MAVLINK_MSG_ID_ESTIMATOR_STATUS_LEN); }

private:
	explicit MavlinkStreamEstimatorStatus(MavlinkStreamLink *mavlink) : MavlinkStream(mavlink) {}

	vEDO::Subscription _estimator_selector_status_sub{ORB_ID(estimator_selector_status)};
	vEDO::Subscription _estimator_status_sub{ORB_ID(estimator_status)};

	bool send() override
	{
		estimator_selector_status_s selector;

		// The selector is handled before the status is read, so a switch takes effect in the same
		// call. The && order matters: selector is filled only when update() succeeds. Without a
		// new selection the subscription stays on its current instance, and an unchanged primary
		// causes no needless switch.
		if (_estimator_selector_status_sub.update(&selector)
		    && selector.primary_instance != _estimator_status_sub.get_instance()) {
			_estimator_status_sub.ChangeInstance(selector.primary_instance);
		}

		estimator_status_s est;

		if (!_estimator_status_sub.update(&est)) {
			return false;
		}

		mavlink_estimator_status_t msg{};
		msg.time_usec = est.timestamp;
		msg.vel_ratio = est.vel_test_ratio;
		msg.pos_horiz_ratio = est.pos_test_ratio;
		msg.pos_vert_ratio = est.hgt_test_ratio;
		msg.mag_ratio = est.hdg_test_ratio;
		msg.hagl_ratio = est.hagl_test_ratio;
		msg.tas_ratio = est.tas_test_ratio;
		msg.pos_horiz_accuracy = est.pos_horiz_accuracy;
		msg.pos_vert_accuracy = est.pos_vert_accuracy;
		msg.flags = est.solution_status_flags;
		mavlink_msg_estimator_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}
};
