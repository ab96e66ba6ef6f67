/*
 * Costs of the multicopter position control and the land detector:
 * - PositionControl::update, the position/velocity/acceleration cascade alone;
 * - one mc_pos_control cycle (a local position estimate in, attitude and local position
 *   setpoints out) in flight, following a moving trajectory setpoint;
 * - one multicopter land_detector cycle (an estimate in, the landing states debounced and, when
 *   due, published) while armed, with thrust and movement changing so that every stage is passed.
 *
 * Run plainly for times of the pure computation (Google Benchmark). `position_control_bench
 * --count <workload>` runs one workload and prints its units for Tools/bench/callgrind_budget.py,
 * which counts its instructions with callgrind (inside count_workload(), or inside the module's
 * Run() for the module cycles, from the end of the warm-up on) and holds them to the budgets in
 * bench/CMakeLists.txt. A counting allocator watches the measured part: any heap allocation in
 * it makes the program fail.
 *
 * Workloads: position_control_update, mc_pos_control_cycle, land_detector_cycle.
 */

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/mc_pos_control/position_control.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/trajectory_setpoint.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_local_position.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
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

extern "C" int mc_pos_control_main(int argc, char *argv[]);
extern "C" int land_detector_main(int argc, char *argv[]);

namespace
{

using matrix::Vector3f;
using vyr_bench::set_param;

constexpr int kWarmUpCycles = 200;
constexpr int kCountedCycles = 2000;
constexpr uint64_t kEstimateIntervalUs = 20000; // 50 Hz

void configure(PositionControl &control)
{
	control.setPositionGains(Vector3f(0.95f, 0.95f, 1.f));
	control.setVelocityGains(Vector3f(1.8f, 1.8f, 4.f), Vector3f(0.4f, 0.4f, 2.f), Vector3f(0.2f, 0.2f, 0.f));
	control.setVelocityLimits(12.f, 3.f, 1.5f);
	control.setThrustLimits(0.12f, 1.f);
	control.setHorizontalThrustMargin(0.3f);
	control.setTiltLimit(0.785f);
	control.setHoverThrust(0.5f);
}

PositionControlStates next_state(vyr_bench::Sequence &sequence)
{
	return PositionControlStates{Vector3f(sequence.next(-5.f, 5.f), sequence.next(-5.f, 5.f), sequence.next(-12.f, -8.f)),
				     Vector3f(sequence.next(-3.f, 3.f), sequence.next(-3.f, 3.f), sequence.next(-1.f, 1.f)),
				     Vector3f(sequence.next(-2.f, 2.f), sequence.next(-2.f, 2.f), sequence.next(-1.f, 1.f)),
				     sequence.next(-3.f, 3.f)};
}

trajectory_setpoint_s next_setpoint(vyr_bench::Sequence &sequence)
{
	trajectory_setpoint_s sp = PositionControl::empty_trajectory_setpoint;
	sp.position[0] = sequence.next(-20.f, 20.f);
	sp.position[1] = sequence.next(-20.f, 20.f);
	sp.position[2] = sequence.next(-15.f, -5.f);
	sp.velocity[0] = sequence.next(-2.f, 2.f);
	sp.velocity[1] = sequence.next(-2.f, 2.f);
	sp.velocity[2] = sequence.next(-0.5f, 0.5f);
	sp.yaw = sequence.next(-3.f, 3.f);
	return sp;
}

// The one function callgrind counts for the library workload (--toggle-collect).
extern "C" __attribute__((noinline)) void count_workload(int cycles)
{
	PositionControl control;
	configure(control);
	vyr_bench::Sequence sequence;
	vehicle_attitude_setpoint_s attitude{};

	for (int i = 0; i < cycles; i++) {
		control.setState(next_state(sequence));
		control.setInputSetpoint(next_setpoint(sequence));
		control.update(0.02f);
		control.getAttitudeSetpoint(attitude);
	}

	benchmark::DoNotOptimize(attitude);
}

vehicle_local_position_s estimate_at(vyr_bench::Sequence &sequence, hrt_abstime now)
{
	vehicle_local_position_s lpos{};
	lpos.timestamp = lpos.timestamp_sample = now;
	lpos.xy_valid = lpos.z_valid = lpos.v_xy_valid = lpos.v_z_valid = true;
	lpos.x = sequence.next(-1.f, 1.f);
	lpos.y = sequence.next(-1.f, 1.f);
	lpos.z = sequence.next(-10.5f, -9.5f);
	lpos.vx = sequence.next(-0.5f, 0.5f);
	lpos.vy = sequence.next(-0.5f, 0.5f);
	lpos.vz = sequence.next(-0.3f, 0.3f);
	lpos.z_deriv = lpos.vz;
	lpos.heading = sequence.next(-0.2f, 0.2f);
	lpos.vxy_max = INFINITY;
	return lpos;
}

// In flight with a moving setpoint: one estimate per cycle. Fails when a cycle publishes no
// attitude setpoint.
int run_position_control(uint64_t *allocations)
{
	set_param("COM_THROW_EN", 1.f); // in flight as soon as armed
	set_param("MPC_VEL_LP", 10.f);  // the velocity filters in the measured path
	set_param("MPC_VEL_NF_FRQ", 8.f);

	if (vyr_bench::run_command(mc_pos_control_main, "mc_pos_control", "start") != 0) {
		fprintf(stderr, "mc_pos_control did not start\n");
		return 1;
	}

	vEDO::Publication<vehicle_land_detected_s> land_pub{ORB_ID(vehicle_land_detected)};
	vEDO::Publication<vehicle_control_mode_s> mode_pub{ORB_ID(vehicle_control_mode)};
	vEDO::Publication<trajectory_setpoint_s> trajectory_pub{ORB_ID(trajectory_setpoint)};
	vEDO::Publication<vehicle_local_position_s> lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription attitude_sub{ORB_ID(vehicle_attitude_setpoint)};
	vyr_bench::QueueSettler queue{vyr::wq_configurations::nav_and_controllers};
	vyr_bench::Sequence sequence;

	vehicle_land_detected_s land{};
	land_pub.publish(land);
	vehicle_control_mode_s mode{};
	mode.flag_armed = true;
	mode.flag_multicopter_position_control_enabled = true;
	mode.timestamp = hrt_absolute_time();
	mode_pub.publish(mode);

	int published = 0;

	auto cycle = [&]() {
		vyr_test_clock_advance(kEstimateIntervalUs);
		trajectory_setpoint_s sp = next_setpoint(sequence);
		sp.timestamp = hrt_absolute_time();
		trajectory_pub.publish(sp);
		lpos_pub.publish(estimate_at(sequence, hrt_absolute_time()));
		queue.settle();
		vehicle_attitude_setpoint_s attitude;
		published += attitude_sub.update(&attitude) ? 1 : 0;
	};

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, cycle, published);

	if (published != kCountedCycles) {
		fprintf(stderr, "%d of %d cycles published an attitude setpoint\n", published, kCountedCycles);
		return 1;
	}

	return 0;
}

// Armed, alternating between flight and landing every 2 s, so that the states change and are
// published; one estimate per cycle. Fails when the detector never reports landed.
int run_land_detector(uint64_t *allocations)
{
	if (vyr_bench::run_command(land_detector_main, "land_detector", "start", "multicopter") != 0) {
		fprintf(stderr, "land_detector did not start\n");
		return 1;
	}

	vEDO::Publication<actuator_armed_s> armed_pub{ORB_ID(actuator_armed)};
	vEDO::Publication<vehicle_thrust_setpoint_s> thrust_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::Publication<vehicle_acceleration_s> accel_pub{ORB_ID(vehicle_acceleration)};
	vEDO::Publication<vehicle_local_position_s> lpos_pub{ORB_ID(vehicle_local_position)};
	vEDO::Subscription land_sub{ORB_ID(vehicle_land_detected)};
	vyr_bench::QueueSettler queue{vyr::wq_configurations::nav_and_controllers};
	vyr_bench::Sequence sequence;

	actuator_armed_s armed{};
	armed.armed = true;
	armed_pub.publish(armed);
	int landings = 0;
	int n = 0;

	auto cycle = [&]() {
		vyr_test_clock_advance(kEstimateIntervalUs);
		const bool landing = (n++ / 100) % 2 == 1;
		vehicle_thrust_setpoint_s thrust{};
		thrust.xyz[2] = landing ? -0.05f : -0.6f;
		thrust_pub.publish(thrust);
		vehicle_acceleration_s accel{};
		accel.xyz[0] = sequence.next(-0.5f, 0.5f);
		accel.xyz[1] = sequence.next(-0.5f, 0.5f);
		accel.xyz[2] = sequence.next(-10.f, -9.6f);
		accel_pub.publish(accel);
		vehicle_local_position_s lpos = estimate_at(sequence, hrt_absolute_time());
		lpos.vz = lpos.z_deriv = sequence.next(-0.1f, 0.1f);
		lpos_pub.publish(lpos);
		queue.settle();
		vehicle_land_detected_s land;

		if (land_sub.update(&land) && land.landed) {
			landings++;
		}
	};

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, cycle, landings);

	if (landings == 0) {
		fprintf(stderr, "the detector never reported landed\n");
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

	if (workload == "position_control_update") {
		vyr_bench::counting_allocator_start();
		count_workload(kCountedCycles);
		allocations = vyr_bench::counting_allocator_stop();

	} else if (workload == "mc_pos_control_cycle") {
		if (run_position_control(&allocations) != 0) {
			return 1;
		}

	} else if (workload == "land_detector_cycle") {
		if (run_land_detector(&allocations) != 0) {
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

void BM_position_control_update(benchmark::State &state)
{
	PositionControl control;
	configure(control);
	vyr_bench::Sequence sequence;
	vehicle_attitude_setpoint_s attitude{};

	for (auto _ : state) {
		control.setState(next_state(sequence));
		control.setInputSetpoint(next_setpoint(sequence));
		benchmark::DoNotOptimize(control.update(0.02f));
		control.getAttitudeSetpoint(attitude);
		benchmark::DoNotOptimize(attitude);
	}
}
BENCHMARK(BM_position_control_update);

} // namespace

int main(int argc, char **argv)
{
	vyr_bench::start_platform();

	if (const char *workload = vyr_bench::count_argument(argc, argv)) {
		return count(workload);
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
