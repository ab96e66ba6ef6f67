/*
 * Costs of the flight-mode manager and its tasks:
 * - one flight_mode_manager cycle (an estimate in, trajectory setpoint and constraints out)
 *   running the automatic task along a mission leg, the vehicle following its setpoints;
 * - one cycle of the acceleration-based position task with collision prevention active and all
 *   72 bins of the obstacle map filled by a new scan every cycle, the stick moving;
 * - one step of the follow-target estimator that fuses a new report (position and velocity);
 * - one cycle of the orbit task on its circle, the vehicle flying along.
 *
 * Run plainly for the time of the task cycle (Google Benchmark). `flight_tasks_bench --count
 * <workload>` runs one workload and prints its units for Tools/bench/callgrind_budget.py, which
 * counts its instructions with callgrind (inside the manager's Run(), or inside task_cycle())
 * from the end of the warm-up on, and holds them to the budgets in bench/CMakeLists.txt. A
 * counting allocator watches the measured part: any heap allocation in it makes the program
 * fail.
 *
 * Workloads: manager_auto_cycle, manual_acceleration_cp_cycle, follow_target_fusion, orbit_cycle.
 */

#include <drivers/drv_hrt.h>
#include <lib/geo/MapProjection.hpp>
#include <lib/parameters/param.h>
#include <modules/flight_mode_manager/tasks/AutoFollowTarget/TargetEstimator.hpp>
#include <modules/flight_mode_manager/tasks/ManualAcceleration/FlightTaskManualAcceleration.hpp>
#include <modules/flight_mode_manager/tasks/Orbit/FlightTaskOrbit.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/follow_target.h>
#include <vEDO/topics/follow_target_estimator.h>
#include <vEDO/topics/manual_control_setpoint.h>
#include <vEDO/topics/obstacle_distance.h>
#include <vEDO/topics/position_setpoint_triplet.h>
#include <vEDO/topics/takeoff_status.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"
#include "support/platform.h"
#include "support/counting_allocator.h"
#include "support/set_param.h"
#include "support/rig.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <string>

extern "C" int flight_mode_manager_main(int argc, char *argv[]);

namespace
{

using vyr_bench::set_param;

constexpr int kWarmUpCycles = 200;
constexpr int kCountedCycles = 2000;
constexpr uint64_t kEstimateIntervalUs = 20000; // 50 Hz

vehicle_local_position_s level_estimate()
{
	vehicle_local_position_s lpos{};
	lpos.xy_valid = lpos.z_valid = lpos.v_xy_valid = lpos.v_z_valid = true;
	lpos.heading_good_for_control = true;
	lpos.unaided_heading = NAN;
	lpos.xy_global = lpos.z_global = true;
	lpos.ref_timestamp = 1;
	lpos.ref_lat = 46.5;
	lpos.ref_lon = 6.6;
	lpos.ref_alt = 400.f;
	lpos.z = -10.f;
	lpos.dist_bottom = NAN;
	lpos.vxy_max = lpos.vz_max = INFINITY;
	lpos.hagl_min = lpos.hagl_max_z = lpos.hagl_max_xy = INFINITY;
	return lpos;
}

void publish_in_flight()
{
	vEDO::Publication<takeoff_status_s> takeoff_pub{ORB_ID(takeoff_status)};
	takeoff_status_s takeoff{};
	takeoff.timestamp = hrt_absolute_time();
	takeoff.takeoff_state = takeoff_status_s::TAKEOFF_STATE_FLIGHT;
	takeoff.tilt_limit = 0.7f;
	takeoff_pub.publish(takeoff);
}

// A 2 km mission leg at 10 m, the vehicle exactly where the setpoints say. Fails when a cycle
// publishes no finite setpoint.
int run_manager_auto(uint64_t *allocations)
{
	char name[] = "flight_mode_manager";
	char verb[] = "start";
	char *argv[] = {name, verb, nullptr};

	if (flight_mode_manager_main(2, argv) != 0) {
		fprintf(stderr, "flight_mode_manager did not start\n");
		return 1;
	}

	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	vEDO::Publication<vehicle_control_mode_s> mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<position_setpoint_triplet_s> triplet_pub{ORB_ID(position_setpoint_triplet)};
	vEDO::Publication<vehicle_local_position_s> lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription setpoint_sub{ORB_ID(trajectory_setpoint)};
	vyr_bench::QueueSettler queue{vyr::wq_configurations::nav_and_controllers};

	publish_in_flight();
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION;
	status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	status_pub.publish(status);
	vehicle_control_mode_s mode{};
	mode.timestamp = hrt_absolute_time();
	mode.flag_armed = true;
	mode.flag_control_auto_enabled = true;
	mode.flag_control_altitude_enabled = true;
	mode_pub.publish(mode);

	position_setpoint_triplet_s triplet{};
	triplet.timestamp = hrt_absolute_time();
	triplet.previous.valid = triplet.current.valid = triplet.next.valid = true;
	const MapProjection projection(46.5, 6.6, 1);
	projection.reproject(0.f, 0.f, triplet.previous.lat, triplet.previous.lon);
	projection.reproject(2000.f, 0.f, triplet.current.lat, triplet.current.lon);
	projection.reproject(2000.f, 2000.f, triplet.next.lat, triplet.next.lon);
	triplet.previous.alt = triplet.current.alt = triplet.next.alt = 410.f;
	triplet.current.acceptance_radius = 2.f;
	triplet.current.cruising_speed = NAN;
	triplet.current.yaw = NAN;
	triplet_pub.publish(triplet);

	vehicle_local_position_s lpos = level_estimate();
	int published = 0;

	auto cycle = [&]() {
		vyr_test_clock_advance(kEstimateIntervalUs);
		lpos.timestamp = lpos.timestamp_sample = hrt_absolute_time();
		lpos_pub.publish(lpos);
		queue.settle();
		trajectory_setpoint_s sp;

		if (setpoint_sub.update(&sp) && isfinite(sp.position[0]) && isfinite(sp.velocity[0])) {
			published++;
			lpos.x = sp.position[0];
			lpos.y = sp.position[1];
			lpos.z = sp.position[2];
			lpos.vx = sp.velocity[0];
			lpos.vy = sp.velocity[1];
			lpos.vz = sp.velocity[2];
			lpos.heading = isfinite(sp.yaw) ? sp.yaw : lpos.heading;
		}
	};

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, cycle, published);

	if (published != kCountedCycles) {
		fprintf(stderr, "%d of %d cycles published a finite setpoint\n", published, kCountedCycles);
		return 1;
	}

	return 0;
}

// The acceleration task's inputs for one cycle: the estimate, a moving stick and a full scan.
class AccelerationInputs
{
public:
	AccelerationInputs()
	{
		set_param("CP_DIST", 2.f);
		publish_in_flight();
	}

	void next()
	{
		vyr_test_clock_advance(kEstimateIntervalUs);
		const hrt_abstime now = hrt_absolute_time();
		_n++;

		_lpos.timestamp = _lpos.timestamp_sample = now;
		_lpos_pub.publish(_lpos);

		manual_control_setpoint_s sticks{};
		sticks.timestamp = now;
		sticks.valid = true;
		sticks.pitch = 0.8f * sinf(0.01f * _n);
		sticks.roll = 0.5f * cosf(0.013f * _n);
		_sticks_pub.publish(sticks);

		obstacle_distance_s scan{};
		scan.timestamp = now;
		scan.frame = obstacle_distance_s::MAV_FRAME_BODY_FRD;
		scan.increment = 5.f;
		scan.min_distance = 20;
		scan.max_distance = 3000;

		for (int i = 0; i < 72; i++) {
			scan.distances[i] = static_cast<uint16_t>(400 + (i * 37 + _n) % 1500);
		}

		_scan_pub.publish(scan);
	}

private:
	int _n{0};
	vehicle_local_position_s _lpos{level_estimate()};
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<manual_control_setpoint_s> _sticks_pub{ORB_ID(manual_control_setpoint)};
	vEDO::Publication<obstacle_distance_s> _scan_pub{ORB_ID(obstacle_distance)};
};

// The one function callgrind counts for the task workload (--toggle-collect).
extern "C" __attribute__((noinline)) bool task_cycle(FlightTask &task)
{
	return task.updateInitialize() && task.update();
}

int run_manual_acceleration(uint64_t *allocations)
{
	AccelerationInputs inputs;
	inputs.next();
	FlightTaskManualAcceleration task;

	if (!(task.updateInitialize() && task.activate(FlightTask::empty_trajectory_setpoint))) {
		fprintf(stderr, "the acceleration task did not activate\n");
		return 1;
	}

	int cycles = 0;

	auto cycle = [&]() {
		inputs.next();
		cycles += task_cycle(task) ? 1 : 0;
	};

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, cycle, cycles);

	if (cycles != kCountedCycles || !task.stickAccelerationXY().collisionPrevention().is_active()) {
		fprintf(stderr, "%d of %d cycles ran with collision prevention\n", cycles, kCountedCycles);
		return 1;
	}

	// Every bin of the map is filled.
	for (const uint16_t d : task.stickAccelerationXY().collisionPrevention().obstacleMap().distances) {
		if (d == UINT16_MAX) {
			fprintf(stderr, "a bin of the obstacle map is empty\n");
			return 1;
		}
	}

	return 0;
}

// Target reports 0.6 s apart (more than the position's minimum fusion interval), the target
// driving a 50 m circle at 5 m/s: every step fuses both the position and the velocity.
class TargetReports
{
public:
	TargetReports()
	{
		vehicle_local_position_s lpos = level_estimate();
		lpos.timestamp = hrt_absolute_time();
		_lpos_pub.publish(lpos);
		// Advertised before the estimator subscribes, so that it takes every report after this.
		next();
	}

	void next()
	{
		vyr_test_clock_advance(kReportIntervalUs);
		_n++;
		const float angle = 0.06f * _n;
		follow_target_s target{};
		target.timestamp = hrt_absolute_time();
		_projection.reproject(50.f * cosf(angle), 50.f * sinf(angle), target.lat, target.lon);
		target.alt = 400.f;
		target.vx = -5.f * sinf(angle);
		target.vy = 5.f * cosf(angle);
		target.vz = 0.f;
		_target_pub.publish(target);
	}

private:
	static constexpr uint64_t kReportIntervalUs = 600000;
	int _n{0};
	const MapProjection _projection{46.5, 6.6, 1};
	// Kept: the estimator needs the local frame's reference from a publisher that is still there.
	vEDO::Publication<vehicle_local_position_s> _lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Publication<follow_target_s> _target_pub{ORB_ID(follow_target)};
};

// The one function callgrind counts for the estimator workload.
extern "C" __attribute__((noinline)) void estimator_step(TargetEstimator &estimator)
{
	estimator.update();
}

int run_follow_target_fusion(uint64_t *allocations)
{
	TargetReports reports;
	// Not started: stepped here only, never by its work queue.
	TargetEstimator estimator;
	vEDO::Subscription estimate_sub{ORB_ID(follow_target_estimator)};
	estimator_step(estimator);
	int steps = 0;

	auto step = [&]() {
		reports.next();
		estimator_step(estimator);
		steps++;
	};

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, step, steps);
	follow_target_estimator_s estimate{};

	if (!estimate_sub.copy(&estimate) || !estimate.valid || estimate.fusion_count != static_cast<uint64_t>(kWarmUpCycles + kCountedCycles)) {
		fprintf(stderr, "the estimator did not fuse every report (%llu fusions, valid %d)\n",
			static_cast<unsigned long long>(estimate.fusion_count), estimate.valid);
		return 1;
	}

	return 0;
}

// The orbit task on a 20 m circle at 4 m/s, the vehicle exactly on its velocity setpoints.
int run_orbit(uint64_t *allocations)
{
	publish_in_flight();
	vehicle_local_position_s lpos = level_estimate();
	vEDO::Publication<vehicle_local_position_s> lpos_pub{ORB_ID(vehicle_local_position)};
	lpos.timestamp = hrt_absolute_time();
	lpos_pub.publish(lpos);

	FlightTaskOrbit task;
	vehicle_command_s command{};
	command.timestamp = hrt_absolute_time();
	command.command = vehicle_command_s::VEHICLE_CMD_DO_ORBIT;
	command.param1 = 20.f;
	command.param2 = 4.f;
	command.param3 = command.param4 = command.param7 = NAN;
	command.param5 = command.param6 = NAN;
	bool success = false;

	if (!(task.updateInitialize() && task.activate(FlightTask::empty_trajectory_setpoint)
	      && task.applyCommandParameters(command, success) && success)) {
		fprintf(stderr, "the orbit task did not start\n");
		return 1;
	}

	int on_circle = 0;

	auto cycle = [&]() {
		vyr_test_clock_advance(kEstimateIntervalUs);
		lpos.timestamp = lpos.timestamp_sample = hrt_absolute_time();
		lpos_pub.publish(lpos);

		if (task_cycle(task)) {
			const trajectory_setpoint_s sp = task.getTrajectorySetpoint();
			float *position[3] {&lpos.x, &lpos.y, &lpos.z};
			const float velocity[3] {sp.velocity[0], sp.velocity[1], sp.velocity[2]};

			for (int i = 0; i < 3; i++) {
				*position[i] = isfinite(sp.position[i]) ? sp.position[i] : *position[i] + velocity[i] * 0.02f;
			}

			lpos.vx = isfinite(velocity[0]) ? velocity[0] : 0.f;
			lpos.vy = isfinite(velocity[1]) ? velocity[1] : 0.f;
			lpos.heading = isfinite(sp.yaw) ? sp.yaw : lpos.heading;
			// On the circle the horizontal position is not controlled.
			on_circle += isnan(sp.position[0]) ? 1 : 0;
		}
	};

	// The approach is part of the warm-up.
	for (int i = 0; i < 1000; i++) {
		cycle();
	}

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, cycle, on_circle);

	if (on_circle != kCountedCycles) {
		fprintf(stderr, "%d of %d cycles on the circle\n", on_circle, kCountedCycles);
		return 1;
	}

	return 0;
}

// Runs a workload once; 0 when it ran without heap allocation in its measured part.
int count(const std::string &workload)
{
	// Before the warm-up, whose counters are zeroed at its end (see count_start.h).
	vyr_bench::start_counting();
	param_reset_all();
	uint64_t allocations = 0;

	if (workload == "manager_auto_cycle") {
		if (run_manager_auto(&allocations) != 0) {
			return 1;
		}

	} else if (workload == "manual_acceleration_cp_cycle") {
		if (run_manual_acceleration(&allocations) != 0) {
			return 1;
		}

	} else if (workload == "follow_target_fusion") {
		if (run_follow_target_fusion(&allocations) != 0) {
			return 1;
		}

		printf("units: step=%d\n", kCountedCycles);
		printf("heap allocations in the measured steps: %llu\n", static_cast<unsigned long long>(allocations));
		return allocations == 0 ? 0 : 1;

	} else if (workload == "orbit_cycle") {
		if (run_orbit(&allocations) != 0) {
			return 1;
		}

	} else {
		fprintf(stderr, "unknown workload %s\n", workload.c_str());
		return 1;
	}

	printf("units: cycle=%d\n", kCountedCycles);
	printf("heap allocations in the measured cycles: %llu\n", static_cast<unsigned long long>(allocations));
	return allocations == 0 ? 0 : 1;
}

void BM_manual_acceleration_with_collision_prevention(benchmark::State &state)
{
	AccelerationInputs inputs;
	inputs.next();
	FlightTaskManualAcceleration task;
	task.updateInitialize();
	task.activate(FlightTask::empty_trajectory_setpoint);

	for (auto _ : state) {
		state.PauseTiming();
		inputs.next();
		state.ResumeTiming();
		benchmark::DoNotOptimize(task_cycle(task));
	}
}
BENCHMARK(BM_manual_acceleration_with_collision_prevention);

} // namespace

int main(int argc, char **argv)
{
	vyr_bench::start_platform();

	if (const char *workload = vyr_bench::count_argument(argc, argv)) {
		return count(workload);
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
