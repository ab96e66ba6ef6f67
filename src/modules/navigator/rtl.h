/*
 * RTL: the return mode (AUTO_RTL). Chooses the return strategy (RTL_TYPE) and destination (home,
 * a rally point or the mission's landing) and the return altitude (cone above the destination
 * for multicopters), then lets a sub-mode fly it: the direct return, or one of the returns along
 * the mission, created when the strategy changes. While inactive it keeps the rally points and
 * the mission's landing item loaded from the store, re-evaluates the destination every 2 s, and
 * publishes rtl_status and rtl_time_estimate (every 2 s) so that a return can be judged before it
 * is needed. Reads mission, home_position, vehicle_global_position, vehicle_status and wind
 * (through the navigator) and the safe-point records of the store. Navigator task only.
 */
#pragma once

#include "navigator_mode.h"
#include "rtl_base.h"
#include "rtl_direct.h"

#include <lib/dataman_client/DatamanClient.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/mission.h>
#include <vEDO/topics/rtl_status.h>
#include <vEDO/topics/rtl_time_estimate.h>
#include <vEDO/topics/wind.h>
#include <vyr_platform_common/module_params.h>

/* The approach directions of a landing place (a VTOL lands into the wind). */
struct land_approaches_s {
	static constexpr uint8_t num_approaches_max = 8;
	loiter_point_s approaches[num_approaches_max];
	matrix::Vector2<double> land_location_lat_lon;

	bool isAnyApproachValid() const
	{
		for (const loiter_point_s &approach : approaches) {
			if (approach.isValid()) { return true; }
		}

		return false;
	}
};

class RTL : public NavigatorMode, public ModuleParams
{
public:
	explicit RTL(Navigator *navigator);
	~RTL() override;

	enum class RtlType {
		NONE = 0,
		RTL_DIRECT = 1,
		RTL_DIRECT_MISSION_LAND = 2,
		RTL_MISSION_FAST = 3,
		RTL_MISSION_FAST_REVERSE = 4
	};

	enum class DestinationType {
		DESTINATION_TYPE_HOME = 0,
		DESTINATION_TYPE_MISSION_LAND = 1,
		DESTINATION_TYPE_SAFE_POINT = 2
	};

	enum class DatamanState {
		UpdateRequestWait = 0,
		Read = 1,
		ReadWait = 2,
		Load = 3,
		Error = 4
	};

	void initialize() override {}
	void on_inactive() override;
	void on_activation() override;
	void on_active() override;

	/* The mission announced new safe points: reload them. */
	void updateSafePoints(uint32_t new_safe_point_id)
	{
		_initiate_safe_points_updated = true;
		_safe_points_id = new_safe_point_id;
	}

	/* Climb to the return altitude even when higher (traffic avoidance); stays set. */
	void set_return_alt_min(bool min) { _enforce_rtl_alt = min; }

	/* Whether the return is on its way down (the distance sensor is wanted). */
	bool isLanding();

	RtlType getRtlType() const { return _rtl_type; }
	RtlDirect &getRtlDirect() { return _rtl_direct; }
	RtlBase *getRtlMissionType() { return _rtl_mission_type_handle; }
	const rtl_status_s &getRtlStatus() { return _rtl_status_pub.get(); }
	float getReturnAltitude() const { return _rtl_alt; }

	/* The return altitude for a destination: the cone above it (rotary wings with RTL_CONE_ANG
	 * > 0) or RTL_RETURN_ALT above it, never below the current altitude. */
	float calculate_return_alt_from_cone_half_angle(const PositionYawSetpoint &rtl_position, float cone_half_angle_deg);

private:
	static constexpr hrt_abstime kDestinationCheckIntervalUs = 2000000;
	static constexpr hrt_abstime kPositionMaxAgeUs = 10000000;
	static constexpr hrt_abstime kStoreWaitUs = 500000;
	static constexpr float kMinDistFromHomeForSafePoint = 10.f;
	static constexpr float kDestinationHysteresis = 2.f;

	void setRtlTypeAndDestination();
	void init_rtl_mission_type();
	void findRtlDestination(DestinationType &destination_type, PositionYawSetpoint &rtl_position, float &rtl_alt,
				uint8_t &safe_point_index);
	bool hasMissionLandStart() const;
	bool isVtolInHover() const;
	bool isVtolFlyingAsFixedWing() const;
	void updateDatamanCache();
	void publishRemainingTimeEstimate();
	void publishRtlStatus();
	void update_subscriptions();
	land_approaches_s readVtolLandApproaches(PositionYawSetpoint rtl_position) const;
	loiter_point_s chooseBestLandingApproach(const land_approaches_s &vtol_land_approaches);

	hrt_abstime _destination_check_time{0};

	RtlBase *_rtl_mission_type_handle{nullptr};
	RtlType _set_rtl_mission_type{RtlType::NONE};
	RtlType _rtl_type{RtlType::RTL_DIRECT};

	bool _home_has_land_approach{false};
	bool _one_rally_point_has_land_approach{false};

	DatamanState _dataman_state{DatamanState::UpdateRequestWait};
	DatamanState _error_state{DatamanState::UpdateRequestWait};
	uint32_t _opaque_id{0};
	bool _safe_points_updated{false};
	DatamanClient _dataman_client_safepoint;
	mutable DatamanCache _dataman_cache_safepoint{"rtl_dm_cache_miss_geo", 4};
	bool _initiate_safe_points_updated{true};
	DatamanCache _dataman_cache_landItem{"rtl_dm_cache_miss_land", 2};
	uint32_t _mission_id{0};
	uint32_t _safe_points_id{0};
	mission_stats_entry_s _stats{};

	RtlDirect _rtl_direct;
	bool _enforce_rtl_alt{false};
	float _rtl_alt{0.f};
	uint8_t _safe_point_index{0};

	mission_s _mission{};

	vEDO::Subscription _mission_sub{ORB_ID(mission)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::SubscriptionData<wind_s> _wind_sub{ORB_ID(wind)};
	vEDO::Publication<rtl_time_estimate_s> _rtl_time_estimate_pub{ORB_ID(rtl_time_estimate)};
	vEDO::PublicationData<rtl_status_s> _rtl_status_pub{ORB_ID(rtl_status)};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::RTL_TYPE>) _param_rtl_type,
		(ParamInt<vyr::params::RTL_CONE_ANG>) _param_rtl_cone_half_angle_deg,
		(ParamFloat<vyr::params::RTL_RETURN_ALT>) _param_rtl_return_alt,
		(ParamFloat<vyr::params::RTL_MIN_DIST>) _param_rtl_min_dist,
		(ParamFloat<vyr::params::NAV_ACC_RAD>) _param_nav_acc_rad,
		(ParamInt<vyr::params::RTL_APPR_FORCE>) _param_rtl_approach_force
	)
};
