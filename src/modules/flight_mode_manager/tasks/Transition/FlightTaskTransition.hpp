/*
 * FlightTaskTransition: the multicopter part of a VTOL during a transition. Towards forward flight
 * it pitches by FW_PSP_OFF (a forward acceleration along the heading); back towards hover it
 * pitches up to decelerate at VT_B_DEC_MSS, or as needed to stop at the current waypoint, through
 * an integrator limited to 0.3 rad. The vertical speed at the start fades out with a 2 s time
 * constant; gear up towards forward flight, down otherwise.
 *
 * Reads vehicle_status and position_setpoint_triplet besides the base's inputs. Its three
 * parameters are read once, when the task is created.
 */
#pragma once

#include "../FlightTask/FlightTask.hpp"

#include <lib/mathlib/math/filter/AlphaFilter.hpp>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/vehicle_status.h>

class FlightTaskTransition : public FlightTask
{
public:
	FlightTaskTransition();
	~FlightTaskTransition() override = default;

	bool activate(const trajectory_setpoint_s &last_setpoint) override;
	bool updateInitialize() override;
	bool update() override;

	static constexpr float VERTICAL_VELOCITY_TIME_CONSTANT = 2.f; // s
	static constexpr float DECELERATION_INTEGRATOR_LIMIT = 0.3f;  // rad

private:
	float computeBackTransitionPitchSetpoint();

	vEDO::SubscriptionData<vehicle_status_s> _sub_vehicle_status{ORB_ID(vehicle_status)};
	vEDO::SubscriptionData<position_setpoint_triplet_s> _sub_position_sp_triplet{ORB_ID(position_setpoint_triplet)};

	float _param_fw_psp_off{0.f};
	float _param_vt_b_dec_i{0.f};
	float _param_vt_b_dec_mss{0.f};

	AlphaFilter<float> _vel_z_filter;
	float _decel_error_bt_int{0.f};
};
