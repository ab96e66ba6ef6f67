/*
 * Costs of the fixed-wing and VTOL control cycles:
 * - one fw_att_control cycle (an attitude estimate in, rate setpoint and nose-wheel setpoint
 *   out) in forward flight on a moving attitude setpoint;
 * - one fw_rate_control cycle (a gyro sample in, thrust, torque and rate_ctrl_status out) in
 *   forward flight on a moving rate setpoint;
 * - one vtol_att_control cycle of the standard type in forward flight and in a front transition
 *   (the virtual setpoints of both controllers in, the merged attitude setpoint and the four
 *   allocator records out); it sits on wq:rate_ctrl, in the gyro-to-motor path.
 *
 * Run plainly for times of the attitude controllers alone (Google Benchmark).
 * `fixed_wing_vtol_bench --count <workload>` runs one workload and prints its units for
 * Tools/bench/callgrind_budget.py, which counts the instructions inside the module's Run() from
 * the end of the warm-up on and holds them to the budgets in bench/CMakeLists.txt. A counting
 * allocator watches the measured cycles: any heap allocation in them makes the program fail.
 *
 * Workloads: fw_att_control_cycle, fw_rate_control_cycle, vtol_standard_forward_flight,
 * vtol_standard_transition.
 */

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/fw_att_control/fw_controllers.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_attitude.h>
#include <vEDO/topics/vehicle_attitude_setpoint.h>
#include <vEDO/topics/vehicle_command.h>
#include <vEDO/topics/vehicle_control_mode.h>
#include <vEDO/topics/vehicle_land_detected.h>
#include <vEDO/topics/vehicle_rates_setpoint.h>
#include <vEDO/topics/vehicle_status.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vEDO/topics/vtol_vehicle_status.h>
#include <vEDO/vEDO.h>
#include <matrix/math.hpp>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include "support/count_start.h"
#include "support/counting_allocator.h"
#include "support/set_param.h"
#include "support/rig.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <string>

extern "C" int fw_att_control_main(int argc, char *argv[]);
extern "C" int fw_rate_control_main(int argc, char *argv[]);
extern "C" int vtol_att_control_main(int argc, char *argv[]);

namespace
{

using matrix::Eulerf;
using matrix::Quatf;
using vyr_bench::set_param;

constexpr int kWarmUpCycles = 200;
constexpr int kCountedCycles = 2000;
constexpr uint64_t kCycleUs = 4000; // 250 Hz

// A fixed wing in flight with the attitude and rate loops; in position mode (altitude and climb
// rate controlled too) or, stabilized, with the sticks on attitude only.
void fixed_wing_in_flight(bool is_vtol, bool stabilized = false)
{
	static vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	static vEDO::Publication<vehicle_control_mode_s> mode_pub{ORB_ID(vehicle_control_mode)};
	static vEDO::Publication<vehicle_land_detected_s> land_pub{ORB_ID(vehicle_land_detected)};

	vehicle_status_s status{};
	status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	status.is_vtol = is_vtol;
	status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	status.nav_state = stabilized ? vehicle_status_s::NAVIGATION_STATE_STAB : vehicle_status_s::NAVIGATION_STATE_POSCTL;
	status.timestamp = hrt_absolute_time();
	status_pub.publish(status);

	vehicle_control_mode_s mode{};
	mode.flag_armed = true;
	mode.flag_control_attitude_enabled = true;
	mode.flag_control_rates_enabled = true;
	mode.flag_control_manual_enabled = stabilized;
	mode.flag_control_altitude_enabled = !stabilized;
	mode.flag_control_climb_rate_enabled = !stabilized;
	mode.timestamp = hrt_absolute_time();
	mode_pub.publish(mode);

	vehicle_land_detected_s land{};
	land.timestamp = hrt_absolute_time();
	land_pub.publish(land);
}

// Banked and pitching on a moving setpoint: every controller works. Fails when a cycle
// publishes no rate setpoint.
int run_fw_att_control(uint64_t *allocations)
{
	if (vyr_bench::run_command(fw_att_control_main, "fw_att_control", "start") != 0) {
		fprintf(stderr, "fw_att_control did not start\n");
		return 1;
	}

	fixed_wing_in_flight(false);
	vEDO::Publication<vehicle_attitude_setpoint_s> sp_pub{ORB_ID(vehicle_attitude_setpoint)};
	vEDO::Publication<vehicle_attitude_s> att_pub{ORB_ID(vehicle_attitude)};
	vEDO::Subscription rates_sub{ORB_ID(vehicle_rates_setpoint)};
	vyr_bench::QueueSettler queue{vyr::wq_configurations::nav_and_controllers};
	vyr_bench::Sequence sequence;
	int published = 0;

	auto cycle = [&]() {
		vyr_test_clock_advance(kCycleUs);
		vehicle_attitude_setpoint_s sp{};
		Quatf(Eulerf(sequence.next(-0.6f, 0.6f), sequence.next(-0.2f, 0.2f), 0.f)).copyTo(sp.q_d);
		sp.thrust_body[0] = sequence.next(0.3f, 0.8f);
		sp.timestamp = hrt_absolute_time();
		sp_pub.publish(sp);
		vehicle_attitude_s att{};
		Quatf(Eulerf(sequence.next(-0.5f, 0.5f), sequence.next(-0.2f, 0.2f), sequence.next(-3.f, 3.f))).copyTo(att.q);
		att.timestamp = att.timestamp_sample = hrt_absolute_time();
		att_pub.publish(att);
		queue.settle();
		vehicle_rates_setpoint_s rates;
		published += rates_sub.update(&rates) ? 1 : 0;
	};

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, cycle, published);

	if (published != kCountedCycles) {
		fprintf(stderr, "%d of %d cycles published a rate setpoint\n", published, kCountedCycles);
		return 1;
	}

	return 0;
}

// Following a moving rate setpoint with the integral working. Fails when a cycle publishes no
// torque.
int run_fw_rate_control(uint64_t *allocations)
{
	if (vyr_bench::run_command(fw_rate_control_main, "fw_rate_control", "start") != 0) {
		fprintf(stderr, "fw_rate_control did not start\n");
		return 1;
	}

	fixed_wing_in_flight(false);
	vEDO::Publication<vehicle_rates_setpoint_s> sp_pub{ORB_ID(vehicle_rates_setpoint)};
	vEDO::Publication<vehicle_angular_velocity_s> gyro_pub{ORB_ID(vehicle_angular_velocity)};
	vEDO::Subscription torque_sub{ORB_ID(vehicle_torque_setpoint)};
	vyr_bench::QueueSettler queue{vyr::wq_configurations::nav_and_controllers};
	vyr_bench::Sequence sequence;
	int published = 0;

	auto cycle = [&]() {
		vyr_test_clock_advance(kCycleUs);
		vehicle_rates_setpoint_s sp{};
		sp.roll = sequence.next(-0.5f, 0.5f);
		sp.pitch = sequence.next(-0.5f, 0.5f);
		sp.yaw = sequence.next(-0.2f, 0.2f);
		sp.thrust_body[0] = sequence.next(0.3f, 0.8f);
		sp.timestamp = hrt_absolute_time();
		sp_pub.publish(sp);
		vehicle_angular_velocity_s gyro{};

		for (int i = 0; i < 3; i++) {
			gyro.xyz[i] = sequence.next(-0.5f, 0.5f);
			gyro.xyz_derivative[i] = sequence.next(-2.f, 2.f);
		}

		gyro.timestamp = gyro.timestamp_sample = hrt_absolute_time();
		gyro_pub.publish(gyro);
		queue.settle();
		vehicle_torque_setpoint_s torque;
		published += torque_sub.update(&torque) ? 1 : 0;
	};

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, cycle, published);

	if (published != kCountedCycles) {
		fprintf(stderr, "%d of %d cycles published a torque setpoint\n", published, kCountedCycles);
		return 1;
	}

	return 0;
}

// The standard type, armed and flying, in forward flight (reached on the ground first) or in a
// front transition that does not end within the run (no airspeed, long open-loop time). Fails
// when a cycle publishes no torque or the phase is not the one measured.
int run_vtol(bool forward_flight, uint64_t *allocations)
{
	set_param("VT_TYPE", 2.f);
	set_param("VT_F_TR_OL_TM", 60.f);
	set_param("VT_TRANS_TIMEOUT", 60.f);
	set_param("VT_FWD_THRUST_EN", 4.f); // pusher assist in the hover path

	if (vyr_bench::run_command(vtol_att_control_main, "vtol_att_control", "start") != 0) {
		fprintf(stderr, "vtol_att_control did not start\n");
		return 1;
	}

	vEDO::Publication<vehicle_command_s> command_pub{ORB_ID(vehicle_command)};
	vEDO::Publication<vehicle_attitude_s> att_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<vehicle_attitude_setpoint_s> mc_sp_pub{ORB_ID(mc_virtual_attitude_setpoint)};
	vEDO::Publication<vehicle_attitude_setpoint_s> fw_sp_pub{ORB_ID(fw_virtual_attitude_setpoint)};
	vEDO::Publication<vehicle_thrust_setpoint_s> mc_thrust_pub{ORB_ID(vehicle_thrust_setpoint_virtual_mc)};
	vEDO::Publication<vehicle_thrust_setpoint_s> fw_thrust_pub{ORB_ID(vehicle_thrust_setpoint_virtual_fw)};
	vEDO::Publication<vehicle_torque_setpoint_s> mc_torque_pub{ORB_ID(vehicle_torque_setpoint_virtual_mc)};
	vEDO::Publication<vehicle_torque_setpoint_s> fw_torque_pub{ORB_ID(vehicle_torque_setpoint_virtual_fw)};
	vEDO::Subscription torque_sub{ORB_ID(vehicle_torque_setpoint), 1};
	vEDO::Subscription vtol_status_sub{ORB_ID(vtol_vehicle_status)};
	vyr_bench::QueueSettler queue{vyr::wq_configurations::rate_ctrl};
	vyr_bench::Sequence sequence;
	int published = 0;

	auto cycle = [&]() {
		vyr_test_clock_advance(kCycleUs);
		const hrt_abstime now = hrt_absolute_time();
		vehicle_attitude_s att{};
		Quatf(Eulerf(sequence.next(-0.3f, 0.3f), sequence.next(-0.2f, 0.2f), sequence.next(-3.f, 3.f))).copyTo(att.q);
		att.timestamp = att.timestamp_sample = now;
		att_pub.publish(att);

		vehicle_attitude_setpoint_s sp{};
		Quatf(Eulerf(sequence.next(-0.3f, 0.3f), sequence.next(-0.3f, 0.1f), sequence.next(-3.f, 3.f))).copyTo(sp.q_d);
		sp.thrust_body[2] = -sequence.next(0.4f, 0.7f);
		sp.timestamp = now;
		mc_sp_pub.publish(sp);
		sp.thrust_body[0] = sequence.next(0.3f, 0.8f);
		sp.thrust_body[2] = 0.f;
		fw_sp_pub.publish(sp);

		vehicle_thrust_setpoint_s thrust{};
		thrust.timestamp = thrust.timestamp_sample = now;
		thrust.xyz[2] = -sequence.next(0.4f, 0.7f);
		mc_thrust_pub.publish(thrust);
		thrust.xyz[2] = 0.f;
		thrust.xyz[0] = sequence.next(0.3f, 0.8f);
		fw_thrust_pub.publish(thrust);

		vehicle_torque_setpoint_s torque{};
		torque.timestamp = torque.timestamp_sample = now;

		for (int i = 0; i < 3; i++) {
			torque.xyz[i] = sequence.next(-0.3f, 0.3f);
		}

		fw_torque_pub.publish(torque);
		mc_torque_pub.publish(torque);
		queue.settle();
		vehicle_torque_setpoint_s out;
		published += torque_sub.update(&out) ? 1 : 0;
	};

	vehicle_command_s command{};
	command.command = vehicle_command_s::VEHICLE_CMD_DO_VTOL_TRANSITION;
	command.param1 = 4.f;

	if (forward_flight) {
		// On the ground the transition ends at once; then airborne.
		vehicle_land_detected_s land{};
		land.landed = true;
		vEDO::Publication<vehicle_land_detected_s> land_pub{ORB_ID(vehicle_land_detected)};
		land_pub.publish(land);
		cycle();
		command.timestamp = hrt_absolute_time();
		command_pub.publish(command);
		cycle();
		cycle();
		cycle();
		fixed_wing_in_flight(true);

	} else {
		// A transition is taken in the air only where the attitude is flown by the sticks; the
		// measured cycles then run it in position mode (climb rate controlled).
		fixed_wing_in_flight(true, true);
		cycle();
		command.timestamp = hrt_absolute_time();
		command_pub.publish(command);
		cycle();
		fixed_wing_in_flight(true);
	}

	*allocations = vyr_bench::measure(kWarmUpCycles, kCountedCycles, cycle, published);

	vtol_vehicle_status_s status{};
	vtol_status_sub.copy(&status);
	const uint8_t expected = forward_flight ? vtol_vehicle_status_s::VEHICLE_VTOL_STATE_FW
				 : vtol_vehicle_status_s::VEHICLE_VTOL_STATE_TRANSITION_TO_FW;

	if (status.vehicle_vtol_state != expected) {
		fprintf(stderr, "the phase is %d, not %d\n", status.vehicle_vtol_state, expected);
		return 1;
	}

	if (published != kCountedCycles) {
		fprintf(stderr, "%d of %d cycles published the surfaces' torque\n", published, kCountedCycles);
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
	int result = 1;

	if (workload == "fw_att_control_cycle") {
		result = run_fw_att_control(&allocations);

	} else if (workload == "fw_rate_control_cycle") {
		result = run_fw_rate_control(&allocations);

	} else if (workload == "vtol_standard_forward_flight") {
		result = run_vtol(true, &allocations);

	} else if (workload == "vtol_standard_transition") {
		result = run_vtol(false, &allocations);

	} else {
		fprintf(stderr, "unknown workload %s\n", workload.c_str());
	}

	if (result != 0) {
		return 1;
	}

	printf("units: cycle=%d\n", kCountedCycles);
	printf("heap allocations in the measured cycles: %llu\n", static_cast<unsigned long long>(allocations));
	return allocations == 0 ? 0 : 1;
}

void BM_fixed_wing_attitude_controllers(benchmark::State &state)
{
	RollController roll;
	PitchController pitch;
	YawController yaw;
	roll.set_max_rate(1.2f);
	pitch.set_max_rate_pos(1.f);
	pitch.set_max_rate_neg(1.f);
	yaw.set_max_rate(0.9f);
	vyr_bench::Sequence sequence;

	for (auto _ : state) {
		const float r = sequence.next(-0.5f, 0.5f);
		const float p = sequence.next(-0.2f, 0.2f);
		const float r_sp = sequence.next(-0.6f, 0.6f);
		benchmark::DoNotOptimize(roll.control_roll(r_sp, yaw.get_euler_rate_setpoint(), r, p));
		benchmark::DoNotOptimize(pitch.control_pitch(0.1f, yaw.get_euler_rate_setpoint(), r, p));
		benchmark::DoNotOptimize(yaw.control_yaw(r_sp, pitch.get_euler_rate_setpoint(), r, p, 15.f));
	}
}
BENCHMARK(BM_fixed_wing_attitude_controllers);

} // namespace

int main(int argc, char **argv)
{
	vyr_tim2_reset();
	vyr_test_clock_enable(1000000);
	hrt_init();
	vedo_start();
	param_init();
	vyr::WorkQueueManagerStart();

	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		return count(argv[2]);
	}

	benchmark::Initialize(&argc, argv);

	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
