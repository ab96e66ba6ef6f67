/*
 * Seeds of the ground-station input target: what a careless station sends (positions that are
 * no place on the earth, the unset markers, takeoff and altitude change to 1e9 m, the auto sub
 * modes no mode has, items that cannot be flown), and what a station flies with: a
 * reposition and an orbit nearby, a mission uploaded and started, parameter changes.
 * `station_input_fuzz_seeds DIR` writes them.
 */
#include "station_input_fuzz.h"

#include <lib/fuzz/fuzz_support.h>

#include <math.h>

namespace station_fuzz
{

std::vector<std::vector<uint8_t>> seeds()
{
	constexpr float kNaN = NAN;
	constexpr int32_t kNotSet = 2147483647;
	std::vector<std::vector<uint8_t>> out;

	// Commands to no place, and the unset markers.
	out.push_back(Writer().command_long(192, 0, {-1.f, 1.f, 0.f, kNaN, 91.f, 200.f, kNaN}).take());
	out.push_back(Writer().command_int(192, 0, {-1.f, 1.f, 0.f, kNaN}, kNotSet, kNotSet, kNaN).take());
	out.push_back(Writer().command_int(192, 0, {-1.f, 1.f, 0.f, kNaN}, 0, 0, kNaN).take());
	out.push_back(Writer().command_long(22, 0, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, 1e9f}).take());
	out.push_back(Writer().command_long(186, 0, {1e9f, 0.f, kNaN, kNaN, kNaN, kNaN, kNaN}).take());
	out.push_back(Writer().command_long(179, 0, {0.f, kNaN, kNaN, kNaN, 91.f, 500.f, 400.f}).take());
	out.push_back(Writer().command_int(179, 0, {0.f, kNaN, kNaN, kNaN}, INT32_MIN, INT32_MIN, 400.f).take());
	out.push_back(Writer().command_long(176, 0, {1.f, 4.f, 7.f, 0.f, 0.f, 0.f, 0.f})
		      .command_long(176, 0, {1.f, 4.f, 19.f, 0.f, 0.f, 0.f, 0.f}).take());

	// Nearby: a reposition 20 m north and 5 m up, an orbit around a point 30 m east.
	out.push_back(Writer().command_long(192, kPlaceNearby | kAltitudeNearby, {-1.f, 1.f, 0.f, kNaN, 0.f, 0.f, 0.f})
		      .wait(10).take());
	{
		Writer w;
		w.u8(kCommandInt).index_of(kCommands, uint16_t{192}).u8(kPlaceNearby | kAltitudeNearby);
		w.f32(2.f).f32(1.f).f32(0.f).f32(90.f).i32(180).i32(0).u32(50).u8(0).wait(10);
		out.push_back(w.take());
	}
	out.push_back(Writer().command_long(34, kPlaceNearby, {15.f, 2.f, 0.f, kNaN, 0.f, 270.f, kNaN}).wait(20).take());

	// A mission nearby, started; one with a waypoint at altitude NaN; a fence vertex and a
	// rally point out of this world.
	{
		Writer w;
		w.upload(0, 3);
		w.item(22, 6, kPlaceNearby, {0.f, 0.f, 0.f, kNaN}, 0, 0, 5.f);
		w.item(16, 6, kPlaceNearby, {0.f, 1.f, 0.f, kNaN}, 180, 0, 5.f);
		w.item(19, 6, kPlaceNearby, {2.f, 0.f, 10.f, kNaN}, 180, 180, 8.f);
		w.command_long(300, 0, {0.f, 2.f, kNaN, kNaN, kNaN, kNaN, kNaN}).wait(20);
		out.push_back(w.take());
	}
	{
		Writer w;
		w.upload(0, 2);
		w.item(22, 6, kPlaceNearby, {0.f, 0.f, 0.f, kNaN}, 0, 0, 5.f);
		w.item(16, 6, kPlaceNearby, {0.f, 1.f, 0.f, kNaN}, 180, 0, kNaN);
		w.command_long(300, 0, {0.f, 1.f, kNaN, kNaN, kNaN, kNaN, kNaN}).wait(10);
		out.push_back(w.take());
	}
	{
		Writer w;
		w.upload(1, 4);

		for (int i = 0; i < 4; i++) {
			const int32_t lat = i == 2 ? 2147483647 : 465000000 + (i & 1) * 5000;
			w.item(5001, 5, 0, {4.f, 0.f, 0.f, 0.f}, lat, 66000000 + (i >> 1) * 5000, kNaN);
		}

		w.upload(2, 1).item(5100, 6, 0, {0.f, 0.f, 0.f, 0.f}, 910000000, 66000000, 30.f);
		out.push_back(w.take());
	}

	// Parameters: a number, NaN, infinity and 0 in the first flight parameters.
	const float values[] = {2.f, kNaN, INFINITY, 0.f};

	for (uint16_t index = 0; index < 4; index++) {
		uint32_t bits = 0;
		memcpy(&bits, &values[index], sizeof(bits));
		out.push_back(Writer().param_set(static_cast<uint16_t>(index * 37), bits).wait(5).take());
	}

	return out;
}

} // namespace station_fuzz

int main(int argc, char *argv[])
{
	return fuzz_support::write_seeds(argc, argv, station_fuzz::seeds());
}
