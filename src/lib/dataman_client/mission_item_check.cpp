/*
 * Finds the first field of a mission item that cannot be flown and names it for operator texts.
 * invalid_field checks the command's own numbers first, then latitude, longitude and altitude, so
 * an item with several bad fields reports the earliest in that order. The command lists in
 * has_place and invalid_number decide which checks apply; a command in neither list passes
 * unchecked. Nothing is kept between calls.
 */
#include "mission_item_check.h"

#include <lib/geo/position_validity.h>
#include "navigation.h"

#include <math.h>

namespace mission_item_check
{

namespace
{

// Commands whose item stands for a place; the fence's polygons and circles have no height.
bool has_place(const mission_item_s &item)
{
	switch (item.nav_cmd) {
	case NAV_CMD_WAYPOINT:
	case NAV_CMD_LOITER_UNLIMITED:
	case NAV_CMD_LOITER_TIME_LIMIT:
	case NAV_CMD_LAND:
	case NAV_CMD_TAKEOFF:
	case NAV_CMD_LOITER_TO_ALT:
	case NAV_CMD_VTOL_TAKEOFF:
	case NAV_CMD_VTOL_LAND:
	case NAV_CMD_DO_SET_ROI_LOCATION:
	case NAV_CMD_CONDITION_GATE:
	case NAV_CMD_FENCE_RETURN_POINT:
	case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
	case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
	case NAV_CMD_FENCE_CIRCLE_INCLUSION:
	case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
	case NAV_CMD_RALLY_POINT:
		return true;

	// time_inside shares its storage with params[0], so this tests parameter 1; with another
	// value, NaN included, the position is not checked.
	case NAV_CMD_DO_SET_ROI:
		return item.time_inside == 3.f; // a region of interest at a location

	default:
		return false;
	}
}

bool has_height(const mission_item_s &item)
{
	switch (item.nav_cmd) {
	case NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION:
	case NAV_CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
	case NAV_CMD_FENCE_CIRCLE_INCLUSION:
	case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
		return false;

	default:
		return has_place(item);
	}
}

// The first of the item's numbers (hold or loiter time, loiter or circle radius) that is none.
Field invalid_number(const mission_item_s &item)
{
	switch (item.nav_cmd) {
	case NAV_CMD_WAYPOINT:
		return isfinite(item.time_inside) ? Field::none : Field::param1;

	case NAV_CMD_LOITER_UNLIMITED:
		return isfinite(item.loiter_radius) ? Field::none : Field::param3;

	case NAV_CMD_LOITER_TIME_LIMIT:
		if (!isfinite(item.time_inside)) {
			return Field::param1;
		}

		return isfinite(item.loiter_radius) ? Field::none : Field::param3;

	// The radius is reported as param2 here but as param3 for the other loiter commands, though
	// all read loiter_radius.
	case NAV_CMD_LOITER_TO_ALT:
		return isfinite(item.loiter_radius) ? Field::none : Field::param2;

	case NAV_CMD_FENCE_CIRCLE_INCLUSION:
	case NAV_CMD_FENCE_CIRCLE_EXCLUSION:
		return isfinite(item.circle_radius) ? Field::none : Field::param1;

	default:
		return Field::none;
	}
}

} // namespace

Field invalid_field(const mission_item_s &item)
{
	// Has to come before the other checks: in this frame even a waypoint command passes, whatever
	// its numbers and coordinates.
	if (item.frame == NAV_FRAME_MISSION) {
		return Field::none;
	}

	const Field number = invalid_number(item);

	if (number != Field::none) {
		return number;
	}

	if (!has_place(item)) {
		return Field::none;
	}

	if (!geo::latitude_valid(item.lat)) {
		return Field::latitude;
	}

	if (!geo::longitude_valid(item.lon)) {
		return Field::longitude;
	}

	if (has_height(item)) {
		// The flag picks the range: 15000 m passes above sea level (up to 20000) but fails
		// relative to home (up to 10 km).
		const bool valid = item.altitude_is_relative ? geo::altitude_relative_valid(item.altitude)
				   : geo::altitude_amsl_valid(item.altitude);

		if (!valid) {
			return Field::altitude;
		}
	}

	return Field::none;
}

const char *field_name(Field field)
{
	switch (field) {
	case Field::param1: return "param1";

	case Field::param2: return "param2";

	case Field::param3: return "param3";

	case Field::param4: return "param4";

	case Field::latitude: return "latitude";

	case Field::longitude: return "longitude";

	case Field::altitude: return "altitude";

	default: return "none";
	}
}

} // namespace mission_item_check
