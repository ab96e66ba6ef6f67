/*
 * The mission record store: item types, record layouts and the slot layout that the store task
 * keeps (in a file on the SD card or in RAM) and that every client reads and writes through the
 * topics dataman_request / dataman_response.
 *
 * Each item type has a fixed number of records and a fixed record capacity. A record occupies a
 * slot of capacity + 4 bytes: byte 0 holds the length of the data in the slot (0 = empty), bytes 1
 * to 3 are 0, the data follow. The slots of all types lie back to back in type order; the
 * storage file is exactly this layout (68,528 bytes) with no other header, the compatibility
 * record being the last slot. All records are little-endian.
 */
#pragma once

#include <vEDO/topics/dataman_request.h>
#include <vEDO/topics/dataman_response.h>
#include <vEDO/topics/mission.h>

#include <stddef.h>
#include <stdint.h>

/* Item types of the store. Pairs 0/1, 3/4 and 6/7 are alternating buffers: a writer fills the
 * inactive one and names the active one in the state record; the store only keeps bytes. */
enum dm_item_t : uint8_t {
	DM_KEY_SAFE_POINTS_0 = 0,
	DM_KEY_SAFE_POINTS_1 = 1,
	DM_KEY_SAFE_POINTS_STATE = 2,
	DM_KEY_FENCE_POINTS_0 = 3,
	DM_KEY_FENCE_POINTS_1 = 4,
	DM_KEY_FENCE_POINTS_STATE = 5,
	DM_KEY_WAYPOINTS_OFFBOARD_0 = 6,
	DM_KEY_WAYPOINTS_OFFBOARD_1 = 7,
	DM_KEY_MISSION_STATE = 8,
	DM_KEY_COMPAT = 9,
	DM_KEY_NUM_KEYS = 10 /* count of types, not a type */
};

/* Records per item type. */
enum {
	DM_KEY_SAFE_POINTS_MAX = 32,
	DM_KEY_SAFE_POINTS_STATE_MAX = 1,
	DM_KEY_FENCE_POINTS_MAX = 64,
	DM_KEY_FENCE_POINTS_STATE_MAX = 1,
	DM_KEY_WAYPOINTS_OFFBOARD_0_MAX = 500,
	DM_KEY_WAYPOINTS_OFFBOARD_1_MAX = 500,
	DM_KEY_MISSION_STATE_MAX = 1,
	DM_KEY_COMPAT_MAX = 1,
};

/* Request types of dataman_request::request_type. */
enum dm_function_t : uint8_t {
	DM_GET_ID = 0,
	DM_WRITE = 1,
	DM_READ = 2,
	DM_CLEAR = 3,
	DM_NUMBER_OF_FUNCS = 4
};

/* A mission item, a safe (rally) point too (56 bytes as stored). */
struct mission_item_s {
	double lat; /* degrees */
	double lon; /* degrees */
	union {
		struct {
			union {
				float time_inside;   /* s */
				float circle_radius; /* m */
			};
			float acceptance_radius; /* m */
			float loiter_radius;     /* m; negative: counter-clockwise */
			float yaw;               /* rad */
			float ___lat_float;
			float ___lon_float;
			float altitude;          /* m */
		};
		float params[7];
	};
	uint16_t nav_cmd; /* command number of the ground link */
	int16_t do_jump_mission_index;
	uint16_t do_jump_repeat_count;
	union {
		uint16_t do_jump_current_count;
		uint16_t vertex_count;
		uint16_t land_precision;
	};
	uint16_t frame : 4,
		 origin : 3,
		 loiter_exit_xtrack : 1,
		 force_heading : 1,
		 altitude_is_relative : 1,
		 autocontinue : 1,
		 vtol_back_transition : 1,
		 _padding0 : 4;
	uint8_t _padding1[2];
};

/* One fence item: a polygon vertex or a circle (32 bytes). */
struct mission_fence_point_s {
	double lat; /* degrees */
	double lon; /* degrees */
	float alt;  /* m */
	union {
		uint16_t vertex_count; /* polygon: vertices of the polygon this item belongs to */
		float circle_radius;   /* circle: m */
	};
	uint16_t nav_cmd;
	uint8_t frame;
	uint8_t _padding0[5];
};

/* State record of the fence and safe-point areas (8 bytes). */
struct mission_stats_entry_s {
	uint32_t opaque_id;  /* checksum or identifier of the stored list, set by its writer */
	uint16_t num_items;
	uint8_t dataman_id;  /* item type of the active buffer */
	uint8_t padding;
};

/* The compatibility record, the last slot of the store. */
struct dataman_compat_s {
	uint64_t key;
};

#define DATAMAN_COMPAT_SIZE 8

/* Compatibility key of this layout: a store holding another key is reset. */
static constexpr uint64_t DM_COMPAT_KEY = (static_cast<uint64_t>(5) << 32) | 0x3828A388u;

/* Header bytes in front of the data of every slot. */
static constexpr unsigned DM_SLOT_HEADER_SIZE = 4;

/* Records per type. */
inline constexpr uint32_t g_per_item_max_index[DM_KEY_NUM_KEYS] = {
	DM_KEY_SAFE_POINTS_MAX,
	DM_KEY_SAFE_POINTS_MAX,
	DM_KEY_SAFE_POINTS_STATE_MAX,
	DM_KEY_FENCE_POINTS_MAX,
	DM_KEY_FENCE_POINTS_MAX,
	DM_KEY_FENCE_POINTS_STATE_MAX,
	DM_KEY_WAYPOINTS_OFFBOARD_0_MAX,
	DM_KEY_WAYPOINTS_OFFBOARD_1_MAX,
	DM_KEY_MISSION_STATE_MAX,
	DM_KEY_COMPAT_MAX,
};

/* Record capacity per type (bytes). */
inline constexpr uint8_t g_per_item_size[DM_KEY_NUM_KEYS] = {
	sizeof(mission_item_s),
	sizeof(mission_item_s),
	sizeof(mission_stats_entry_s),
	sizeof(mission_fence_point_s),
	sizeof(mission_fence_point_s),
	sizeof(mission_stats_entry_s),
	sizeof(mission_item_s),
	sizeof(mission_item_s),
	sizeof(mission_s),
	sizeof(dataman_compat_s),
};

/* Slot size per type: capacity plus the header. */
inline constexpr uint8_t g_per_item_size_with_hdr[DM_KEY_NUM_KEYS] = {
	g_per_item_size[0] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[1] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[2] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[3] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[4] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[5] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[6] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[7] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[8] + DM_SLOT_HEADER_SIZE,
	g_per_item_size[9] + DM_SLOT_HEADER_SIZE,
};

/* Largest record and largest slot of any type. */
static constexpr unsigned DM_MAX_DATA_SIZE = sizeof(mission_item_s);
static constexpr unsigned DM_MAX_SLOT_SIZE = DM_MAX_DATA_SIZE + DM_SLOT_HEADER_SIZE;

/* Start offset of each type: the running sum of records x slot size in type order. */
constexpr uint32_t dm_key_offset(unsigned item)
{
	uint32_t offset = 0;

	for (unsigned i = 0; i < item && i < DM_KEY_NUM_KEYS; i++) {
		offset += g_per_item_max_index[i] * g_per_item_size_with_hdr[i];
	}

	return offset;
}

/* Bytes of the whole store: the end of the compatibility slot. */
static constexpr uint32_t DM_STORE_SIZE = dm_key_offset(DM_KEY_COMPAT) + g_per_item_size_with_hdr[DM_KEY_COMPAT];

static_assert(sizeof(mission_item_s) == 56, "mission_item_s is 56 bytes as stored");
static_assert(offsetof(mission_item_s, params) == 16 && offsetof(mission_item_s, altitude) == 40, "mission_item_s");
static_assert(offsetof(mission_item_s, nav_cmd) == 44 && offsetof(mission_item_s, do_jump_mission_index) == 46,
	      "mission_item_s");
static_assert(offsetof(mission_item_s, do_jump_repeat_count) == 48 && offsetof(mission_item_s, vertex_count) == 50,
	      "mission_item_s");
static_assert(offsetof(mission_item_s, _padding1) == 54, "mission_item_s: the flag bits are the u16 at 52");
static_assert(sizeof(mission_fence_point_s) == 32, "mission_fence_point_s is 32 bytes as stored");
static_assert(offsetof(mission_fence_point_s, alt) == 16 && offsetof(mission_fence_point_s, vertex_count) == 20 &&
	      offsetof(mission_fence_point_s, circle_radius) == 20 && offsetof(mission_fence_point_s, nav_cmd) == 24 &&
	      offsetof(mission_fence_point_s, frame) == 26, "mission_fence_point_s");
static_assert(sizeof(mission_stats_entry_s) == 8 && offsetof(mission_stats_entry_s, num_items) == 4 &&
	      offsetof(mission_stats_entry_s, dataman_id) == 6, "mission_stats_entry_s");
static_assert(sizeof(mission_s) == 40, "mission_s is 40 bytes as stored");
static_assert(sizeof(dataman_compat_s) == DATAMAN_COMPAT_SIZE, "dataman_compat_s");
static_assert(DM_MAX_DATA_SIZE == sizeof(dataman_request_s::data) && DM_MAX_DATA_SIZE == sizeof(dataman_response_s::data),
	      "a request or an answer carries the largest record");
static_assert(dm_key_offset(DM_KEY_SAFE_POINTS_STATE) == 3840 && dm_key_offset(DM_KEY_FENCE_POINTS_STATE) == 8460 &&
	      dm_key_offset(DM_KEY_MISSION_STATE) == 68472 && dm_key_offset(DM_KEY_COMPAT) == 68516,
	      "slot offsets of the store layout");
static_assert(DM_STORE_SIZE == 68528, "the store is 68,528 bytes");
