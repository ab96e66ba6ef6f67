/*
 * RtlBase: a return that flies along the stored mission (its landing, the mission forwards, or
 * the mission backwards), on the mission machinery of MissionBase. The return mode creates one
 * as its strategy needs and runs it as its sub-mode; it reports AUTO_RTL. Navigator task only.
 */
#pragma once

#include "mission_base.h"

#include <vEDO/topics/rtl_time_estimate.h>

class RtlBase : public MissionBase
{
public:
	RtlBase(Navigator *navigator, int32_t dataman_cache_size_signed, const char *cache_miss_perf_name,
		const mission_s &mission);
	~RtlBase() override = default;

	/* How long the rest of the return takes; not valid when the strategy cannot tell. */
	virtual rtl_time_estimate_s calc_rtl_time_estimate() = 0;

	/* Climb to the return altitude even when higher already (traffic avoidance asks for it). */
	virtual void setReturnAltMin(bool min) { (void)min; }

	/* The return altitude (m AMSL). */
	virtual void setRtlAlt(float alt) { (void)alt; }

protected:
	/* The mission's index while the mission mode flies it (where a return may pick it up), -1
	 * in any other mode. */
	int32_t missionIndexWhileInMission() const;

	/* Moves the mission to index, or to the position item closest to the vehicle when index is
	 * negative, and decides whether the return can fly from there (not when landed). */
	void startAtIndexOrClosestItem(int32_t index);

	/* A mission-following return has no estimate of its own. */
	rtl_time_estimate_s no_estimate() const;

	/* A VTOL hovering in the air flies the return as a fixed wing: the transition comes first.
	 * True when the transition item was set. */
	bool transitionToFixedWingFirst(WorkItemType &new_work_item_type);

	/* Items along the mission forwards: the next position item is read ahead, landing items go
	 * through the landing steps, every other position item is flown as a waypoint. */
	void setForwardPositionItems(WorkItemType &new_work_item_type);

	/* Issues the item, stores the work item and publishes what changed. */
	void finishActiveMissionItems(WorkItemType new_work_item_type);

	/* The current item flown as a waypoint (a LOITER_TO_ALT keeps its command), previous setpoint
	 * = the current one. */
	void flyItemAsWaypoint();
};
