// Mission items between the wire and the store: the opaque ids of known lists, what each command
// keeps of a received item and what it refuses, and that a stored item goes out as it came in.
#include "mavlink_mission_items.h"

#include <gtest/gtest.h>

#include <math.h>
#include <vector>

namespace
{

using mavlink_mission::WireItem;

// Parameters that are not given stay 0, and any beyond the fourth are ignored. Autocontinue is
// set, so a test that wants it off has to clear it.
WireItem int_item(uint16_t command, uint8_t frame, int32_t x, int32_t y, float z, std::vector<float> params = {},
		  uint16_t seq = 0)
{
	WireItem w{};
	w.int_variant = true;
	w.command = command;
	w.frame = frame;
	w.autocontinue = 1;
	w.set_x_int(x);
	w.set_y_int(y);
	w.z = z;
	w.seq = seq;

	for (size_t i = 0; i < params.size() && i < 4; i++) {
		w.params[i] = params[i];
	}

	return w;
}

WireItem float_item(uint16_t command, uint8_t frame, float x, float y, float z, std::vector<float> params = {})
{
	// The zeros are placeholders. Both setters write the same four bytes, so the float bits must
	// be set after int_item, and the flag has to change with them.
	WireItem w = int_item(command, frame, 0, 0, z, params);
	w.int_variant = false;
	w.set_x_float(x);
	w.set_y_float(y);
	return w;
}

uint32_t crc_of(const std::vector<WireItem> &items)
{
	// Each result is the start value of the next item, so the order of the items counts. An empty
	// list gives 0.
	uint32_t crc = 0;

	for (const WireItem &w : items) {
		crc = mavlink_mission::crc32_for_mission_item(w, crc);
	}

	return crc;
}

// Takeoff, two waypoints and a landing, 10 m above home, in either variant.
std::vector<WireItem> four_item_mission(bool int_variant)
{
	// Coordinates are degrees x 1e7. The second row lies 9000 units, or 0.0009 degrees, north of
	// the first, about 100 m; the third lies 13000 units east of the second, which at this
	// latitude is about 100 m as well.
	const struct {
		uint16_t command;
		int32_t x, y;
		float z;
	} rows[] = {
		{MAV_CMD_NAV_TAKEOFF, 465000000, 66000000, 10}, {MAV_CMD_NAV_WAYPOINT, 465009000, 66000000, 10},
		{MAV_CMD_NAV_WAYPOINT, 465009000, 66013000, 10}, {MAV_CMD_NAV_LAND, 465000000, 66000000, 0},
	};
	std::vector<WireItem> out;

	for (const auto &r : rows) {
		// The division is done in double and rounded to float once. Near 46.5 neighbouring floats
		// are about 0.000004 degrees apart, so the float mission holds slightly different places
		// from the integer one.
		out.push_back(int_variant ? int_item(r.command, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, r.x, r.y, r.z)
			      : float_item(r.command, MAV_FRAME_GLOBAL_RELATIVE_ALT, static_cast<float>(r.x / 1e7),
					   static_cast<float>(r.y / 1e7), r.z));
	}

	return out;
}

TEST(MissionItemChecksum, KnownListsGiveTheirOpaqueIds)
{
	// Fixed values pin the record layout, the byte order and the chaining together. The two
	// variants differ although the mission is the same, because the frame number and the raw bytes
	// of x and y go into the checksum.
	EXPECT_EQ(crc_of(four_item_mission(true)), 1136608956u);
	EXPECT_EQ(crc_of(four_item_mission(false)), 2657660486u);

	std::vector<WireItem> fence;

	// Four corners of a rectangle, from 46.499 to 46.502 north and from 6.599 to 6.603 east. Each
	// vertex repeats the number of corners, 4, as its first parameter.
	for (const auto &c : std::vector<std::pair<int32_t, int32_t>> {{464990000, 65990000}, {465020000, 65990000},
		{465020000, 66030000}, {464990000, 66030000}
	}) {
		fence.push_back(int_item(MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, MAV_FRAME_GLOBAL_INT, c.first, c.second, 0,
		{4}));
	}

	EXPECT_EQ(crc_of(fence), 2459875013u);

	// Every covered byte counts: the command's high byte, the autocontinue flag, param4, z.
	const uint32_t base = crc_of(four_item_mission(true));
	// The list is built anew before each change, so a difference from the base comes from that one
	// field alone.
	std::vector<WireItem> changed = four_item_mission(true);
	// Adding 256 leaves the low byte of the command as it is, so this fails if the high byte is
	// left out of the record. The item is not parsed here and need not be a known command.
	changed[1].command = MAV_CMD_NAV_WAYPOINT + 256;
	EXPECT_NE(crc_of(changed), base);
	changed = four_item_mission(true);
	changed[2].autocontinue = 0;
	EXPECT_NE(crc_of(changed), base);
	changed = four_item_mission(true);
	changed[3].params[3] = 1.0f;
	EXPECT_NE(crc_of(changed), base);
	changed = four_item_mission(true);
	changed[0].z = 11.0f;
	EXPECT_NE(crc_of(changed), base);
	// ...and seq, current and the mission type do not.
	changed = four_item_mission(true);
	// Three fields change at once, which is enough here: if any of them entered the record, the
	// checksum would be expected to move.
	changed[0].seq = 9;
	changed[0].current = 1;
	changed[0].mission_type = 2;
	EXPECT_EQ(crc_of(changed), base);
}

TEST(MissionItemParse, PositionItemsKeepWhatTheirCommandUses)
{
	// One record serves the whole test. That works because parsing clears it first, so values of
	// the previous item cannot satisfy a later check.
	mission_item_s m;

	// A waypoint: hold time, acceptance radius, yaw wrapped into [0, 2 pi).
	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT,
			465000000, -66000000, 12.5f, {3, 2, 7, -90}), m), MAV_MISSION_ACCEPTED);
	// 465000000 x 1e-7 is 46.5, and the negative longitude shows that x and y are read as signed
	// integers.
	EXPECT_DOUBLE_EQ(m.lat, 46.5);
	EXPECT_DOUBLE_EQ(m.lon, -6.6);
	EXPECT_FLOAT_EQ(m.altitude, 12.5f);
	EXPECT_TRUE(m.altitude_is_relative);
	EXPECT_EQ(m.frame, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT);
	EXPECT_EQ(m.nav_cmd, MAV_CMD_NAV_WAYPOINT);
	EXPECT_FLOAT_EQ(m.time_inside, 3.0f);
	EXPECT_FLOAT_EQ(m.acceptance_radius, 2.0f);
	EXPECT_FLOAT_EQ(m.loiter_radius, 0.0f) << "param3 is not a waypoint's";
	// -90 degrees wraps to 270, which is 1.5 pi. The tolerance allows for the float conversion.
	EXPECT_NEAR(m.yaw, 1.5f * M_PI, 1e-5);
	EXPECT_TRUE(m.autocontinue);
	EXPECT_EQ(m.origin, 0);

	// Loiter for a time: heading and exit flags from params 2 and 4.
	ASSERT_EQ(mavlink_mission::parse_mission_item(float_item(MAV_CMD_NAV_LOITER_TIME, MAV_FRAME_GLOBAL, 46.5f, 6.6f, 30,
			{20, 1, -50, 1}), m), MAV_MISSION_ACCEPTED);
	// The place came in as a float, so it is compared with a tolerance and not as an exact double.
	EXPECT_NEAR(m.lat, 46.5, 1e-6);
	EXPECT_FALSE(m.altitude_is_relative);
	EXPECT_FLOAT_EQ(m.time_inside, 20.0f);
	EXPECT_TRUE(m.force_heading);
	// The sign of the radius is kept, not folded into a positive length.
	EXPECT_FLOAT_EQ(m.loiter_radius, -50.0f);
	EXPECT_TRUE(m.loiter_exit_xtrack);

	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_NAV_LAND, MAV_FRAME_GLOBAL_INT, 0, 0, 0, {0, 2, 0, 0}),
			m), MAV_MISSION_ACCEPTED);
	EXPECT_EQ(m.land_precision, 2);

	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_NAV_LOITER_TO_ALT, MAV_FRAME_GLOBAL_INT, 0, 0, 0,
			{1, 80, 0, 0}), m), MAV_MISSION_ACCEPTED);
	// This command has its heading flag in param1 and its radius in param2, one place earlier than
	// LOITER_TIME, so a shared case for both would mix them up.
	EXPECT_TRUE(m.force_heading);
	EXPECT_FLOAT_EQ(m.loiter_radius, 80.0f);
	EXPECT_FALSE(m.loiter_exit_xtrack);

	// Fence items: the vertex count rounded, a circle's radius.
	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION,
			MAV_FRAME_GLOBAL_INT, 0, 0, 0, {4.6f}), m), MAV_MISSION_ACCEPTED);
	// Truncation alone would give 4; the half added before it makes 4.6 count as 5.
	EXPECT_EQ(m.vertex_count, 5);
	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION, MAV_FRAME_GLOBAL_INT, 0,
			0, 0, {150}), m), MAV_MISSION_ACCEPTED);
	EXPECT_FLOAT_EQ(m.circle_radius, 150.0f);

	// A region of interest: mode 3 (a location) keeps z, mode 0 none; both stored as DO_SET_ROI.
	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_NAV_ROI, MAV_FRAME_GLOBAL_INT, 0, 0, 33, {3}), m),
		  MAV_MISSION_ACCEPTED);
	// The item came in as NAV_ROI. The mode survives in time_inside, which is why 3 is expected
	// there.
	EXPECT_EQ(m.nav_cmd, MAV_CMD_DO_SET_ROI);
	EXPECT_FLOAT_EQ(m.time_inside, 3.0f);
	EXPECT_FLOAT_EQ(m.altitude, 33.0f);

	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_COMPONENT_ARM_DISARM, MAV_FRAME_GLOBAL_INT, 0, 0, 0,
			{1.9f}), m), MAV_MISSION_ACCEPTED);
	// Truncated, not rounded as the vertex count is: 1.9 is stored as 1.
	EXPECT_FLOAT_EQ(m.time_inside, 1.0f);
}

TEST(MissionItemParse, CommandItemsKeepTheirParametersUnchanged)
{
	mission_item_s m;
	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_DO_CHANGE_SPEED, MAV_FRAME_MISSION, 7, -3, 2.5f,
			{1, 12, -1, 0}), m), MAV_MISSION_ACCEPTED);
	EXPECT_EQ(m.frame, MAV_FRAME_MISSION);
	// Read through params although the parser wrote time_inside, acceptance_radius and
	// loiter_radius. This holds the two sets of names to the same storage, which the formatter
	// relies on.
	EXPECT_FLOAT_EQ(m.params[0], 1.0f);
	EXPECT_FLOAT_EQ(m.params[1], 12.0f);
	EXPECT_FLOAT_EQ(m.params[2], -1.0f);
	EXPECT_FLOAT_EQ(m.___lat_float, 7.0f) << "x of the _INT variant, not scaled";
	EXPECT_FLOAT_EQ(m.___lon_float, -3.0f);
	EXPECT_FLOAT_EQ(m.altitude, 2.5f);

	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_DO_JUMP, MAV_FRAME_MISSION, 0, 0, 0, {2, 5}), m),
		  MAV_MISSION_ACCEPTED);
	// The values are read from the jump's own fields, as whole numbers converted from the float
	// parameters.
	EXPECT_EQ(m.do_jump_mission_index, 2);
	EXPECT_EQ(m.do_jump_repeat_count, 5);
	EXPECT_EQ(m.do_jump_current_count, 0);

	ASSERT_EQ(mavlink_mission::parse_mission_item(float_item(MAV_CMD_DO_SET_ROI, MAV_FRAME_MISSION, 0, 0, 0, {2}), m),
		  MAV_MISSION_ACCEPTED);
	// Mode 2 is taken in the mission frame, while a position item takes 0 and 3. The refusals
	// below cover the other side of that split.
	EXPECT_EQ(m.nav_cmd, MAV_CMD_DO_SET_ROI);
}

TEST(MissionItemParse, RefusalsNameTheirReason)
{
	// The rows follow the order in which parsing decides: first the frame, then the command and
	// its whole-number parameters, and last the check of the stored values. A row with several
	// faults would report the first of these, so rows meant for a later step have valid values for
	// the earlier ones. The integers fit 32 bits even where the place does not exist: longitude
	// 181 is 1810000000, and INT32_MIN is about -214.7 degrees.
	const struct {
		const char *name;
		WireItem item;
		uint8_t result;
	} cases[] = {
		{"body frame", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_BODY_NED, 0, 0, 0), MAV_MISSION_UNSUPPORTED_FRAME},
		{"local frame", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_LOCAL_NED, 0, 0, 0), MAV_MISSION_UNSUPPORTED_FRAME},
		{"an _INT frame in the float variant", float_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 0, 0, 0), MAV_MISSION_UNSUPPORTED_FRAME},
		{"terrain frame", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_TERRAIN_ALT_INT, 0, 0, 0), MAV_MISSION_UNSUPPORTED_FRAME},
		{"a command no position item has", int_item(MAV_CMD_DO_CHANGE_SPEED, MAV_FRAME_GLOBAL_INT, 0, 0, 0), MAV_MISSION_UNSUPPORTED},
		{"a position command as command item", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_MISSION, 0, 0, 0), MAV_MISSION_UNSUPPORTED},
		{"an unknown command", int_item(12345, MAV_FRAME_MISSION, 0, 0, 0), MAV_MISSION_UNSUPPORTED},
		{"ROI mode 1 at a position", int_item(MAV_CMD_NAV_ROI, MAV_FRAME_GLOBAL_INT, 0, 0, 0, {1}), MAV_MISSION_INVALID_PARAM1},
		{"ROI mode 3 as command item", int_item(MAV_CMD_DO_SET_ROI, MAV_FRAME_MISSION, 0, 0, 0, {3}), MAV_MISSION_INVALID_PARAM1},
		{"ROI mode NaN", int_item(MAV_CMD_DO_SET_ROI, MAV_FRAME_GLOBAL_INT, 0, 0, 0, {NAN}), MAV_MISSION_INVALID_PARAM1},
		{"ROI mode 1e10 as command item", int_item(MAV_CMD_DO_SET_ROI, MAV_FRAME_MISSION, 0, 0, 0, {1e10f}), MAV_MISSION_INVALID_PARAM1},
		// Places that are none on the earth.
		{"latitude NaN", float_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL, NAN, 6.6f, 10), MAV_MISSION_INVALID_PARAM5_X},
		{"latitude 91", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 910000000, 66000000, 10), MAV_MISSION_INVALID_PARAM5_X},
		{"latitude INT32_MIN", int_item(MAV_CMD_NAV_TAKEOFF, MAV_FRAME_GLOBAL_INT, INT32_MIN, 66000000, 10), MAV_MISSION_INVALID_PARAM5_X},
		{"longitude +Inf", float_item(MAV_CMD_NAV_LAND, MAV_FRAME_GLOBAL, 46.5f, INFINITY, 0), MAV_MISSION_INVALID_PARAM6_Y},
		{"longitude 181", int_item(MAV_CMD_NAV_LOITER_UNLIM, MAV_FRAME_GLOBAL_INT, 465000000, 1810000000, 10), MAV_MISSION_INVALID_PARAM6_Y},
		{"altitude NaN", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465000000, 66000000, NAN), MAV_MISSION_INVALID_PARAM7},
		{"takeoff altitude NaN", int_item(MAV_CMD_NAV_TAKEOFF, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465000000, 66000000, NAN), MAV_MISSION_INVALID_PARAM7},
		{"altitude 1e9 above sea level", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 1e9f), MAV_MISSION_INVALID_PARAM7},
		{"altitude 20001 m above sea level", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 20001), MAV_MISSION_INVALID_PARAM7},
		{"altitude 1001 m below sea level", float_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL, 46.5f, 6.6f, -1001), MAV_MISSION_INVALID_PARAM7},
		{"10001 m above home", int_item(MAV_CMD_NAV_VTOL_TAKEOFF, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465000000, 66000000, 10001), MAV_MISSION_INVALID_PARAM7},
		{"10001 m below home", float_item(MAV_CMD_NAV_LOITER_TO_ALT, MAV_FRAME_GLOBAL_RELATIVE_ALT, 46.5f, 6.6f, -10001), MAV_MISSION_INVALID_PARAM7},
		{"an ROI at altitude NaN", int_item(MAV_CMD_DO_SET_ROI_LOCATION, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, NAN), MAV_MISSION_INVALID_PARAM7},
		{"a rally point at latitude 91", int_item(MAV_CMD_NAV_RALLY_POINT, MAV_FRAME_GLOBAL_INT, 910000000, 66000000, 30), MAV_MISSION_INVALID_PARAM5_X},
		{"a fence vertex at latitude NaN", float_item(MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, MAV_FRAME_GLOBAL, NAN, 6.6f, 0, {4}), MAV_MISSION_INVALID_PARAM5_X},
		// Numbers the command needs that are none, and whole numbers out of their range.
		{"a hold time NaN", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 10, {NAN}), MAV_MISSION_INVALID_PARAM1},
		{"a loiter time NaN", int_item(MAV_CMD_NAV_LOITER_TIME, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 10, {NAN, 0, 20, 0}), MAV_MISSION_INVALID_PARAM1},
		{"a loiter radius NaN", int_item(MAV_CMD_NAV_LOITER_UNLIM, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 10, {0, 0, NAN, 0}), MAV_MISSION_INVALID_PARAM3},
		{"a loiter radius -Inf", int_item(MAV_CMD_NAV_LOITER_TIME, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 10, {5, 0, -INFINITY, 0}), MAV_MISSION_INVALID_PARAM3},
		{"a loiter-to-altitude radius NaN", int_item(MAV_CMD_NAV_LOITER_TO_ALT, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 10, {0, NAN, 0, 0}), MAV_MISSION_INVALID_PARAM2},
		{"a circle radius NaN", int_item(MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 0, {NAN}), MAV_MISSION_INVALID_PARAM1},
		{"a vertex count NaN", int_item(MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 0, {NAN}), MAV_MISSION_INVALID_PARAM1},
		{"a vertex count of 70000", int_item(MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 0, {70000}), MAV_MISSION_INVALID_PARAM1},
		{"an arming value NaN", int_item(MAV_CMD_COMPONENT_ARM_DISARM, MAV_FRAME_GLOBAL_INT, 0, 0, 0, {NAN}), MAV_MISSION_INVALID_PARAM1},
		{"a jump target 1e6", int_item(MAV_CMD_DO_JUMP, MAV_FRAME_MISSION, 0, 0, 0, {1e6f, 1}), MAV_MISSION_INVALID_PARAM1},
		{"a jump repeated -1 times", int_item(MAV_CMD_DO_JUMP, MAV_FRAME_MISSION, 0, 0, 0, {2, -1}), MAV_MISSION_INVALID_PARAM2},
		{"a jump repeated NaN times", float_item(MAV_CMD_DO_JUMP, MAV_FRAME_MISSION, 0, 0, 0, {2, NAN}), MAV_MISSION_INVALID_PARAM2},
	};

	for (const auto &c : cases) {
		// Names the row in a failure message, as the expectations below are the same lines for all
		// rows.
		SCOPED_TRACE(c.name);
		mission_item_s m;
		EXPECT_EQ(mavlink_mission::parse_mission_item(c.item, m), c.result);

		// Only this result promises the replaced command. An unsupported frame leaves the cleared
		// record with nav_cmd 0, and an invalid parameter is reported after nav_cmd has been set.
		if (c.result == MAV_MISSION_UNSUPPORTED) {
			EXPECT_EQ(m.nav_cmd, UINT16_MAX);
		}
	}
}

TEST(MissionItemParse, TheEdgesOfTheEarthAndTheValuesLeftUnsetAreTaken)
{
	// These rows sit on the limits that the refusals above step over: 20000 m passes where 20001
	// does not, and 10000 m from home passes where 10001 does not. The others show that a value is
	// checked only where the command needs it: 2147483647 is about 214.7 degrees and no latitude,
	// yet an ROI switched off or an arming item carries it unharmed.
	const struct {
		const char *name;
		WireItem item;
	} cases[] = {
		{"the north pole at the date line", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 900000000, 1800000000, 0)},
		{"the south pole, 180 west", float_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL, -90.f, -180.f, 0)},
		{"0, 0: a place like any other", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 0, 0, 0)},
		{"1000 m below sea level", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, -1000)},
		{"20000 m above sea level", int_item(MAV_CMD_NAV_LOITER_UNLIM, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 20000)},
		{"10 km above home", int_item(MAV_CMD_NAV_TAKEOFF, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465000000, 66000000, 10000)},
		{"10 km below home", int_item(MAV_CMD_NAV_LAND, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 465000000, 66000000, -10000)},
		{"a yaw NaN (the current heading)", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 10, {0, 0, 0, NAN})},
		{"an acceptance radius NaN (the default)", int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 10, {0, NAN})},
		{"a precision mode NaN (none)", int_item(MAV_CMD_NAV_LAND, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, 0, {0, NAN})},
		{"a fence vertex with no altitude", int_item(MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, MAV_FRAME_GLOBAL_INT, 465000000, 66000000, NAN, {4})},
		{"a region of interest off, at no place", int_item(MAV_CMD_DO_SET_ROI, MAV_FRAME_GLOBAL_INT, 2147483647, 2147483647, NAN, {0})},
		{"an arming item at no place", int_item(MAV_CMD_COMPONENT_ARM_DISARM, MAV_FRAME_GLOBAL_INT, 2147483647, 0, NAN, {1})},
		{"a command item's x and y unscaled", int_item(MAV_CMD_DO_CHANGE_SPEED, MAV_FRAME_MISSION, 2000000000, -2000000000, NAN, {1, NAN})},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		mission_item_s m;
		EXPECT_EQ(mavlink_mission::parse_mission_item(c.item, m), MAV_MISSION_ACCEPTED);
	}

	// Being accepted is not enough for the precision mode. The NaN has to become 0, not the result
	// of an undefined conversion.
	mission_item_s m;
	ASSERT_EQ(mavlink_mission::parse_mission_item(int_item(MAV_CMD_NAV_LAND, MAV_FRAME_GLOBAL_INT, 0, 0, 0, {0, NAN}), m),
		  MAV_MISSION_ACCEPTED);
	EXPECT_EQ(m.land_precision, 0);
}

TEST(MissionItemFormat, AStoredItemGoesOutAsItCameIn)
{
	// Items are chosen so that the stored form holds all they carry. Yaws lie in [0, 360), for
	// instance, since -90 would come back as 270 and the comparison below would fail.
	std::vector<WireItem> items = four_item_mission(true);
	const std::vector<WireItem> floats = four_item_mission(false);
	items.insert(items.end(), floats.begin(), floats.end());
	// The last digit of both coordinates is 1 unit of 1e-7 degrees, so truncating where the
	// formatter rounds, or passing through a float, could not go unnoticed.
	items.push_back(int_item(MAV_CMD_NAV_WAYPOINT, MAV_FRAME_GLOBAL_INT, -337000001, 1512000001, 40, {5, 3, 0, 90}));
	// Places of 1 and 2 units test the smallest steps from zero. The negative radius has to keep
	// its sign both ways.
	items.push_back(int_item(MAV_CMD_NAV_LOITER_UNLIM, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 1, 2, 3, {0, 0, -25, 180}));
	items.push_back(int_item(MAV_CMD_NAV_LOITER_TIME, MAV_FRAME_GLOBAL_INT, 1, 2, 3, {10, 1, 25, 0}));
	items.push_back(int_item(MAV_CMD_NAV_LOITER_TO_ALT, MAV_FRAME_GLOBAL_INT, 1, 2, 3, {1, 60, 0, 1}));
	items.push_back(int_item(MAV_CMD_NAV_LAND, MAV_FRAME_GLOBAL_INT, 1, 2, 0, {0, 1, 0, 45}));
	items.push_back(int_item(MAV_CMD_NAV_VTOL_TAKEOFF, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 1, 2, 30, {0, 0, 0, 270}));
	items.push_back(int_item(MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION, MAV_FRAME_GLOBAL_INT, 1, 2, 0, {5}));
	items.push_back(int_item(MAV_CMD_NAV_FENCE_CIRCLE_EXCLUSION, MAV_FRAME_GLOBAL_INT, 1, 2, 0, {75}));
	items.push_back(int_item(MAV_CMD_NAV_RALLY_POINT, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 1, 2, 50));
	// The target and repeat count go out from the jump fields, not from the stored parameters.
	items.push_back(int_item(MAV_CMD_DO_JUMP, MAV_FRAME_MISSION, 0, 0, 0, {3, 4}));
	// x and y are small whole numbers, which a float holds exactly. They return unscaled, where a
	// position would be multiplied by 1e7.
	items.push_back(int_item(MAV_CMD_DO_CHANGE_SPEED, MAV_FRAME_MISSION, 12, -7, 1.5f, {1, 8, -1, 0}));
	// The float variant is needed for x = 0.5: the _INT variant sends whole numbers and would
	// round it.
	items.push_back(float_item(MAV_CMD_IMAGE_START_CAPTURE, MAV_FRAME_MISSION, 0.5f, 0, 0, {0, 2, 10, 0}));

	for (const WireItem &in : items) {
		SCOPED_TRACE(testing::Message() << "command " << in.command << " frame " << int(in.frame)
			     << (in.int_variant ? " _INT" : " float"));
		mission_item_s stored;
		ASSERT_EQ(mavlink_mission::parse_mission_item(in, stored), MAV_MISSION_ACCEPTED);
		// The mission type is an argument of the formatter and not part of what it reads from the
		// record. The items were built with type 0, so a 3 in the result must come from this call.
		const WireItem out = mavlink_mission::format_mission_item(stored, in.int_variant, 3);
		EXPECT_EQ(out.command, in.command);
		EXPECT_EQ(out.frame, in.frame);
		EXPECT_EQ(out.autocontinue, in.autocontinue);
		EXPECT_EQ(out.mission_type, 3);
		// Bits are compared rather than values, which suits both variants with one check and
		// allows no rounding at all.
		EXPECT_EQ(out.x_bits, in.x_bits);
		EXPECT_EQ(out.y_bits, in.y_bits);
		EXPECT_EQ(out.z, in.z);

		// The tolerance is for yaw, which went through radians. It only serves to name a parameter
		// that is far off; the checksum below is stricter and needs the same bits in all four.
		for (int i = 0; i < 4; i++) {
			EXPECT_NEAR(out.params[i], in.params[i], 1e-4f) << "param" << i + 1;
		}

		// The checksum of the download equals that of the upload.
		EXPECT_EQ(mavlink_mission::crc32_for_mission_item(out, 0), mavlink_mission::crc32_for_mission_item(in, 0));
	}
}

TEST(MissionItemFormat, FencePointsKeepCommandFrameAndShape)
{
	// The record is filled by hand, so this test depends on the two fence conversions and not on
	// the parser.
	mission_item_s vertex{};
	vertex.nav_cmd = MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION;
	vertex.frame = MAV_FRAME_GLOBAL_INT;
	vertex.lat = 46.5;
	vertex.lon = 6.6;
	vertex.altitude = 12;
	vertex.vertex_count = 6;
	const mission_fence_point_s p = mavlink_mission::item_to_fence_point(vertex);
	EXPECT_EQ(p.vertex_count, 6);
	EXPECT_EQ(p.frame, MAV_FRAME_GLOBAL_INT);
	// The way back starts from the fence record alone, so what is found here must have been stored
	// in it.
	const mission_item_s back = mavlink_mission::fence_point_to_item(p);
	EXPECT_EQ(back.nav_cmd, vertex.nav_cmd);
	EXPECT_EQ(back.vertex_count, 6);
	EXPECT_DOUBLE_EQ(back.lat, 46.5);
	EXPECT_FLOAT_EQ(back.altitude, 12.0f);

	// The copy keeps the place and frame of the vertex; changing the command makes both
	// conversions carry the radius in place of the count. 90.5 has an exact float, so no rounding
	// hides a loss.
	mission_item_s circle = vertex;
	circle.nav_cmd = MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION;
	circle.circle_radius = 90.5f;
	EXPECT_FLOAT_EQ(mavlink_mission::fence_point_to_item(mavlink_mission::item_to_fence_point(circle)).circle_radius, 90.5f);
}

} // namespace
