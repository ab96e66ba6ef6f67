/*
 * TargetEstimator: position, velocity and acceleration of a target to follow (a ground station or
 * a tracker reporting its global position and velocity on follow_target), from an
 * alpha-beta-gamma filter in the vehicle's local NED frame. It predicts between reports and fuses
 * a report's position and velocity separately, each only when it changed or after twice its
 * minimum interval (500 ms for position, 100 ms for velocity), so that a sender repeating a stale
 * fix does not pull the estimate. FLW_TGT_RS sets the responsiveness (0.1 fast .. 1 smooth).
 *
 * Work item "follow_target_estimator" on wq:nav_and_controllers (the flight-mode manager's
 * queue), woken by follow_target and vehicle_local_position and at least every 10 ms once
 * started; owned, started and stopped by the follow-target flight task. Publishes
 * follow_target_estimator (its own instance) every run but the first; no allocation.
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/geo/MapProjection.hpp>
#include <matrix/math.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/follow_target.h>
#include <vEDO/topics/follow_target_estimator.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vyr_common/workqueue/ScheduledWorkItem.hpp>
#include <vyr_platform_common/module_params.h>

#include <math.h>
#include <stdint.h>

struct filter_gains_s {
	float G_p;             // position correction per position residual
	float H_p;             // velocity correction per position residual and second
	float K_p;             // acceleration correction per position residual and second squared
	float G_v;             // velocity correction per velocity residual
	float H_v;             // acceleration correction per velocity residual and second
	float responsiveness;  // the FLW_TGT_RS the gains were computed from
};

struct filter_states_s {
	matrix::Vector3f pos_ned_est;
	matrix::Vector3f vel_ned_est;
	matrix::Vector3f acc_ned_est;
};

class TargetEstimator : public ModuleParams, public vyr::ScheduledWorkItem
{
public:
	TargetEstimator();
	~TargetEstimator() override;

	TargetEstimator(const TargetEstimator &) = delete;
	TargetEstimator &operator=(const TargetEstimator &) = delete;

	/* Resets the filter, reads the parameters and registers on both inputs. Always true; a
	 * failed registration is logged. */
	bool Start();

	/* Unregisters from the inputs and takes the work item off its queue; a run in progress on
	 * another thread ends first. The estimator does not run again afterwards. */
	void Stop();

	/* One filter step at the time now (what each run does): predict, fuse a new report, publish. */
	void update();

	/* Gains for a responsiveness (clamped to [0.1, 1]); unchanged when it is the stored one. */
	static void update_filter_gains(float responsiveness, filter_gains_s &gains);

	const filter_gains_s &filterGains() const { return _filter_gains; }

	/* Whether a measurement may be fused at now: finite, more than min_interval_ms after the
	 * last fusion, and changed since the last fused one or more than twice that interval later. */
	static bool measurement_can_be_fused(const matrix::Vector3f &current_measurement,
					     const matrix::Vector3f &previous_measurement,
					     hrt_abstime last_fusion_timestamp, float min_interval_ms, hrt_abstime now);

private:
	static constexpr uint32_t kRunIntervalUs = 10000;

	void Run() override;

	void reset();
	void prediction_update(float deltatime);
	void measurement_update(const follow_target_s &follow_target);


	void publish(bool valid, bool stale);

	filter_gains_s _filter_gains{0.f, 0.f, 0.f, 0.f, 0.f, NAN};
	filter_states_s _filter_states{};

	MapProjection _reference_position{};
	vehicle_local_position_s _vehicle_local_position{};
	bool _vehicle_local_position_received{false};

	hrt_abstime _now{0};
	hrt_abstime _last_iteration_timestamp{0};
	hrt_abstime _last_filter_reset_timestamp{0};
	hrt_abstime _last_position_fusion_timestamp{0};
	hrt_abstime _last_velocity_fusion_timestamp{0};
	hrt_abstime _last_follow_target_timestamp{0};

	matrix::Vector3f _pos_measurement_old;
	matrix::Vector3f _vel_measurement_old;

	uint64_t _prediction_count{0};
	uint64_t _fusion_count{0};

	vEDO::SubscriptionCallbackWorkItem _follow_target_sub{this, ORB_ID(follow_target)};
	vEDO::SubscriptionCallbackWorkItem _vehicle_local_position_sub{this, ORB_ID(vehicle_local_position)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vEDO::PublicationMulti<follow_target_estimator_s> _follow_target_estimator_pub{ORB_ID(follow_target_estimator)};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::FLW_TGT_RS>) _param_flw_tgt_rs
	)
};
