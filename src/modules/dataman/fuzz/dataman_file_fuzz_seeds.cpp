/*
 * Seeds of the mission store's file target: patches of records as the clients store them, a
 * state record naming the other buffer, lengths beyond a type's capacity, and a whole file of
 * another layout; `dataman_file_fuzz_seeds DIR` writes them.
 */
#include "dataman_file_fuzz.h"

#include <lib/dataman_client/dataman.h>

#include <lib/fuzz/fuzz_support.h>

#include <string.h>

namespace dataman_fuzz
{
namespace
{

using Bytes = std::vector<uint8_t>;

// A slot patch: the record's length byte, three zeros, then the data.
void put(Bytes &out, dm_item_t item, uint16_t index, const void *data, uint8_t length, uint8_t length_byte)
{
	out.push_back(item);
	out.push_back(static_cast<uint8_t>(index));
	out.push_back(static_cast<uint8_t>(index >> 8));
	out.push_back(static_cast<uint8_t>(4 + length));
	out.insert(out.end(), {length_byte, 0, 0, 0});
	const uint8_t *p = static_cast<const uint8_t *>(data);
	out.insert(out.end(), p, p + length);
}

Bytes mission(uint16_t count, bool long_record)
{
	Bytes out{0, 0};
	mission_item_s item{};
	item.lat = 46.5;
	item.lon = 6.6;
	item.altitude = 30.f;
	item.nav_cmd = 16;

	for (uint16_t i = 0; i < count; i++) {
		put(out, DM_KEY_WAYPOINTS_OFFBOARD_0, i, &item, sizeof(item), long_record && i == 1 ? 200 : sizeof(item));
	}

	mission_s state{};
	state.count = count;
	state.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
	put(out, DM_KEY_MISSION_STATE, 0, &state, sizeof(state), sizeof(state));
	return out;
}

Bytes fence()
{
	Bytes out{0, 1};
	mission_fence_point_s point{};
	point.lat = 46.5;
	point.vertex_count = 4;
	point.nav_cmd = 5001;

	for (uint16_t i = 0; i < 4; i++) {
		put(out, DM_KEY_FENCE_POINTS_1, i, &point, sizeof(point), sizeof(point));
	}

	mission_stats_entry_s stats{};
	stats.num_items = 4;
	stats.dataman_id = DM_KEY_FENCE_POINTS_1;
	put(out, DM_KEY_FENCE_POINTS_STATE, 0, &stats, sizeof(stats), sizeof(stats));
	out.insert(out.end(), {0x00, 0x10}); // the file cut at 4096 bytes
	return out;
}

Bytes whole_file()
{
	Bytes out{1, 0};
	Bytes file(600, 0);

	for (size_t i = 0; i < file.size(); i += 60) {
		file[i] = 56;
	}

	out.insert(out.end(), file.begin(), file.end());
	return out;
}

} // namespace

std::vector<Bytes> seeds()
{
	return {mission(3, false), mission(2, true), fence(), whole_file()};
}

} // namespace dataman_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, dataman_fuzz::seeds());
}
