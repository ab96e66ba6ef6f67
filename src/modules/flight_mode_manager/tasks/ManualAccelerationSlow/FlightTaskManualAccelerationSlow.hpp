/*
 * FlightTaskManualAccelerationSlow: position-slow mode. The acceleration-based position task with
 * lower horizontal, vertical and yaw-rate limits: from a velocity_limits record (a payload or
 * companion), scaled by auxiliary inputs (MC_SLOW_MAP_*), else the MC_SLOW_DEF_* defaults, never
 * below MC_SLOW_MIN_*. In flight, with a gimbal that reports its attitude, the yaw stick turns the
 * gimbal (and the vehicle with it) and an auxiliary input its pitch (MC_SLOW_MAP_PTCH).
 *
 * Reads velocity_limits and takeoff_status besides the acceleration task's inputs.
 */
#pragma once

#include "../ManualAcceleration/FlightTaskManualAcceleration.hpp"
#include "Gimbal.hpp"

#include <vEDO/topics/takeoff_status.h>
#include <vEDO/topics/velocity_limits.h>

class FlightTaskManualAccelerationSlow : public FlightTaskManualAcceleration
{
public:
	FlightTaskManualAccelerationSlow() = default;
	~FlightTaskManualAccelerationSlow() override = default;

	bool update() override;

private:
	/* The factor of an auxiliary input (1..6) on a limit: the minimum at -1, 1 at +1. */
	float auxiliaryFactor(int32_t input, float minimum, float limit) const;
	/* The auxiliary input 1..6 (larger values input 6), 0 for none. */
	float auxiliaryInput(int32_t input) const;

	bool _velocity_limits_received_before{false};
	Gimbal _gimbal{this};

	vEDO::SubscriptionData<velocity_limits_s> _velocity_limits_sub{ORB_ID(velocity_limits)};
	vEDO::SubscriptionData<takeoff_status_s> _takeoff_status_sub{ORB_ID(takeoff_status)};

	DEFINE_PARAMETERS_CUSTOM_PARENT(FlightTaskManualAcceleration,
					(ParamInt<vyr::params::MC_SLOW_MAP_HVEL>) _param_mc_slow_map_hvel,
					(ParamInt<vyr::params::MC_SLOW_MAP_VVEL>) _param_mc_slow_map_vvel,
					(ParamInt<vyr::params::MC_SLOW_MAP_YAWR>) _param_mc_slow_map_yawr,
					(ParamInt<vyr::params::MC_SLOW_MAP_PTCH>) _param_mc_slow_map_ptch,
					(ParamFloat<vyr::params::MC_SLOW_MIN_HVEL>) _param_mc_slow_min_hvel,
					(ParamFloat<vyr::params::MC_SLOW_MIN_VVEL>) _param_mc_slow_min_vvel,
					(ParamFloat<vyr::params::MC_SLOW_MIN_YAWR>) _param_mc_slow_min_yawr,
					(ParamFloat<vyr::params::MC_SLOW_DEF_HVEL>) _param_mc_slow_def_hvel,
					(ParamFloat<vyr::params::MC_SLOW_DEF_VVEL>) _param_mc_slow_def_vvel,
					(ParamFloat<vyr::params::MC_SLOW_DEF_YAWR>) _param_mc_slow_def_yawr,
					(ParamFloat<vyr::params::MPC_MAN_Y_MAX>) _param_mpc_man_y_max
				       )
};
