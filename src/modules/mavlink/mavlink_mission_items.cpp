/*
 * Converts mission items between the two MAVLink item messages and the stored records, by way of
 * WireItem, which keeps x and y as raw bits. On upload, from_message builds a WireItem,
 * parse_mission_item picks the position or the command parser by frame, and the stored result is
 * checked before it is accepted. On download, format_mission_item rebuilds a WireItem and
 * to_message copies it into the message. The checksum runs over the WireItem, so a list keeps its
 * id on download when formatting gives back the bytes that were parsed. Fence points have their
 * own record, reached through mission_item_s.
 */
#include "mavlink_mission_items.h"

#include <lib/dataman_client/mission_item_check.h>
#include <matrix/math.hpp>
#include <vyr/crc32.h>

#include <math.h>
#include <string.h>
#include <matrix/constants.hpp>

namespace mavlink_mission
{

namespace
{

constexpr float kDegToRad = static_cast<float>(matrix::kPi / 180.0);
// Yaw goes from degrees to radians and back in float. Another rounding of either constant can
// change the last bit of a returned yaw, and with it the checksum of the list.
constexpr float kRadToDeg = 57.29578f;

template<class To, class From>
To bits_as(From v)
{
	// The byte copy is defined for unlike types, where reading through a cast pointer would break
	// the aliasing rules. Unequal sizes would copy past one of the two values, so they do not
	// compile.
	static_assert(sizeof(To) == sizeof(From), "same size");
	To out;
	memcpy(&out, &v, sizeof(out));
	return out;
}

float yaw_from_degrees(float deg)
{
	// The sign of a received yaw is not kept: -90 is stored as 1.5 pi and goes out as 270.
	return matrix::wrap_2pi(deg * kDegToRad);
}

// A parameter taken as a whole number: false when it is none in [min, max] after truncation (NaN,
// infinite, out of range), whose conversion would be undefined.
bool whole_number(float value, float min, float max, int32_t &out)
{
	// The bounds are widened by one because the cast drops the fraction: with a maximum of 65535,
	// 65535.9 passes and becomes 65535, while 65536 fails. NaN fails both comparisons. On failure
	// `out` is left as it was, so a caller may preset a fallback.
	if (!(value > min - 1.f && value < max + 1.f)) {
		return false;
	}

	out = static_cast<int32_t>(value);
	return true;
}

// Commands a command item (the mission frame) may carry besides the region of interest.
bool command_item_accepted(uint16_t command)
{
	// COMPONENT_ARM_DISARM is taken as a position item too. Here its first parameter is kept as
	// received, there it is cut to a whole number.
	switch (command) {
	case MAV_CMD_NAV_RETURN_TO_LAUNCH:
	case MAV_CMD_NAV_DELAY:
	case MAV_CMD_CONDITION_DELAY:
	case MAV_CMD_CONDITION_DISTANCE:
	case MAV_CMD_DO_JUMP:
	case MAV_CMD_DO_CHANGE_SPEED:
	case MAV_CMD_DO_SET_HOME:
	case MAV_CMD_DO_SET_ACTUATOR:
	case MAV_CMD_DO_LAND_START:
	case MAV_CMD_DO_SET_ROI_WPNEXT_OFFSET:
	case MAV_CMD_DO_SET_ROI_NONE:
	case MAV_CMD_DO_CONTROL_VIDEO:
	case MAV_CMD_DO_DIGICAM_CONTROL:
	case MAV_CMD_DO_MOUNT_CONFIGURE:
	case MAV_CMD_DO_MOUNT_CONTROL:
	case MAV_CMD_DO_SET_CAM_TRIGG_DIST:
	case MAV_CMD_DO_GRIPPER:
	case MAV_CMD_DO_SET_CAM_TRIGG_INTERVAL:
	case MAV_CMD_OBLIQUE_SURVEY:
	case MAV_CMD_COMPONENT_ARM_DISARM:
	case MAV_CMD_SET_CAMERA_MODE:
	case MAV_CMD_SET_CAMERA_FOCUS:
	case MAV_CMD_SET_CAMERA_SOURCE:
	case MAV_CMD_DO_GIMBAL_MANAGER_PITCHYAW:
	case MAV_CMD_DO_GIMBAL_MANAGER_CONFIGURE:
	case MAV_CMD_IMAGE_START_CAPTURE:
	case MAV_CMD_IMAGE_STOP_CAPTURE:
	case MAV_CMD_DO_TRIGGER_CONTROL:
	case MAV_CMD_VIDEO_START_CAPTURE:
	case MAV_CMD_VIDEO_STOP_CAPTURE:
	case MAV_CMD_DO_VTOL_TRANSITION:
	case MAV_CMD_DO_WINCH:
		return true;

	default:
		return false;
	}
}

uint8_t parse_position_item(const WireItem &in, mission_item_s &out)
{
	// The variant, not the frame, decides how x and y are read: a plain GLOBAL frame in the _INT
	// variant still carries degrees x 1e7, so 465000000 becomes 46.5.
	if (in.int_variant) {
		out.lat = static_cast<double>(in.x_int()) * 1e-7;
		out.lon = static_cast<double>(in.y_int()) * 1e-7;

	} else {
		out.lat = static_cast<double>(in.x_float());
		out.lon = static_cast<double>(in.y_float());
	}

	out.altitude = in.z;
	out.altitude_is_relative = in.frame == MAV_FRAME_GLOBAL_RELATIVE_ALT || in.frame == MAV_FRAME_GLOBAL_RELATIVE_ALT_INT;
	out.frame = in.frame;
	out.nav_cmd = in.command;
	const float *p = in.params;

	switch (in.command) {
	case MAV_CMD_NAV_WAYPOINT:
		out.time_inside = p[0];
		out.acceptance_radius = p[1];
		out.yaw = yaw_from_degrees(p[3]);
		break;

	case MAV_CMD_NAV_LOITER_UNLIM:
		out.loiter_radius = p[2];
		out.yaw = yaw_from_degrees(p[3]);
		break;

	case MAV_CMD_NAV_LOITER_TIME:
		out.time_inside = p[0];
		// The flags are set by values above zero, so 0, a negative number and NaN all clear them.
		out.force_heading = p[1] > 0.0f;
		out.loiter_radius = p[2];
		out.loiter_exit_xtrack = p[3] > 0.0f;
		out.yaw = yaw_from_degrees(p[3]);
		break;

	case MAV_CMD_NAV_LAND: {
			out.yaw = yaw_from_degrees(p[3]);
			// A precision mode that is no 16-bit number is none (0), the mode stations leave unset.
			int32_t precision = 0;
			out.land_precision = whole_number(p[1], 0.f, 65535.f, precision) ? static_cast<uint16_t>(precision) : 0;
			break;
		}

	case MAV_CMD_NAV_TAKEOFF:
	case MAV_CMD_NAV_VTOL_TAKEOFF:
	case MAV_CMD_NAV_VTOL_LAND:
		out.yaw = yaw_from_degrees(p[3]);
		break;

	case MAV_CMD_NAV_LOITER_TO_ALT:
		out.force_heading = p[0] > 0.0f;
		out.loiter_radius = p[1];
		out.loiter_exit_xtrack = p[3] > 0.0f;
		break;

	case MAV_CMD_NAV_ROI:
	case MAV_CMD_DO_SET_ROI: {
			// The preset -1 stands when the parameter is no usable number, so NaN or 1e10 ends in
			// the refusal below like any mode that is not offered. Fractions are dropped: 3.7
			// counts as mode 3.
			int32_t mode = -1;
			whole_number(p[0], -1.f, 4.f, mode);

			if (mode == 3) {
				out.nav_cmd = MAV_CMD_DO_SET_ROI;
				out.time_inside = 3.0f;
				out.altitude = in.z;

			} else if (mode == 0) {
				out.nav_cmd = MAV_CMD_DO_SET_ROI;
				out.time_inside = 0.0f;

			} else {
				return MAV_MISSION_INVALID_PARAM1;
			}

			break;
		}

	case MAV_CMD_DO_SET_ROI_LOCATION:
		out.altitude = in.z;
		break;

	case MAV_CMD_COMPONENT_ARM_DISARM: {
			int32_t arm = 0;

			if (!whole_number(p[0], -32768.f, 32767.f, arm)) {
				return MAV_MISSION_INVALID_PARAM1;
			}

			// The arming value has no field of its own here; it is stored as a float in
			// time_inside after truncation, so 1.9 is kept as 1.
			out.time_inside = static_cast<float>(arm);
			break;
		}

	case MAV_CMD_CONDITION_GATE:
	case MAV_CMD_NAV_FENCE_RETURN_POINT:
	case MAV_CMD_NAV_RALLY_POINT:
		break;

	case MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION:
	case MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION: {
			int32_t count = 0;

			// Adding a half before the truncation rounds to the nearest count: 4.6 becomes 5.1 and
			// then 5, and 4.4 becomes 4.9 and then 4. The range test sees the shifted value, and
			// 65535.5 still passes.
			if (!whole_number(p[0] + 0.5f, 0.f, 65535.f, count)) {
				return MAV_MISSION_INVALID_PARAM1;
			}

			out.vertex_count = static_cast<uint16_t>(count);
			break;
		}

	case MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION:
	case MAV_CMD_NAV_FENCE_CIRCLE_EXCLUSION:
		out.circle_radius = p[0];
		break;

	default:
		// The refused command is replaced, so the record cannot be taken for one that carries it.
		out.nav_cmd = UINT16_MAX;
		return MAV_MISSION_UNSUPPORTED;
	}

	return MAV_MISSION_ACCEPTED;
}

uint8_t parse_command_item(const WireItem &in, mission_item_s &out)
{
	// These fields are the stored params under other names, which format_mission_item reads back
	// by index. Hence yaw stays the raw fourth parameter here and is not turned into radians.
	out.time_inside = in.params[0];
	out.acceptance_radius = in.params[1];
	out.loiter_radius = in.params[2];
	out.yaw = in.params[3];

	if (in.int_variant) {
		// The integer itself becomes a float, without the 1e-7 scale of a position. Above 2^24 not
		// every integer has a float: 16777217 is stored as 16777216.
		out.___lat_float = static_cast<float>(in.x_int());
		out.___lon_float = static_cast<float>(in.y_int());

	} else {
		out.___lat_float = in.x_float();
		out.___lon_float = in.y_float();
	}

	out.altitude = in.z;
	out.frame = MAV_FRAME_MISSION;
	out.nav_cmd = in.command;

	// The region of interest has to be handled before the list below, which does not contain it
	// and would refuse it. Both commands are stored as DO_SET_ROI.
	if (in.command == MAV_CMD_NAV_ROI || in.command == MAV_CMD_DO_SET_ROI) {
		int32_t mode = -1;
		whole_number(in.params[0], -1.f, 3.f, mode);

		// Mode 3, a location, converts but is refused here: a command item has no position to
		// point at.
		if (mode < 0 || mode > 2) {
			return MAV_MISSION_INVALID_PARAM1;
		}

		out.nav_cmd = MAV_CMD_DO_SET_ROI;
		return MAV_MISSION_ACCEPTED;
	}

	if (!command_item_accepted(in.command)) {
		out.nav_cmd = UINT16_MAX;
		return MAV_MISSION_UNSUPPORTED;
	}

	if (in.command == MAV_CMD_DO_JUMP) {
		int32_t index = 0;
		int32_t repeat = 0;

		if (!whole_number(in.params[0], -32768.f, 32767.f, index)) {
			return MAV_MISSION_INVALID_PARAM1;
		}

		if (!whole_number(in.params[1], 0.f, 65535.f, repeat)) {
			return MAV_MISSION_INVALID_PARAM2;
		}

		// Both casts fit, as the ranges were tested above. The count of jumps done starts at zero
		// with each parsed item.
		out.do_jump_mission_index = static_cast<int16_t>(index);
		out.do_jump_repeat_count = static_cast<uint16_t>(repeat);
		out.do_jump_current_count = 0;
	}

	return MAV_MISSION_ACCEPTED;
}

} // namespace

// These accessors reinterpret the bits and convert nothing. Reading x as the type that int_variant
// does not name gives an unrelated number, not a rounded one.
int32_t WireItem::x_int() const { return bits_as<int32_t>(x_bits); }
int32_t WireItem::y_int() const { return bits_as<int32_t>(y_bits); }
float WireItem::x_float() const { return bits_as<float>(x_bits); }
float WireItem::y_float() const { return bits_as<float>(y_bits); }
void WireItem::set_x_int(int32_t v) { x_bits = bits_as<uint32_t>(v); }
void WireItem::set_y_int(int32_t v) { y_bits = bits_as<uint32_t>(v); }
void WireItem::set_x_float(float v) { x_bits = bits_as<uint32_t>(v); }
void WireItem::set_y_float(float v) { y_bits = bits_as<uint32_t>(v); }

WireItem from_message(const mavlink_mission_item_t &m)
{
	WireItem w{};
	w.params[0] = m.param1;
	w.params[1] = m.param2;
	w.params[2] = m.param3;
	w.params[3] = m.param4;
	w.set_x_float(m.x);
	w.set_y_float(m.y);
	w.z = m.z;
	w.seq = m.seq;
	w.command = m.command;
	w.frame = m.frame;
	w.current = m.current;
	w.autocontinue = m.autocontinue;
	w.mission_type = m.mission_type;
	// Must agree with the setters used above, since parsing reads x and y by this flag.
	w.int_variant = false;
	return w;
}

WireItem from_message(const mavlink_mission_item_int_t &m)
{
	WireItem w{};
	w.params[0] = m.param1;
	w.params[1] = m.param2;
	w.params[2] = m.param3;
	w.params[3] = m.param4;
	w.set_x_int(m.x);
	w.set_y_int(m.y);
	w.z = m.z;
	w.seq = m.seq;
	w.command = m.command;
	w.frame = m.frame;
	w.current = m.current;
	w.autocontinue = m.autocontinue;
	w.mission_type = m.mission_type;
	w.int_variant = true;
	return w;
}

template<class M>
static void fill_common(const WireItem &w, uint8_t target_system, uint8_t target_component, M &m)
{
	// x and y are left to the caller, because they are floats in one message and integers in the
	// other.
	m.target_system = target_system;
	m.target_component = target_component;
	m.param1 = w.params[0];
	m.param2 = w.params[1];
	m.param3 = w.params[2];
	m.param4 = w.params[3];
	m.z = w.z;
	m.seq = w.seq;
	m.command = w.command;
	m.frame = w.frame;
	m.current = w.current;
	m.autocontinue = w.autocontinue;
	m.mission_type = w.mission_type;
}

void to_message(const WireItem &w, uint8_t target_system, uint8_t target_component, mavlink_mission_item_t &m)
{
	m = {};
	fill_common(w, target_system, target_component, m);
	// The message type chosen by the caller has to match w.int_variant, which is not looked at
	// here; otherwise the bits of an integer would be sent as a float.
	m.x = w.x_float();
	m.y = w.y_float();
}

void to_message(const WireItem &w, uint8_t target_system, uint8_t target_component, mavlink_mission_item_int_t &m)
{
	m = {};
	fill_common(w, target_system, target_component, m);
	m.x = w.x_int();
	m.y = w.y_int();
}

uint8_t parse_mission_item(const WireItem &in, mission_item_s &out)
{
	// Clearing first lets callers reuse a record: fields the new command does not set read as
	// zero, not as the previous item's values.
	out = {};
	uint8_t result;

	switch (in.frame) {
	case MAV_FRAME_GLOBAL:
	case MAV_FRAME_GLOBAL_RELATIVE_ALT:
		result = parse_position_item(in, out);
		break;

	case MAV_FRAME_GLOBAL_INT:
	case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
		// An _INT frame promises scaled integers, which the float message cannot carry.
		if (!in.int_variant) {
			return MAV_MISSION_UNSUPPORTED_FRAME;
		}

		result = parse_position_item(in, out);
		break;

	case MAV_FRAME_MISSION:
		result = parse_command_item(in, out);
		break;

	default:
		return MAV_MISSION_UNSUPPORTED_FRAME;
	}

	if (result != MAV_MISSION_ACCEPTED) {
		return result;
	}

	out.origin = 0;
	out.autocontinue = in.autocontinue != 0;

	// The fields are numbered as MAV_MISSION_INVALID_PARAM1 to _PARAM7 name them.
	const mission_item_check::Field field = mission_item_check::invalid_field(out);

	if (field != mission_item_check::Field::none) {
		// Field 5, the latitude, gives PARAM1 + 5 - 1, which is PARAM5_X.
		return static_cast<uint8_t>(MAV_MISSION_INVALID_PARAM1 + static_cast<uint8_t>(field) - 1);
	}

	return MAV_MISSION_ACCEPTED;
}

WireItem format_mission_item(const mission_item_s &in, bool int_variant, uint8_t mission_type)
{
	WireItem w{};
	w.command = in.nav_cmd;
	w.autocontinue = in.autocontinue;
	w.mission_type = mission_type;
	w.int_variant = int_variant;
	w.z = in.altitude;

	if (in.frame == MAV_FRAME_MISSION) {
		w.frame = MAV_FRAME_MISSION;

		for (int i = 0; i < 4; i++) {
			w.params[i] = in.params[i];
		}

		if (int_variant) {
			w.set_x_int(static_cast<int32_t>(lroundf(in.___lat_float)));
			w.set_y_int(static_cast<int32_t>(lroundf(in.___lon_float)));

		} else {
			w.set_x_float(in.___lat_float);
			w.set_y_float(in.___lon_float);
		}

		if (in.nav_cmd == MAV_CMD_DO_JUMP) {
			// The jump fields replace the raw parameters copied above, so a target received as 2.9
			// goes out as 2, the index that was stored.
			w.params[0] = static_cast<float>(in.do_jump_mission_index);
			w.params[1] = static_cast<float>(in.do_jump_repeat_count);
		}

		return w;
	}

	if (int_variant) {
		// Rounding is needed: the product may land just below the whole number, and truncation
		// would then send a coordinate one unit off.
		w.set_x_int(static_cast<int32_t>(llround(in.lat * 1e7)));
		w.set_y_int(static_cast<int32_t>(llround(in.lon * 1e7)));
		// The frame sent is rebuilt from the altitude flag and the requested variant; in.frame
		// only tells command items apart.
		w.frame = in.altitude_is_relative ? MAV_FRAME_GLOBAL_RELATIVE_ALT_INT : MAV_FRAME_GLOBAL_INT;

	} else {
		w.set_x_float(static_cast<float>(in.lat));
		w.set_y_float(static_cast<float>(in.lon));
		w.frame = in.altitude_is_relative ? MAV_FRAME_GLOBAL_RELATIVE_ALT : MAV_FRAME_GLOBAL;
	}

	float *p = w.params;

	switch (in.nav_cmd) {
	case MAV_CMD_NAV_WAYPOINT:
		p[0] = in.time_inside;
		p[1] = in.acceptance_radius;
		p[3] = in.yaw * kRadToDeg;
		break;

	case MAV_CMD_NAV_LOITER_UNLIM:
		p[2] = in.loiter_radius;
		p[3] = in.yaw * kRadToDeg;
		break;

	case MAV_CMD_NAV_LOITER_TIME:
		p[0] = in.time_inside;
		p[1] = in.force_heading;
		p[2] = in.loiter_radius;
		p[3] = in.loiter_exit_xtrack;
		break;

	case MAV_CMD_NAV_LAND:
		p[1] = in.land_precision;
		p[3] = in.yaw * kRadToDeg;
		break;

	case MAV_CMD_NAV_TAKEOFF:
	case MAV_CMD_NAV_VTOL_TAKEOFF:
	case MAV_CMD_NAV_VTOL_LAND:
		p[3] = in.yaw * kRadToDeg;
		break;

	case MAV_CMD_NAV_LOITER_TO_ALT:
		p[0] = in.force_heading;
		p[1] = in.loiter_radius;
		p[3] = in.loiter_exit_xtrack;
		break;

	case MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION:
	case MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION:
		p[0] = in.vertex_count;
		break;

	case MAV_CMD_NAV_FENCE_CIRCLE_INCLUSION:
	case MAV_CMD_NAV_FENCE_CIRCLE_EXCLUSION:
		p[0] = in.circle_radius;
		break;

	default:
		break;
	}

	return w;
}

uint32_t crc32_for_mission_item(const WireItem &item, uint32_t previous)
{
	// The layout fills the record without gaps: 1 byte of frame, 2 of command, 1 of autocontinue,
	// 16 of parameters and 3 x 4 for x, y and z make 32. Moving or adding a field changes the id
	// of each list.
	uint8_t record[32];
	record[0] = item.frame;
	record[1] = static_cast<uint8_t>(item.command);
	record[2] = static_cast<uint8_t>(item.command >> 8);
	record[3] = item.autocontinue;
	memcpy(&record[4], item.params, 16);
	// Raw bits, so the same place sent in the two variants gives two different checksums.
	memcpy(&record[20], &item.x_bits, 4);
	memcpy(&record[24], &item.y_bits, 4);
	memcpy(&record[28], &item.z, 4);
	return crc32part(record, sizeof(record), previous);
}

mission_item_s fence_point_to_item(const mission_fence_point_s &point)
{
	mission_item_s item{};
	item.nav_cmd = point.nav_cmd;
	item.frame = point.frame;
	item.lat = point.lat;
	item.lon = point.lon;
	item.altitude = point.alt;

	if (point.nav_cmd == MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION
	    || point.nav_cmd == MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION) {
		item.vertex_count = point.vertex_count;

	} else {
		item.circle_radius = point.circle_radius;
	}

	return item;
}

mission_fence_point_s item_to_fence_point(const mission_item_s &item)
{
	mission_fence_point_s point{};
	point.lat = item.lat;
	point.lon = item.lon;
	point.alt = item.altitude;
	point.nav_cmd = item.nav_cmd;
	point.frame = item.frame;

	// The command decides which shape value is carried. Whatever is not a polygon vertex takes the
	// radius branch.
	if (item.nav_cmd == MAV_CMD_NAV_FENCE_POLYGON_VERTEX_INCLUSION
	    || item.nav_cmd == MAV_CMD_NAV_FENCE_POLYGON_VERTEX_EXCLUSION) {
		point.vertex_count = item.vertex_count;

	} else {
		point.circle_radius = item.circle_radius;
	}

	return point;
}

} // namespace mavlink_mission
