/*
 * MissionBase: the mode base that flies a stored mission. Follows the mission topic (written by
 * the ground link's mission service and by itself when its index changes), reads the items
 * through a read-ahead cache of the mission record store, resolves DO_JUMP items with their
 * repeat counters, keeps the feasibility verdict, sequences the items with the internal work
 * steps (climb, move to land, heading alignment, VTOL transitions), replays camera, gimbal and
 * speed items on a resume, and reports progress in mission_result and navigator_mission_item.
 * Navigator task only; item reads block for at most 500 ms (a cache miss), writes 5 s.
 */
#pragma once

#include "mission_block.h"

#include <lib/dataman_client/DatamanClient.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/SubscriptionInterval.hpp>
#include <vEDO/topics/geofence_status.h>
#include <vEDO/topics/mission.h>
#include <vEDO/topics/navigator_mission_item.h>
#include <vEDO/topics/parameter_update.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr_platform_common/module_params.h>

class MissionBase : public MissionBlock, public ModuleParams
{
public:
	MissionBase(Navigator *navigator, int32_t dataman_cache_size_signed, uint8_t navigator_state_id,
		    const char *cache_miss_perf_name);
	~MissionBase() override = default;

	void on_inactive() override;
	void on_activation() override;
	void on_inactivation() override;
	void on_active() override;

	/* Whether the vehicle flies the landing part of the mission. */
	virtual bool isLanding();

	bool hasMissionLandStart() const { return _mission.land_start_index >= 0; }
	bool isMissionValid() const;

	const mission_s &getMission() const { return _mission; }

	enum class MissionType {
		MISSION_TYPE_NONE = 0,
		MISSION_TYPE_MISSION = 1
	};

	enum WorkItemType {
		WORK_ITEM_TYPE_DEFAULT = 0,
		WORK_ITEM_TYPE_CLIMB = 1,
		WORK_ITEM_TYPE_MOVE_TO_LAND = 2,
		WORK_ITEM_TYPE_ALIGN_HEADING = 3,
		WORK_ITEM_TYPE_TRANSITION_AFTER_TAKEOFF = 4,
		WORK_ITEM_TYPE_MOVE_TO_LAND_AFTER_TRANSITION = 5,
		WORK_ITEM_TYPE_PRECISION_LAND = 6
	};

protected:
	static constexpr int MAX_JUMP_ITERATION = 10;
	static constexpr hrt_abstime MAX_DATAMAN_LOAD_WAIT = 500000;
	static constexpr hrt_abstime kDatamanWriteWaitUs = 5000000;

	virtual void setActiveMissionItems() = 0;
	virtual bool setNextMissionItem() = 0;
	virtual void updateDatamanCache();

	bool loadCurrentMissionItem();
	int getNonJumpItem(int32_t &mission_index, mission_item_s &mission, bool execute_jump, bool write_jumps,
			   bool mission_direction_backward = false);
	int goToItem(int32_t index, bool execute_jump, bool mission_direction_backward = false);
	int goToNextItem(bool execute_jump);
	int goToPreviousItem(bool execute_jump);
	int goToNextPositionItem(bool execute_jump);
	int goToPreviousPositionItem(bool execute_jump);
	void getNextPositionItems(int32_t start_index, int32_t items_index[], size_t &num_found_items,
				  uint8_t max_num_items);
	void getPreviousPositionItems(int32_t start_index, int32_t items_index[], size_t &num_found_items,
				      uint8_t max_num_items);
	void setMissionIndex(int32_t index);
	void setMissionToClosestItem(double lat, double lon, float alt, float home_alt, const vehicle_status_s &vehicle_status);
	void resetMissionJumpCounter();

	/* The landing steps of a LAND or VTOL_LAND item: the back transition of a VTOL flying as a
	 * fixed wing, the move to the landing point at the current altitude, precision landing. */
	void handleLanding(WorkItemType &new_work_item_type, mission_item_s next_mission_items[],
			   size_t &num_found_items);

	bool do_need_move_to_item();
	bool position_setpoint_equal(const position_setpoint_s *p1, const position_setpoint_s *p2) const;

	void update_mission();
	void set_mission_items();
	void advance_mission();
	void setEndOfMissionItems();
	void set_mission_item_reached();
	void set_mission_result();
	void check_mission_valid(bool forced);
	void do_abort_landing();
	/* A multicopter on a hold item of the mission that gives no heading keeps its own. */
	void keep_heading_on_hold_item();
	void heading_sp_update();
	void publish_navigator_mission_item();

	void cacheItem(const mission_item_s &mission_item);
	void resetItemCache();
	bool cameraWasTriggering() const;
	void replayCachedGimbalItems();
	void replayCachedCameraModeItems();
	void replayCachedTriggerItems();
	void replayCachedSpeedChangeItems();

	bool _is_current_planned_mission_item_valid{false};
	bool _mission_has_been_activated{false};
	bool _mission_checked{false};
	bool _system_disarmed_while_inactive{false};
	mission_s _mission{};
	float _mission_init_climb_altitude_amsl{NAN};
	int32_t _inactivation_index{-1};
	int32_t _mission_activation_index{-1};
	bool _align_heading_necessary{false};

	WorkItemType _work_item_type{WORK_ITEM_TYPE_DEFAULT};
	MissionType _mission_type{MissionType::MISSION_TYPE_NONE};

	DatamanCache _dataman_cache;
	DatamanClient &_dataman_client;

	vEDO::Subscription _mission_sub{ORB_ID(mission)};
	vEDO::Publication<mission_s> _mission_pub{ORB_ID(mission)};

private:
	void updateMavlinkMission();
	void onMissionUpdate(bool has_mission_items_changed);
	bool canRunMissionFeasibility();
	void checkClimbRequired(int32_t mission_index);
	void checkMissionRestart();
	void updateMissionAltAfterHomeChanged();
	void updateCachedItemsUpToIndex(int32_t end_index);
	void update_inputs();
	void run_pending_feasibility_check();

	bool _speed_replayed_on_activation{false};
	int32_t _load_mission_index{-1};
	const int32_t _dataman_cache_size_signed;

	geofence_status_s _geofence_status{};

	vEDO::Subscription _geofence_status_sub{ORB_ID(geofence_status)};
	vEDO::SubscriptionInterval _parameter_update_sub{ORB_ID(parameter_update), 1000000};
	vEDO::Publication<navigator_mission_item_s> _navigator_mission_item_pub{ORB_ID(navigator_mission_item)};

	uint32_t _home_update_counter{0};

	mission_item_s _last_gimbal_configure_item{};
	mission_item_s _last_gimbal_control_item{};
	mission_item_s _last_camera_mode_item{};
	mission_item_s _last_camera_trigger_item{};
	mission_item_s _last_speed_change_item{};

	DEFINE_PARAMETERS(
		(ParamInt<vyr::params::MIS_MNT_YAW_CTL>) _param_mis_mnt_yaw_ctl
	)
};
