/*
 * MissionFeasibilityChecker: the whole check of a stored mission before it may be flown: every
 * item read from the store (blocking, 5 s each) through the item checks (FeasibilityChecker),
 * then every item against the geofence. Lives for one check. Navigator task only.
 */
#pragma once

#include "feasibility_checker.h"

#include <lib/dataman_client/DatamanClient.hpp>
#include <vEDO/topics/mission.h>

class Navigator;

class MissionFeasibilityChecker : public ModuleParams
{
public:
	MissionFeasibilityChecker(Navigator *navigator, DatamanClient &dataman_client);

	/* True when the mission may be flown; sets mission_result.warning when it may not. */
	bool checkMissionFeasible(const mission_s &mission);

private:
	static constexpr hrt_abstime kItemReadTimeoutUs = 5000000;

	bool checkMissionAgainstGeofence(const mission_s &mission, float home_alt, bool home_valid);

	Navigator *_navigator{nullptr};
	DatamanClient &_dataman_client;
	FeasibilityChecker _feasibility_checker;
};
