/*
 * Mission items between the wire and the mission record store: MISSION_ITEM and MISSION_ITEM_INT
 * in one form, their conversion to and from the stored mission_item_s, and the running checksum
 * whose value after the last item is the opaque id of an uploaded list.
 *
 * Pure functions: no state, no clock, callable from any thread.
 */
#pragma once

#include <lib/mavlink/mavlink.h>
#include <lib/dataman_client/dataman.h>

#include <stdint.h>

namespace mavlink_mission
{

/* MISSION_ITEM or MISSION_ITEM_INT as received or to be sent. x and y keep their 4 bytes as the
 * wire carries them: integers (degrees x 1e7, or unscaled values of a command item) in the _INT
 * variant, floats in the other. */
struct WireItem {
	float params[4];
	uint32_t x_bits;
	uint32_t y_bits;
	float z;
	uint16_t seq;
	uint16_t command;
	uint8_t frame;
	uint8_t current;
	uint8_t autocontinue;
	uint8_t mission_type;
	bool int_variant;

	int32_t x_int() const;
	int32_t y_int() const;
	float x_float() const;
	float y_float() const;
	void set_x_int(int32_t v);
	void set_y_int(int32_t v);
	void set_x_float(float v);
	void set_y_float(float v);
};

WireItem from_message(const mavlink_mission_item_t &m);
WireItem from_message(const mavlink_mission_item_int_t &m);
void to_message(const WireItem &w, uint8_t target_system, uint8_t target_component, mavlink_mission_item_t &m);
void to_message(const WireItem &w, uint8_t target_system, uint8_t target_component, mavlink_mission_item_int_t &m);

/*
 * The stored form of a received item. Returns a MAV_MISSION_RESULT: MAV_MISSION_ACCEPTED with
 * `out` filled; MAV_MISSION_UNSUPPORTED_FRAME for a frame that is neither a global position frame
 * (the _INT frames only in the _INT variant) nor the mission frame; MAV_MISSION_UNSUPPORTED for a
 * command the frame does not take (out.nav_cmd is then 65535); MAV_MISSION_INVALID_PARAM1 for a
 * region-of-interest mode that is not offered.
 */
uint8_t parse_mission_item(const WireItem &in, mission_item_s &out);

/* The wire form of a stored item for a download in the given variant and mission type (seq,
 * current and targets are the caller's). */
WireItem format_mission_item(const mission_item_s &in, bool int_variant, uint8_t mission_type);

/* Running checksum of an upload: crc32part over frame, command (little-endian), autocontinue and
 * the seven 4-byte fields as received, continuing from `previous` (0 for the first item). */
uint32_t crc32_for_mission_item(const WireItem &item, uint32_t previous);

/* A stored fence item as the mission item it is sent as. */
mission_item_s fence_point_to_item(const mission_fence_point_s &point);

/* A received fence item as stored (nav_cmd 5001/5002 carry the vertex count, 5003/5004 the
 * radius). */
mission_fence_point_s item_to_fence_point(const mission_item_s &item);

} // namespace mavlink_mission
