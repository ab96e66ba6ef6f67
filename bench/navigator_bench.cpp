/*
 * One navigator cycle in AUTO_MISSION in its steady state: a mission of 500 waypoints and a fence
 * of one 64-vertex inclusion polygon in the store (RAM back end), the vehicle armed and on its
 * way to the current item, the item cache filled. The test clock moves 50 ms before each cycle
 * (the wake-up limit of vehicle_local_position), so the breach check runs every fourth cycle, as
 * on the vehicle.
 *
 * `navigator_bench --count cycle` runs 1000 such cycles inside count_workload() and prints their
 * units, so that Tools/bench/callgrind_budget.py counts their instructions against the budget in
 * bench/CMakeLists.txt. It fails when any of those cycles sent a request to the store: once the
 * cache is filled no cycle may wait for storage.
 *
 * `navigator_bench --count traffic` evaluates 1000 transponder reports inside
 * count_traffic_workload(): the collision test and the list update of one report, alternately
 * an aircraft in conflict that is listed already (no message due) and one far away.
 */
#include <drivers/drv_hrt.h>
#include <lib/dataman_client/DatamanClient.hpp>
#include <lib/geo/geo.h>
#include <lib/parameters/param.h>
#include <modules/navigator/navigator.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <time.h>
#include <stdio.h>
#include <string.h>

extern "C" int dataman_main(int argc, char *argv[]);

namespace
{

constexpr hrt_abstime kTimeoutUs = 5000000;
constexpr double kLat = 47.0;
constexpr double kLon = 8.0;
constexpr float kHomeAlt = 400.f;
constexpr int kItems = 500;
constexpr uint32_t kFenceId = 0x64fe;

void set_param(const char *name, int32_t value)
{
	param_set_no_notification(param_find(name), &value);
}

bool store_fence_and_mission()
{
	DatamanClient client;
	constexpr int kVertices = DM_KEY_FENCE_POINTS_MAX;

	for (int i = 0; i < kVertices; i++) {
		const double angle = 2.0 * M_PI * i / kVertices;
		mission_fence_point_s vertex{};
		vertex.lat = kLat + 0.05 * cos(angle);
		vertex.lon = kLon + 0.075 * sin(angle);
		vertex.vertex_count = kVertices;
		vertex.nav_cmd = NAV_CMD_FENCE_POLYGON_VERTEX_INCLUSION;
		vertex.frame = NAV_FRAME_GLOBAL;

		if (!client.writeSync(DM_KEY_FENCE_POINTS_0, i, reinterpret_cast<uint8_t *>(&vertex), sizeof(vertex), kTimeoutUs)) {
			return false;
		}
	}

	mission_stats_entry_s stats{kFenceId, kVertices, DM_KEY_FENCE_POINTS_0, 0};

	if (!client.writeSync(DM_KEY_FENCE_POINTS_STATE, 0, reinterpret_cast<uint8_t *>(&stats), sizeof(stats), kTimeoutUs)) {
		return false;
	}

	// A survey: rows 20 m apart, 100 m long, inside the fence.
	for (int i = 0; i < kItems; i++) {
		mission_item_s item{};
		const float north = 100.f * static_cast<float>((i / 2) % 2 == 0 ? i % 2 : 1 - i % 2);
		const float east = 20.f * static_cast<float>(i / 2);
		add_vector_to_global_position(kLat, kLon, north, east, &item.lat, &item.lon);
		item.nav_cmd = NAV_CMD_WAYPOINT;
		item.altitude = 30.f;
		item.altitude_is_relative = true;
		item.autocontinue = true;
		item.yaw = NAN;

		if (!client.writeSync(DM_KEY_WAYPOINTS_OFFBOARD_0, i, reinterpret_cast<uint8_t *>(&item), sizeof(item), kTimeoutUs)) {
			return false;
		}
	}

	return true;
}

/* The vehicle's records: home, armed in AUTO_MISSION in flight, 60 m short of item 0. */
void publish_vehicle()
{
	home_position_s home{};
	home.timestamp = hrt_absolute_time();
	home.lat = kLat;
	home.lon = kLon;
	home.alt = kHomeAlt;
	home.valid_alt = true;
	home.valid_hpos = true;
	home.update_count = 1;
	orb_advertise(ORB_ID(home_position), &home);

	vehicle_land_detected_s land{};
	land.timestamp = hrt_absolute_time();
	orb_advertise(ORB_ID(vehicle_land_detected), &land);

	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	status.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION;
	status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	orb_advertise(ORB_ID(vehicle_status), &status);

	mission_s mission{};
	mission.timestamp = hrt_absolute_time();
	mission.land_start_index = -1;
	mission.land_index = -1;
	mission.mission_id = 1;
	mission.geofence_id = kFenceId;
	mission.count = kItems;
	mission.mission_dataman_id = DM_KEY_WAYPOINTS_OFFBOARD_0;
	mission.fence_dataman_id = DM_KEY_FENCE_POINTS_0;
	orb_advertise(ORB_ID(mission), &mission);
}

void publish_position()
{
	static orb_advert_t global_pub = nullptr;
	static orb_advert_t local_pub = nullptr;
	vehicle_global_position_s global{};
	global.timestamp = hrt_absolute_time();
	add_vector_to_global_position(kLat, kLon, -60.f, 0.f, &global.lat, &global.lon);
	global.alt = kHomeAlt + 30.f;
	vehicle_local_position_s local{};
	local.timestamp = global.timestamp;
	local.x = -60.f;
	local.z = -30.f;
	local.vx = 5.f;
	local.xy_valid = true;
	local.z_valid = true;
	local.xy_global = true;

	if (global_pub == nullptr) {
		global_pub = orb_advertise(ORB_ID(vehicle_global_position), &global);
		local_pub = orb_advertise(ORB_ID(vehicle_local_position), &local);

	} else {
		orb_publish(ORB_ID(vehicle_global_position), global_pub, &global);
		orb_publish(ORB_ID(vehicle_local_position), local_pub, &local);
	}
}

void cycle(Navigator &navigator)
{
	vyr_test_clock_advance(50000);
	publish_position();
	navigator.cycle();
}

/* The navigator in its steady state, built once: fence loaded, mission checked and active, the
 * item cache filled. */
Navigator *steady_navigator()
{
	static Navigator *navigator = nullptr;

	if (navigator != nullptr) {
		return navigator;
	}

	set_param("GF_ACTION", 2);

	if (!store_fence_and_mission()) {
		return nullptr;
	}

	Navigator *const candidate = new Navigator();
	candidate->params_update();
	publish_vehicle();

	// Real time for the store task to answer; the test clock for the navigator.
	for (int i = 0; i < 20000; i++) {
		cycle(*candidate);
		if (candidate->get_mission_result()->valid && candidate->get_navigation_mode() == &candidate->get_mission()
		    && candidate->get_position_setpoint_triplet()->current.valid && i > 200) {
			navigator = candidate;
			return navigator;
		}

		struct timespec pause {0, 200000};
		nanosleep(&pause, nullptr);
	}

	return nullptr;
}

void BM_navigator_cycle_auto_mission(benchmark::State &state)
{
	Navigator *const navigator = steady_navigator();

	if (navigator == nullptr) {
		state.SkipWithError("navigator did not reach its steady state");
		return;
	}

	for (auto _ : state) {
		cycle(*navigator);
	}
}
BENCHMARK(BM_navigator_cycle_auto_mission);

constexpr size_t kCycles = 1000;
constexpr size_t kReports = 1000;

/* A hovering vehicle's conflict checker with one listed aircraft; the two reports it sees. */
struct TrafficScene {
	AdsbConflict conflict;
	transponder_report_s reports[2] {};

	TrafficScene()
	{
		conflict.set_conflict_detection_params(500.f, 500.f, 60, 1);

		for (int i = 0; i < 2; i++) {
			transponder_report_s &r = reports[i];
			r.icao_address = 0x4000 + i;
			// Head on from 300 m north, or 5 km east flying north.
			waypoint_from_heading_and_distance(kLat, kLon, i == 0 ? 0.f : 1.5708f, i == 0 ? 300.f : 5000.f, &r.lat, &r.lon);
			r.altitude = kHomeAlt;
			r.heading = i == 0 ? 3.14159f : 0.f;
			r.hor_velocity = 10.f;
			r.flags = 15;
		}

		evaluate(0); // the first one is listed (and announced) here
	}

	bool evaluate(size_t i)
	{
		conflict._transponder_report = reports[i & 1];
		conflict.detect_traffic_conflict(kLat, kLon, kHomeAlt, 0.f, 0.f, 0.f);
		return conflict.handle_traffic_conflict();
	}
};

void BM_traffic_report(benchmark::State &state)
{
	TrafficScene scene;
	size_t i = 0;

	for (auto _ : state) {
		benchmark::DoNotOptimize(scene.evaluate(i++));
	}
}
BENCHMARK(BM_traffic_report);

} // namespace

extern "C" __attribute__((noinline)) void count_traffic_workload(TrafficScene *scene, size_t *reports)
{
	for (size_t i = 0; i < kReports; i++) {
		scene->evaluate(i);
	}

	*reports = kReports;
}

// The one function callgrind counts (--toggle-collect); everything it calls is included.
extern "C" __attribute__((noinline)) void count_workload(Navigator *navigator, size_t *cycles)
{
	for (size_t i = 0; i < kCycles; i++) {
		cycle(*navigator);
	}

	*cycles = kCycles;
}

int main(int argc, char **argv)
{
	vyr_test_clock_enable(1000000);
	hrt_init();
	vedo_start();
	param_init();

	char arg0[] = "dataman", arg1[] = "start", arg2[] = "-r";
	char *start_argv[] = {arg0, arg1, arg2, nullptr};

	if (dataman_main(3, start_argv) != 0) {
		fprintf(stderr, "the store did not start\n");
		return 1;
	}

	if (argc == 3 && strcmp(argv[1], "--count") == 0 && strcmp(argv[2], "traffic") == 0) {
		TrafficScene scene;
		size_t reports = 0;
		vyr_bench::start_counting();
		count_traffic_workload(&scene, &reports);

		if (scene.conflict.traffic_buffer().size != 1) {
			fprintf(stderr, "the listed aircraft left the list\n");
			return 1;
		}

		printf("units: report=%zu\n", reports);
		return 0;
	}

	if (argc == 3 && strcmp(argv[1], "--count") == 0 && strcmp(argv[2], "cycle") == 0) {
		Navigator *const navigator = steady_navigator();

		if (navigator == nullptr) {
			fprintf(stderr, "the navigator did not reach its steady state\n");
			return 1;
		}

		vEDO::Subscription requests{ORB_ID(dataman_request)};
		dataman_request_s request;

		while (requests.update(&request)) {}

		const uint32_t before = requests.get_last_generation();
		size_t cycles = 0;
		vyr_bench::start_counting();
		count_workload(navigator, &cycles);

		while (requests.update(&request)) {}

		if (requests.get_last_generation() != before) {
			fprintf(stderr, "%u store requests in the steady state\n", static_cast<unsigned>(requests.get_last_generation() - before));
			return 1;
		}

		printf("units: cycle=%zu\n", cycles);
		return 0;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
