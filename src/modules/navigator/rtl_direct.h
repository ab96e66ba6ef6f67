/*
 * RtlDirect: the direct return. Climbs to the return altitude, flies to the landing loiter point,
 * loiters down, optionally waits, and lands at the destination the return mode chose, with the
 * back transition a VTOL flying as a fixed wing needs to land in hover. One item per state; the
 * item goes into the navigator's current setpoint (or out as a command) and is published on
 * navigator_mission_item with the state number as its index. Also estimates the time such a
 * return takes. Runs inside the return mode, in the navigator task.
 */
#pragma once

#include "mission_block.h"
#include "rtl_time_estimator.h"

#include <vEDO/Publication.hpp>
#include <vEDO/topics/navigator_mission_item.h>
#include <vEDO/topics/rtl_time_estimate.h>
#include <vyr_platform_common/module_params.h>

/* A point to loiter down over before landing: position (deg), height (m AMSL), radius (m). */
struct loiter_point_s {
	double lat;
	double lon;
	float height_m;
	float loiter_radius_m;

	bool isValid() const { return isfinite(lat) && isfinite(lon) && isfinite(height_m); }
};

class RtlDirect : public MissionBlock, public ModuleParams
{
public:
	explicit RtlDirect(Navigator *navigator);
	~RtlDirect() override = default;

	enum class RTLState {
		CLIMBING = 0,
		MOVE_TO_LOITER = 1,
		LOITER_DOWN = 2,
		LOITER_HOLD = 3,
		MOVE_TO_LAND = 4,
		TRANSITION_TO_MC = 5,
		MOVE_TO_LAND_HOVER = 6,
		LAND = 7,
		IDLE = 8
	};

	void on_activation() override;
	void on_active() override;
	void on_inactivation() override;
	void on_inactive() override;

	/* Sets the destination and the point to loiter down over; ignored while the return flies.
	 * A destination without a position is home; a loiter point without a position, height or
	 * radius takes the destination's position, the destination altitude + RTL_DESCEND_ALT and
	 * RTL_LOITER_RAD. */
	void setRtlPosition(PositionYawSetpoint destination, loiter_point_s loiter_point);

	rtl_time_estimate_s calc_rtl_time_estimate();

	RTLState getRTLState() const { return _rtl_state; }
	const PositionYawSetpoint &getDestination() const { return _destination; }
	const loiter_point_s &getLandApproach() const { return _land_approach; }

	/* Whether the vehicle is on the way down: after MOVE_TO_LOITER and before IDLE. */
	bool isLanding() const;

	float _rtl_alt{0.f};          /* return altitude, m AMSL */
	bool _enforce_rtl_alt{false}; /* climb even when higher already */

private:
	RTLState getActivationState();
	void _updateRtlState();
	void set_rtl_item();
	loiter_point_s sanitizeLandApproach(loiter_point_s land_approach) const;
	void publish_rtl_direct_navigator_mission_item();

	RTLState _rtl_state{RTLState::IDLE};
	bool _force_heading{false};

	RtlTimeEstimator _rtl_time_estimator;

	PositionYawSetpoint _destination{static_cast<double>(NAN), static_cast<double>(NAN), NAN, NAN};
	loiter_point_s _land_approach{static_cast<double>(NAN), static_cast<double>(NAN), NAN, NAN};

	vEDO::Publication<navigator_mission_item_s> _navigator_mission_item_pub{ORB_ID(navigator_mission_item)};

	DEFINE_PARAMETERS(
		(ParamFloat<vyr::params::RTL_DESCEND_ALT>) _param_rtl_descend_alt,
		(ParamFloat<vyr::params::RTL_LAND_DELAY>) _param_rtl_land_delay,
		(ParamFloat<vyr::params::RTL_MIN_DIST>) _param_rtl_min_dist,
		(ParamInt<vyr::params::RTL_PLD_MD>) _param_rtl_pld_md,
		(ParamFloat<vyr::params::RTL_LOITER_RAD>) _param_rtl_loiter_rad,
		(ParamBool<vyr::params::WV_EN>) _param_wv_en
	)
};
