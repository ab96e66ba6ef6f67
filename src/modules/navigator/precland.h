/*
 * PrecLand: lands a multicopter on a target whose position comes from landing_target_pose (a
 * camera or beacon estimate in the local frame). Flies the current setpoint to where the target
 * was seen at the entry altitude, then descends above it, and lets the last centimetres go
 * without correction; climbs to search when the target is lost, and lands where it is when the
 * target cannot be used. It is the AUTO_PRECLAND mode (Required) and also runs inside mission and
 * return landings whose item asks for it (Opportunistic or Required). It changes the navigator's
 * current setpoint in place; the navigator publishes it. Navigator task only.
 */
#pragma once

#include "mission_block.h"

#include <lib/geo/MapProjection.hpp>
#include <lib/matrix/matrix/math.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/landing_target_pose.h>
#include <vyr_platform_common/module_params.h>

enum class PrecLandState {
	Start = 0,
	HorizontalApproach = 1,
	DescendAboveTarget = 2,
	FinalApproach = 3,
	Search = 4,
	Fallback = 5,
	Done = 6
};

enum class PrecLandMode {
	Opportunistic = 1, // use the target when it is seen at once, otherwise land normally
	Required = 2       // search for the target before giving up
};

class PrecLand : public MissionBlock, public ModuleParams
{
public:
	explicit PrecLand(Navigator *navigator);
	~PrecLand() override = default;

	void on_activation() override;
	void on_inactivation() override { _is_activated = false; }
	void on_active() override;

	void set_mode(PrecLandMode mode) { _mode = mode; }
	PrecLandMode get_mode() const { return _mode; }
	bool is_activated() const { return _is_activated; }
	PrecLandState get_state() const { return _state; }
	int get_search_count() const { return _search_cnt; }

	/* The own parameters, then MPC_ACC_HOR and MPC_XY_CRUISE by handle. */
	void updateParams() override;

private:
	static constexpr hrt_abstime kStateDwellUs = 2000000;     // settled over the point or target
	static constexpr hrt_abstime kAcquiredDwellUs = 1000000;  // target seen while searching
	static constexpr hrt_abstime kFinalTargetMaxAgeUs = 500000;

	void run_state_start();
	void run_state_horizontal_approach();
	void run_state_descend_above_target();
	void run_state_search();

	bool switch_to_state_start();
	bool switch_to_state_horizontal_approach();
	bool switch_to_state_descend_above_target();
	bool switch_to_state_final_approach();
	void switch_to_state_search();
	void switch_to_state_fallback();
	void switch_to_state_done();

	void enter(PrecLandState state);
	void print_state_switch_message(const char *state_name);
	bool check_state_conditions(PrecLandState state);
	void lost_target();
	matrix::Vector2f slewrate(const matrix::Vector2f &sp);
	void publish();

	landing_target_pose_s _target_pose{};
	bool _target_pose_valid{false};
	bool _target_pose_updated{false};

	vEDO::Subscription _target_pose_sub{ORB_ID(landing_target_pose)};

	MapProjection _map_ref{};

	hrt_abstime _state_start_time{0};
	hrt_abstime _last_slewrate_time{0};
	hrt_abstime _target_acquired_time{0};
	hrt_abstime _point_reached_time{0};

	int _search_cnt{0};
	float _approach_alt{0.f};

	matrix::Vector2f _sp_pev{};
	matrix::Vector2f _sp_pev_prev{};

	PrecLandState _state{PrecLandState::Start};
	PrecLandMode _mode{PrecLandMode::Opportunistic};
	bool _is_activated{false};

	const param_t _handle_param_acceleration_hor;
	const param_t _handle_param_xy_vel_cruise;
	float _param_acceleration_hor{3.f};
	float _param_xy_vel_cruise{5.f};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::PLD_BTOUT>) _param_pld_btout,
		(ParamFloat<vyr::params::PLD_HACC_RAD>) _param_pld_hacc_rad,
		(ParamFloat<vyr::params::PLD_FAPPR_ALT>) _param_pld_fappr_alt,
		(ParamFloat<vyr::params::PLD_SRCH_ALT>) _param_pld_srch_alt,
		(ParamFloat<vyr::params::PLD_SRCH_TOUT>) _param_pld_srch_tout,
		(ParamInt<vyr::params::PLD_MAX_SRCH>) _param_pld_max_srch
	)
};
