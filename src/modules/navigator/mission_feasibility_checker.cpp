/*
 * MissionFeasibilityChecker (see mission_feasibility_checker.h).
 */
#define MODULE_NAME "navigator"

#include "mission_feasibility_checker.h"

#include "mission_block.h"
#include "navigator.h"

#include <vyr_common/log.h>
#include <vyr_platform_common/events.h>
#include <vyr_platform_common/mavlink_log.h>

#include <stdio.h>

// Decides whether a stored mission may be flown, in two passes over its items.
// checkMissionFeasible first needs a non-empty mission and a known home altitude, then reads the
// items one by one and feeds them in order to the item checker. checkMissionAgainstGeofence
// afterwards reads them again from the first and tests their positions. The verdict is the return
// value, and the warning flag goes into the mission result shared with the navigator.
MissionFeasibilityChecker::MissionFeasibilityChecker(Navigator *navigator, DatamanClient &dataman_client) :
	ModuleParams(nullptr),
	_navigator(navigator),
	_dataman_client(dataman_client)
{
	_feasibility_checker.setMavlinkLogPub(_navigator->get_mavlink_log_pub());
}

bool MissionFeasibilityChecker::checkMissionFeasible(const mission_s &mission)
{
	mission_result_s &result = *_navigator->get_mission_result();
	// Cleared first, because the returns for an empty mission and for a missing home altitude
	// leave it alone: both refuse the mission without a warning.
	result.warning = false;

	if (mission.count == 0) {
		return false;
	}

	const home_position_s &home = *_navigator->get_home_position();

	if (!home.valid_alt) {
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_INFO, "Not yet ready for mission, no position lock.\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_no_pos_lock"), events::LogLevel::Info,
			     "Not yet ready for mission, no position lock");
		return false;
	}

	// valid_alt holds by now, so this comes down to valid_hpos; the geofence pass needs it for
	// items with a relative altitude.
	const bool home_valid = home.valid_alt && home.valid_hpos;
	bool failed = false;

	for (int i = 0; i < mission.count; i++) {
		mission_item_s item{};

		if (!_dataman_client.readSync(static_cast<dm_item_t>(mission.mission_dataman_id), i,
					      reinterpret_cast<uint8_t *>(&item), sizeof(mission_item_s), kItemReadTimeoutUs)) {
			// A record the store cannot give back whole (damaged on the card, a store that
			// fails): the mission is not flown on a guess of what it held.
			char text[64];
			snprintf(text, sizeof(text), "Mission rejected: item %d cannot be read from storage\t", i + 1);
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, text);
			/* EVENT
			 * @arg1 item
			 * The mission item could not be read back from the mission storage (a damaged record
			 * or a failing store). Upload the mission again.
			 */
			events::send<int16_t>(events::ID("navigator_mis_item_unreadable"), {events::LogLevel::Error, events::LogLevel::Info},
					      "Mission rejected: item {1} cannot be read from storage", static_cast<int16_t>(i + 1));
			// This return skips the assignment at the end, so the warning has to be set here.
			result.warning = true;
			return false;
		}

		if (!_feasibility_checker.processNextItem(item, i, mission.count)) {
			failed = true;
			// Ends this pass only; the geofence pass below still starts at item 0.
			break;
		}
	}

	// A walk that reached the last item can still refuse the mission, through what the checker has
	// recorded on the way.
	failed |= _feasibility_checker.someCheckFailed();

	// The fence test runs after other failures too, so the operator learns of both.
	failed |= !checkMissionAgainstGeofence(mission, home.alt, home_valid);

	result.warning = failed;
	return !failed;
}

// Stops at the first item that fails; the caller turns the false into the warning. home_alt is
// used only for items with a relative altitude.
bool MissionFeasibilityChecker::checkMissionAgainstGeofence(const mission_s &mission, float home_alt, bool home_valid)
{
	Geofence &geofence = _navigator->get_geofence();

	if (geofence.isHomeRequired() && !home_valid) {
		_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Geofence requires valid home position\t");
		/* EVENT
		 */
		events::send(events::ID("navigator_mis_geofence_no_home"), {events::LogLevel::Error, events::LogLevel::Info},
			     "Geofence requires a valid home position");
		return false;
	}

	for (size_t i = 0; i < mission.count; i++) {
		mission_item_s item{};

		if (!_dataman_client.readSync(static_cast<dm_item_t>(mission.mission_dataman_id), i,
					      reinterpret_cast<uint8_t *>(&item), sizeof(mission_item_s), kItemReadTimeoutUs)) {
			return false;
		}

		if (item.altitude_is_relative && !home_valid) {
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, "Geofence requires valid home position\t");
			/* EVENT
			 */
			events::send(events::ID("navigator_mis_geofence_no_home2"), {events::LogLevel::Error, events::LogLevel::Info},
				     "Geofence requires a valid home position");
			return false;
		}

		// Brings both kinds to height above sea level: with home at 500 m, a relative 20 m becomes
		// 520 m, while an absolute 520 m stays.
		const float altitude = item.altitude_is_relative ? item.altitude + home_alt : item.altitude;

		// The order of the two tests keeps lat and lon of an item without a position away from the
		// fence.
		if (MissionBlock::item_contains_position(item) && !geofence.checkPointAgainstAllGeofences(item.lat, item.lon,
				altitude)) {
			char text[64];
			snprintf(text, sizeof(text), "Geofence violation for waypoint %zu\t", i + 1);
			_navigator->operator_text(MAVLINK_LOG_SEVERITY_CRITICAL, text);
			/* EVENT
			 * @arg1 item
			 */
			events::send<int16_t>(events::ID("navigator_mis_geofence_violation"),
					      {events::LogLevel::Error, events::LogLevel::Info},
					      "Geofence violation for waypoint {1}", static_cast<int16_t>(i + 1));
			return false;
		}
	}

	return true;
}
