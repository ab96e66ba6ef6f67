/*
 * Costs around the mission record store on the host, with the store task running on its RAM
 * back end:
 * - one blocking read (readSync) through the store task: request published, the task woken,
 *   the record read, the answer published and picked up (time; dominated by two thread wake-ups);
 * - the geofence's full check of a point against one inclusion polygon of 64 vertices (the
 *   largest fence area), every vertex taken from the cache: the navigator's breach check does
 *   this at most every 200 ms.
 *
 * `mission_store_bench --count geofence` runs the geofence check 1000 times inside the function
 * count_workload() and prints its units, so that Tools/bench/callgrind_budget.py counts its
 * instructions with callgrind and holds them to the budget in bench/CMakeLists.txt.
 */
#include <drivers/drv_hrt.h>
#include <lib/dataman_client/DatamanClient.hpp>
#include <lib/parameters/param.h>
#include <modules/navigator/geofence.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

extern "C" int dataman_main(int argc, char *argv[]);

namespace
{

constexpr hrt_abstime kTimeoutUs = 5000000;

struct BenchNavigator : GeofenceNavigator {
	const home_position_s *get_home_position() override { return &home; }
	const vehicle_global_position_s *get_global_position() override { return &position; }
	const vehicle_land_detected_s *get_land_detected() override { return &land; }
	orb_advert_t *get_mavlink_log_pub() override { return &log_pub; }

	home_position_s home{};
	vehicle_global_position_s position{};
	vehicle_land_detected_s land{};
	orb_advert_t log_pub{nullptr};
};

void BM_readSync_round_trip(benchmark::State &state)
{
	DatamanClient client;
	mission_item_s item{};
	item.lat = 47.;
	item.lon = 8.;
	item.nav_cmd = 16;

	if (!client.writeSync(DM_KEY_WAYPOINTS_OFFBOARD_0, 7, reinterpret_cast<uint8_t *>(&item), sizeof(item), kTimeoutUs)) {
		state.SkipWithError("store not answering");
		return;
	}

	for (auto _ : state) {
		mission_item_s read;

		if (!client.readSync(DM_KEY_WAYPOINTS_OFFBOARD_0, 7, reinterpret_cast<uint8_t *>(&read), sizeof(read),
				     kTimeoutUs)) {
			state.SkipWithError("read failed");
			return;
		}

		benchmark::DoNotOptimize(read);
	}
}
BENCHMARK(BM_readSync_round_trip);

// A fence of one inclusion polygon with 64 vertices around (47, 8), loaded as the navigator
// would: stored, announced in the state record, then picked up by the loader. Built once.
Geofence *fence_of_64_vertices()
{
	static Geofence *geofence = nullptr;

	if (geofence != nullptr) {
		return geofence;
	}

	constexpr int kVertices = DM_KEY_FENCE_POINTS_MAX;
	DatamanClient client;

	for (int i = 0; i < kVertices; i++) {
		const double angle = 2.0 * M_PI * i / kVertices;
		mission_fence_point_s vertex{};
		vertex.lat = 47.0 + 0.01 * cos(angle);
		vertex.lon = 8.0 + 0.015 * sin(angle);
		vertex.vertex_count = kVertices;
		vertex.nav_cmd = NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION;
		vertex.frame = NAV_FRAME_GLOBAL;

		if (!client.writeSync(DM_KEY_FENCE_POINTS_0, i, reinterpret_cast<uint8_t *>(&vertex), sizeof(vertex),
				      kTimeoutUs)) {
			return nullptr;
		}
	}

	mission_stats_entry_s stats{0xfe4ce, kVertices, DM_KEY_FENCE_POINTS_0, 0};

	if (!client.writeSync(DM_KEY_FENCE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&stats), sizeof(stats),
			      kTimeoutUs)) {
		return nullptr;
	}

	static ModuleParams params{nullptr};
	static BenchNavigator navigator;
	Geofence *const candidate = new Geofence(&params, &navigator);
	vEDO::Subscription status_sub{ORB_ID(geofence_status)};
	geofence_status_s status{};
	const hrt_abstime deadline = hrt_absolute_time() + 60000000; // also under callgrind

	while (!(status_sub.update(&status) && status.status == geofence_status_s::GF_STATUS_READY &&
		 status.geofence_id == stats.opaque_id)) {
		if (hrt_absolute_time() > deadline) {
			return nullptr;
		}

		candidate->run();
		vyr_usleep(200); // a cycle of the navigator; leaves the processor to the store task
	}

	if (candidate->isInsidePolygonOrCircle(47.03, 8.0, 500.f) || !candidate->isInsidePolygonOrCircle(47.0, 8.0, 500.f)) {
		return nullptr;
	}

	geofence = candidate;
	return geofence;
}

// A point inside: every vertex is looked at.
bool check(Geofence &geofence)
{
	return geofence.checkPointAgainstAllGeofences(47.001, 8.001, 500.f);
}

void BM_geofence_check_64_vertex_polygon(benchmark::State &state)
{
	Geofence *const geofence = fence_of_64_vertices();

	if (geofence == nullptr) {
		state.SkipWithError("fence not loaded");
		return;
	}

	for (auto _ : state) {
		benchmark::DoNotOptimize(check(*geofence));
	}
}
BENCHMARK(BM_geofence_check_64_vertex_polygon);

constexpr size_t kChecks = 1000;

} // namespace

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(Geofence *geofence, size_t *checks)
{
	for (size_t i = 0; i < kChecks; i++) {
		benchmark::DoNotOptimize(check(*geofence));
	}

	*checks = kChecks;
}

int main(int argc, char **argv)
{
	hrt_init();
	vedo_start();
	param_init();

	char arg0[] = "dataman", arg1[] = "start", arg2[] = "-r";
	char *start_argv[] = {arg0, arg1, arg2, nullptr};

	if (dataman_main(3, start_argv) != 0) {
		fprintf(stderr, "the store did not start\n");
		return 1;
	}

	if (argc == 3 && strcmp(argv[1], "--count") == 0 && strcmp(argv[2], "geofence") == 0) {
		Geofence *const geofence = fence_of_64_vertices();

		if (geofence == nullptr) {
			fprintf(stderr, "the fence did not load\n");
			return 1;
		}

		size_t checks = 0;
		vyr_bench::start_counting();
		count_workload(geofence, &checks);
		printf("units: check=%zu\n", checks);
		return 0;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
