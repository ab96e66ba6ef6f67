/*
 * Mission: the AUTO_MISSION mode, built on MissionBase with a 10-item forward read-ahead. Saves
 * the mission state (the current index) in the store while disarmed, and moves to an index on
 * MISSION_START. Navigator task only.
 */
#pragma once

#include "mission_base.h"

class Mission : public MissionBase
{
public:
	explicit Mission(Navigator *navigator);
	~Mission() override = default;

	void on_inactive() override;
	void on_activation() override;

	/* Moves the mission to index; false when the mission is not valid, the index is past its
	 * end or the item cannot be read. */
	bool set_current_mission_index(uint16_t index);

	void save_mission_state();

private:
	void setActiveMissionItems() override;
	bool setNextMissionItem() override;

	void handleTakeoff(WorkItemType &new_work_item_type, mission_item_s next_mission_items[],
			   size_t &num_found_items);
	void handleVtolTransition(WorkItemType &new_work_item_type, mission_item_s next_mission_items[],
				  size_t &num_found_items);
	bool do_need_move_to_takeoff();

	bool _need_mission_save{false};
};
