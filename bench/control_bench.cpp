/*
 * Control costs per gyro sample (benchmarks CTL-1 and CTL-2):
 * - RateControl::update, the rate PID alone;
 * - one mc_rate_control cycle (a gyro sample in, thrust, torque and rate_ctrl_status out);
 * - one control_allocator cycle (a torque setpoint in, motor commands and status out) for 4, 6
 *   and 12 motors with MC_AIRMODE 0, 1 and 2, on torque and thrust setpoints that often
 *   saturate the motors;
 * - the rate controller and the allocator together on the default quadcopter, per gyro sample:
 *   the share of the gyro-to-motor path that this subsystem owns;
 * - CTL-2, the chain from the gyro to the pulses, per gyro sample (one FIFO read: a record of 2
 *   samples at 800 Hz): the angular-velocity filter, the rate controller, the allocator and the
 *   PWM driver (mixing library and timer outputs) of the default quadcopter, armed, all on
 *   wq:rate_ctrl, per stage (callgrind counts inside each stage's Run()).
 *
 * Run plainly for times of the pure computations (Google Benchmark). `control_bench --count
 * <workload>` runs one workload and prints its units, so that Tools/bench/callgrind_budget.py can
 * count its instructions with callgrind and hold them to the budgets in bench/CMakeLists.txt.
 * The module cycles run on their work queue as in flight, driven by publications; callgrind
 * counts inside their Run() (--collect), from the end of the warm-up on (its counters are zeroed
 * there). A counting allocator watches the measured cycles: any
 * heap allocation in them makes the program fail.
 *
 * Workloads: rate_control_update, mc_rate_control_cycle, control_allocator_<4|6|12>_airmode<0|1|2>,
 * gyro_to_motors, gyro_to_pulses.
 */

#include <drivers/drv_hrt.h>
#include <lib/control_allocation/control_allocation_sequential_desaturation.hpp>
#include <lib/parameters/param.h>
#include <lib/rate_control/rate_control.hpp>
#include <modules/sensors/vehicle_angular_velocity/VehicleAngularVelocity.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/actuator_armed.h>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/actuator_outputs.h>
#include <vEDO/vEDO.h>
#include <vEDO/topics/vehicle_angular_velocity.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>
#include <vEDO/topics/vehicle_torque_setpoint.h>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include "support/bench_main.h"
#include "support/count_start.h"
#include "support/platform.h"
#include "support/counting_allocator.h"
#include "support/gyro_fifo_source.h"
#include "support/rate_controlled_flight.h"
#include "support/set_param.h"
#include "support/rig.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <math.h>
#include <stdio.h>
#include <memory>
#include <string.h>
#include <string>

extern "C" int mc_rate_control_main(int argc, char *argv[]);
extern "C" int control_allocator_main(int argc, char *argv[]);
extern "C" int pwm_out_main(int argc, char *argv[]);

namespace
{

using vyr_bench::set_param;

// The warm-up covers more than the rate controller's 0.5 s control-power window: a topic's first
// publication allocates its ring once, which is start-up, not the cycle.
constexpr int kWarmUpSamples = 500;
constexpr int kCountedSamples = 2000;
constexpr uint64_t kGyroIntervalUs = 1250; // 800 Hz

// n rotors evenly on a circle of 0.2 m, alternating spin directions.
void set_rotors(int count)
{
	set_param("CA_ROTOR_COUNT", static_cast<float>(count));

	for (int i = 0; i < count; i++) {
		const float angle = (0.25f + static_cast<float>(i)) * 2.f * static_cast<float>(M_PI) / static_cast<float>(count);
		char name[32];
		snprintf(name, sizeof(name), "CA_ROTOR%d_PX", i);
		set_param(name, 0.2f * cosf(angle));
		snprintf(name, sizeof(name), "CA_ROTOR%d_PY", i);
		set_param(name, 0.2f * sinf(angle));
		snprintf(name, sizeof(name), "CA_ROTOR%d_KM", i);
		set_param(name, (i % 2 == 0) ? 0.05f : -0.05f);
	}
}

// A deterministic sequence of setpoints that often drives motors past their limits.

// Publishes gyro samples one by one and waits for the cycles each one starts.
uint64_t run_gyro_samples(int samples, int settles, bool counted)
{
	vyr_bench::RateControlledFlight flight;
	vEDO::Publication<vehicle_angular_velocity_s> gyro_pub{ORB_ID(vehicle_angular_velocity)};
	vyr_bench::QueueSettler queue{vyr::wq_configurations::rate_ctrl};
	vyr_bench::Sequence sequence;
	flight.publish();

	auto sample = [&]() {
		vyr_test_clock_advance(kGyroIntervalUs);
		vehicle_angular_velocity_s gyro{};
		gyro.timestamp_sample = hrt_absolute_time();
		gyro.xyz[0] = sequence.next(-2.f, 2.f);
		gyro.xyz[1] = sequence.next(-2.f, 2.f);
		gyro.xyz[2] = sequence.next(-1.f, 1.f);
		gyro.xyz_derivative[0] = sequence.next(-20.f, 20.f);
		gyro.xyz_derivative[1] = sequence.next(-20.f, 20.f);
		gyro.timestamp = gyro.timestamp_sample;
		gyro_pub.publish(gyro);

		for (int s = 0; s < settles; s++) {
			queue.settle();
		}
	};

	for (int i = 0; i < kWarmUpSamples; i++) {
		sample();
	}

	if (counted) {
		// Counted from here: the warm-up's cycles are not part of the measurement.
		CALLGRIND_ZERO_STATS;
		vyr_bench::counting_allocator_start();
	}

	for (int i = 0; i < samples; i++) {
		sample();
	}

	return counted ? vyr_bench::counting_allocator_stop() : 0;
}

// Publishes gyro records one by one through the angular-velocity filter on rate_ctrl and waits
// for the four cycles each one starts (filter, rate controller, allocator, outputs); fails when a
// record does not reach the motor commands and the outputs.
int run_gyro_records(int records, uint64_t *allocations)
{
	set_param("IMU_GYRO_RATEMAX", 800.f); // the multicopter default: every record published
	vyr_bench::RateControlledFlight flight;
	vyr_bench::GyroFifoSource gyro;
	vyr_bench::QueueSettler queue{vyr::wq_configurations::rate_ctrl};
	flight.publish();
	gyro.publish_status();
	gyro.publish_record();
	auto filter = std::make_unique<sensors::VehicleAngularVelocity>();

	if (!filter->Start()) {
		fprintf(stderr, "the angular-velocity filter did not start\n");
		return 1;
	}

	vEDO::Subscription motors{ORB_ID(actuator_motors)};
	vEDO::Subscription outputs{ORB_ID(actuator_outputs)};
	actuator_motors_s motor_record{};
	actuator_outputs_s output_record{};
	int commanded = 0;
	int output = 0;

	auto record = [&]() {
		vyr_test_clock_advance(vyr_bench::GyroFifoSource::kRecordIntervalUs);
		gyro.publish_record();

		for (int s = 0; s < 4; s++) {
			queue.settle();
		}

		commanded += motors.update(&motor_record) ? 1 : 0;
		output += outputs.update(&output_record) ? 1 : 0;
	};

	for (int i = 0; i < kWarmUpSamples; i++) {
		record();
	}

	commanded = 0;
	output = 0;
	// Counted from here: the warm-up's cycles are not part of the measurement.
	CALLGRIND_ZERO_STATS;
	vyr_bench::counting_allocator_start();

	for (int i = 0; i < records; i++) {
		record();
	}

	*allocations = vyr_bench::counting_allocator_stop();
	filter->Stop();

	if (commanded != records || output != records) {
		fprintf(stderr, "of %d gyro records %d reached the motor commands, %d the outputs\n", records, commanded, output);
		return 1;
	}

	return 0;
}

// Publishes torque and thrust setpoints one by one and waits for each allocation.
uint64_t run_torque_setpoints(int setpoints, bool counted)
{
	vEDO::Publication<vehicle_thrust_setpoint_s> thrust_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::Publication<vehicle_torque_setpoint_s> torque_pub{ORB_ID(vehicle_torque_setpoint)};
	vyr_bench::QueueSettler queue{vyr::wq_configurations::rate_ctrl};
	vyr_bench::Sequence sequence;

	auto setpoint = [&]() {
		vyr_test_clock_advance(kGyroIntervalUs);
		vehicle_thrust_setpoint_s thrust{};
		thrust.xyz[2] = sequence.next(-0.95f, -0.05f);
		thrust.timestamp_sample = hrt_absolute_time();
		thrust.timestamp = thrust.timestamp_sample;
		thrust_pub.publish(thrust);

		vehicle_torque_setpoint_s torque{};
		torque.xyz[0] = sequence.next(-0.4f, 0.4f);
		torque.xyz[1] = sequence.next(-0.4f, 0.4f);
		torque.xyz[2] = sequence.next(-0.3f, 0.3f);
		torque.timestamp_sample = thrust.timestamp_sample;
		torque.timestamp = thrust.timestamp;
		torque_pub.publish(torque);
		queue.settle();
	};

	for (int i = 0; i < kWarmUpSamples; i++) {
		setpoint();
	}

	if (counted) {
		// Counted from here: the warm-up's cycles are not part of the measurement.
		CALLGRIND_ZERO_STATS;
		vyr_bench::counting_allocator_start();
	}

	for (int i = 0; i < setpoints; i++) {
		setpoint();
	}

	return counted ? vyr_bench::counting_allocator_stop() : 0;
}

// The one function callgrind counts for the library workload (--toggle-collect).
extern "C" __attribute__((noinline)) void count_workload(int samples)
{
	RateControl rate_control;
	rate_control.setPidGains(matrix::Vector3f(0.15f, 0.15f, 0.2f), matrix::Vector3f(0.2f, 0.2f, 0.1f),
				 matrix::Vector3f(0.003f, 0.003f, 0.f));
	rate_control.setIntegratorLimit(matrix::Vector3f(0.3f, 0.3f, 0.3f));
	vyr_bench::Sequence sequence;
	matrix::Vector3f sum;

	for (int i = 0; i < samples; i++) {
		const matrix::Vector3f rate(sequence.next(-2.f, 2.f), sequence.next(-2.f, 2.f), sequence.next(-1.f, 1.f));
		sum += rate_control.update(rate, matrix::Vector3f(0.5f, -0.3f, 0.2f), matrix::Vector3f(), 0.00125f, false);
	}

	benchmark::DoNotOptimize(sum);
}

// Runs a workload once; 0 when it ran without heap allocation in its measured part.
int count(const std::string &workload)
{
	// Before the warm-up, whose counters are zeroed at its end (see count_start.h).
	vyr_bench::start_counting();
	param_reset_all();
	set_rotors(4);
	uint64_t allocations = 0;

	if (workload == "rate_control_update") {
		vyr_bench::counting_allocator_start();
		count_workload(kCountedSamples);
		allocations = vyr_bench::counting_allocator_stop();

	} else if (workload == "mc_rate_control_cycle") {
		vyr_bench::run_command(mc_rate_control_main, "mc_rate_control", "start");
		allocations = run_gyro_samples(kCountedSamples, 1, true);

	} else if (workload == "gyro_to_motors") {
		vyr_bench::run_command(control_allocator_main, "control_allocator", "start");
		vyr_bench::run_command(mc_rate_control_main, "mc_rate_control", "start");
		allocations = run_gyro_samples(kCountedSamples, 2, true);

	} else if (workload == "gyro_to_pulses") {
		// The default airframe's outputs: motors 1-4 on outputs 1-4, 1100 to 1900 us, armed.
		for (int n = 1; n <= 4; n++) {
			char name[32];
			snprintf(name, sizeof(name), "PWM_MAIN_FUNC%d", n);
			set_param(name, 100.f + n);
			snprintf(name, sizeof(name), "PWM_MAIN_MIN%d", n);
			set_param(name, 1100.f);
			snprintf(name, sizeof(name), "PWM_MAIN_MAX%d", n);
			set_param(name, 1900.f);
		}

		vyr_bench::run_command(control_allocator_main, "control_allocator", "start");
		vyr_bench::run_command(mc_rate_control_main, "mc_rate_control", "start");
		vyr_bench::run_command(pwm_out_main, "pwm_out", "start");
		// The driver's first cycle on hp_default moves it to rate_ctrl, where it sets up its
		// functions; armed only then (functions are not set up while armed).
		vyr_bench::QueueSettler hp_default{vyr::wq_configurations::hp_default};
		vyr_bench::QueueSettler rate_ctrl{vyr::wq_configurations::rate_ctrl};
		hp_default.settle();
		rate_ctrl.settle();

		actuator_armed_s armed{};
		armed.armed = true;
		armed.timestamp = hrt_absolute_time();
		vEDO::Publication<actuator_armed_s> armed_pub{ORB_ID(actuator_armed)};
		armed_pub.publish(armed);

		if (run_gyro_records(kCountedSamples, &allocations) != 0) {
			return 1;
		}

	} else {
		int motors = 0;
		int airmode = 0;

		if (sscanf(workload.c_str(), "control_allocator_%d_airmode%d", &motors, &airmode) != 2) {
			fprintf(stderr, "unknown workload %s\n", workload.c_str());
			return 1;
		}

		set_rotors(motors);
		set_param("MC_AIRMODE", static_cast<float>(airmode));
		vyr_bench::run_command(control_allocator_main, "control_allocator", "start");
		allocations = run_torque_setpoints(kCountedSamples, true);
	}

	printf("units: sample=%d\n", kCountedSamples);
	printf("heap allocations in the measured cycles: %llu\n", static_cast<unsigned long long>(allocations));
	return allocations == 0 ? 0 : 1;
}

void BM_rate_control_update(benchmark::State &state)
{
	RateControl rate_control;
	rate_control.setPidGains(matrix::Vector3f(0.15f, 0.15f, 0.2f), matrix::Vector3f(0.2f, 0.2f, 0.1f),
				 matrix::Vector3f(0.003f, 0.003f, 0.f));
	rate_control.setIntegratorLimit(matrix::Vector3f(0.3f, 0.3f, 0.3f));
	vyr_bench::Sequence sequence;

	for (auto _ : state) {
		const matrix::Vector3f rate(sequence.next(-2.f, 2.f), sequence.next(-2.f, 2.f), sequence.next(-1.f, 1.f));
		benchmark::DoNotOptimize(rate_control.update(rate, matrix::Vector3f(0.5f, -0.3f, 0.2f), matrix::Vector3f(),
					 0.00125f, false));
	}
}
BENCHMARK(BM_rate_control_update);

// The allocation step alone (mix, desaturation, clip) for n rotors and an air mode.
void BM_sequential_desaturation(benchmark::State &state)
{
	const int motors = static_cast<int>(state.range(0));
	set_param("MC_AIRMODE", static_cast<float>(state.range(1)));

	ControlAllocationSequentialDesaturation allocation;
	allocation.updateParameters();
	allocation.setNormalizeRPY(true);
	ControlAllocation::EffectivenessMatrix effectiveness;

	for (int i = 0; i < motors; i++) {
		const float angle = (0.25f + static_cast<float>(i)) * 2.f * static_cast<float>(M_PI) / static_cast<float>(motors);
		const matrix::Vector3f position(0.2f * cosf(angle), 0.2f * sinf(angle), 0.f);
		const matrix::Vector3f axis(0.f, 0.f, -1.f);
		const matrix::Vector3f moment = position.cross(axis) * 6.5f - axis * (6.5f * ((i % 2 == 0) ? 0.05f : -0.05f));

		for (int r = 0; r < 3; r++) {
			effectiveness(r, i) = moment(r);
		}

		effectiveness(ControlAllocation::THRUST_Z, i) = -6.5f;
	}

	ControlAllocation::ActuatorVector max;

	for (int i = 0; i < motors; i++) {
		max(i) = 1.f;
	}

	allocation.setActuatorMax(max);
	allocation.setEffectivenessMatrix(effectiveness, ControlAllocation::ActuatorVector(),
					  ControlAllocation::ActuatorVector(), motors, true);
	vyr_bench::Sequence sequence;

	for (auto _ : state) {
		ControlAllocation::ControlVector c;
		c(0) = sequence.next(-0.4f, 0.4f);
		c(1) = sequence.next(-0.4f, 0.4f);
		c(2) = sequence.next(-0.3f, 0.3f);
		c(5) = sequence.next(-0.95f, -0.05f);
		allocation.setControlSetpoint(c);
		allocation.allocate();
		allocation.clipActuatorSetpoint();
		benchmark::DoNotOptimize(allocation.getActuatorSetpoint());
	}

	param_reset_all();
}
BENCHMARK(BM_sequential_desaturation)->ArgsProduct({{4, 6, 12}, {0, 1, 2}});

} // namespace

int main(int argc, char **argv)
{
	vyr_bench::start_platform();

	if (const char *workload = vyr_bench::count_argument(argc, argv)) {
		return count(workload);
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
