/*
 * mc_hover_thrust_estimator: learns the collective thrust at which the multicopter hovers, for
 * the position controller (hover_thrust_estimate).
 *
 * A work item on wq:nav_and_controllers, woken by every vehicle_local_position publication.
 * While armed and in the air it compares the vertical acceleration of the local position with
 * what the allocated thrust (vehicle_thrust_setpoint less control_allocator_status'
 * unallocated thrust, turned into the earth frame by vehicle_attitude) would give, in
 * ZeroOrderHoverThrustEkf. Also reads vehicle_land_detected, vehicle_status and parameter_update.
 * The estimate is valid once its variance has stayed low for 2 s; disarming resets it to
 * MPC_THR_HOVER, and the first cycle that cannot estimate after a valid one publishes one
 * invalid record. No allocation in Run().
 */
#pragma once

#include "zero_order_hover_thrust_ekf.hpp"

#include <drivers/drv_hrt.h>
#include <lib/hysteresis/hysteresis.h>
#include <lib/perf/perf_counter.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionCallback.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/control_allocator_status.h>
#include <vEDO/topics/hover_thrust_estimate.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vyr_common/workqueue/WorkItem.hpp>
#include <vyr_platform_common/module.h>
#include <vyr_platform_common/module_params.h>

class MulticopterHoverThrustEstimator : public ModuleBase<MulticopterHoverThrustEstimator>, public ModuleParams,
	public vyr::WorkItem
{
public:
	MulticopterHoverThrustEstimator();
	~MulticopterHoverThrustEstimator() override;

	static int task_spawn(int argc, char *argv[]);
	static int custom_command(int argc, char *argv[]);
	static int print_usage(const char *reason = nullptr);

	/* Registers the callback on vehicle_local_position; false when that fails. */
	bool init();

	int print_status() override;

	/* Also runs the cycle once, so that the module stops without waiting for a position. */
	void request_stop() override
	{
		ModuleBase::request_stop();
		ScheduleNow();
	}

	const ZeroOrderHoverThrustEkf &filter() const { return _hover_thrust_ekf; }

private:
	void Run() override;
	void updateParams() override;

	/* The filter as at start: MPC_THR_HOVER, HTE_HT_ERR_INIT, the initial noise. */
	void reset();

	/* Publishes the invalid record (all values NaN). */
	void publish_invalid();

	ZeroOrderHoverThrustEkf _hover_thrust_ekf{};

	vEDO::Publication<hover_thrust_estimate_s> _hover_thrust_ekf_pub{ORB_ID(hover_thrust_estimate)};

	vEDO::SubscriptionCallbackWorkItem _vehicle_local_position_sub{this, ORB_ID(vehicle_local_position)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};

	vEDO::Subscription _vehicle_land_detected_sub{ORB_ID(vehicle_land_detected)};
	vEDO::Subscription _vehicle_status_sub{ORB_ID(vehicle_status)};
	vEDO::Subscription _vehicle_attitude_sub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription _vehicle_thrust_setpoint_sub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::Subscription _control_allocator_status_sub{ORB_ID(control_allocator_status)};

	hrt_abstime _timestamp_last{0};

	bool _armed{false};
	bool _landed{false};
	bool _in_air{false};
	bool _valid{false};

	systemlib::Hysteresis _valid_hysteresis{false};

	perf_counter_t _cycle_perf;

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::HTE_HT_NOISE>) _param_hte_ht_noise,
		(ParamFloat<vyr::params::HTE_ACC_GATE>) _param_hte_acc_gate,
		(ParamFloat<vyr::params::HTE_HT_ERR_INIT>) _param_hte_ht_err_init,
		(ParamFloat<vyr::params::HTE_THR_RANGE>) _param_hte_thr_range,
		(ParamFloat<vyr::params::HTE_VXY_THR>) _param_hte_vxy_thr,
		(ParamFloat<vyr::params::HTE_VZ_THR>) _param_hte_vz_thr,
		(ParamFloat<vyr::params::MPC_THR_HOVER>) _param_mpc_thr_hover
	)
};
