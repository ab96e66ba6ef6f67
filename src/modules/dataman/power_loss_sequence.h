/*
 * The record writes of the store's power-loss test: each record has an old value (written
 * first, completely) and a new value (written in order while the power fails at some point).
 * Lengths change in both directions so that a torn length byte would show.
 */
#pragma once

#include <lib/dataman_client/dataman.h>

#include <stdint.h>

namespace power_loss
{

struct Bytes {
	uint8_t data[DM_MAX_DATA_SIZE];
	uint32_t length;
};

constexpr Bytes pattern(uint8_t seed, uint32_t length)
{
	Bytes b{};

	for (uint32_t i = 0; i < length; i++) {
		b.data[i] = static_cast<uint8_t>(seed + 7 * i + 1);
	}

	b.length = length;
	return b;
}

struct Record {
	dm_item_t item;
	uint32_t index;
	Bytes old_value;
	Bytes new_value;
};

inline constexpr Record kSequence[] = {
	{DM_KEY_WAYPOINTS_OFFBOARD_1, 0, pattern(1, 56), pattern(101, 56)},
	{DM_KEY_WAYPOINTS_OFFBOARD_1, 1, pattern(2, 56), pattern(102, 20)},
	{DM_KEY_FENCE_POINTS_1, 5, pattern(3, 32), pattern(103, 32)},
	{DM_KEY_SAFE_POINTS_0, 31, pattern(4, 10), pattern(104, 56)},
	{DM_KEY_FENCE_POINTS_STATE, 0, pattern(5, 8), pattern(105, 8)},
	{DM_KEY_MISSION_STATE, 0, pattern(6, 40), pattern(106, 40)},
};

// The store program of the test (dataman_power_loss_child.cpp), run in a process forked from the
// test; it ends that process with its status.
[[noreturn]] void run_store_program(const char *root, const char *scenario, long write_points);

} // namespace power_loss
