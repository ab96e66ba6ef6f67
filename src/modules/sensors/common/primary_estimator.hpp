/*
 * The filters remove the bias that the primary estimator instance learned: its
 * estimator_sensor_bias instance is the one named by the selector's primary_instance.
 */
#pragma once

#include <vEDO/Subscription.hpp>
#include <vEDO/topics/estimator_selector_status.h>

namespace sensors
{

/* On a new selector status, moves the bias subscription to the primary instance (it stays where it
 * was while that instance has no topic node yet, and moves at a later status). */
inline void FollowPrimaryEstimator(vEDO::Subscription &selector_status_sub, vEDO::Subscription &sensor_bias_sub)
{
	if (!selector_status_sub.updated()) {
		return;
	}

	estimator_selector_status_s selector_status;

	if (selector_status_sub.copy(&selector_status)
	    && (selector_status.primary_instance != sensor_bias_sub.get_instance())) {
		sensor_bias_sub.ChangeInstance(selector_status.primary_instance);
	}
}

} // namespace sensors
