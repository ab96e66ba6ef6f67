/*
 * Whether a mission, fence or rally item holds what flying it needs: a position that is a place
 * on the earth (lib/geo/position_validity.h) and numbers where the item's command takes them. The
 * ground link's mission service refuses an uploaded item that does not (naming the field), and the
 * navigator's feasibility check refuses a stored mission that holds one.
 *
 * Pure functions, callable from any thread.
 */
#pragma once

#include <lib/dataman_client/dataman.h>

#include <stdint.h>

namespace mission_item_check
{

// EVENT ENUM: the field of a mission item whose value cannot be flown
enum class mission_item_field_t : uint8_t {
	none = 0, // none
	param1 = 1, // parameter 1
	param2 = 2, // parameter 2
	param3 = 3, // parameter 3
	param4 = 4, // parameter 4
	latitude = 5, // latitude (x)
	longitude = 6, // longitude (y)
	altitude = 7, // altitude (z)
};

/* Numbered as the fields of MISSION_ITEM: param1 to param4, then x, y, z as 5, 6, 7. */
using Field = mission_item_field_t;

/*
 * The first field of the item that cannot be flown, none when there is none. Items whose command
 * stands for a place need a latitude within +-90 degrees and a longitude within +-180 degrees,
 * and those with a height an altitude within [-1000, 20000] m above sea level, or within +-10 km
 * of home when relative (fence polygons and circles carry none); the hold and loiter times,
 * loiter radii and circle radii the items take must be finite. A yaw may be NaN (the current
 * heading) and an acceptance radius anything (a non-positive or non-finite one is the default).
 * Command items (the mission frame) carry no position; their parameters are checked where their
 * commands run.
 */
Field invalid_field(const mission_item_s &item);

/* The field's name in operator texts: "param1" ... "param4", "latitude", "longitude", "altitude". */
const char *field_name(Field field);

} // namespace mission_item_check
