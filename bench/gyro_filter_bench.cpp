/*
 * Costs of the gyro filters:
 * - one VehicleAngularVelocity cycle per 3-axis sample, on the host board's gyro records (bursts
 *   of 2 samples at 800 Hz from a 1600 Hz gyro, every record published as on the default
 *   airframe), for the low-pass only; with two static notches; with nine FFT notches too; the
 *   default dynamic configuration (8 ESCs x 3 harmonics, 9 FFT notches, 2 static notches and the
 *   low-pass: 90 biquads per 3-axis sample); the worst case (10 harmonics: 258 biquads);
 * - the gyro-to-motor road on the default quadcopter: one gyro record through the angular-velocity
 *   filter, the rate controller and the control allocator, with the filter's defaults (the
 *   low-pass only) and with the default dynamic configuration;
 * - the gyro FFT module on 8 kHz bursts of 8 with two vibrations: per transform of 512 points,
 *   the whole sample intake that led to it, the window, the transform and the peak search (the
 *   transform and window alone are also timed).
 *
 * Run plainly for times (Google Benchmark; the filter cycles run in the calling thread).
 * `gyro_filter_bench --count <workload>` runs one workload and prints its units, so that
 * Tools/bench/callgrind_budget.py counts its instructions inside the named Run() functions and
 * holds them to the budgets in bench/CMakeLists.txt; the counts start after the warm-up (the
 * counters are zeroed there). A counting allocator watches the measured cycles: any heap allocation in them makes the program fail, as does a cycle that publishes
 * nothing or notches that are not all in place.
 *
 * Workloads: lowpass, static_notches, fft_notches, default_dynamic, worst_case, gyro_to_motors
 * (filter defaults), gyro_to_motors_dynamic, gyro_fft.
 */

#include "support/bench_main.h"
#include "support/count_start.h"
#include "support/platform.h"
#include "support/counting_allocator.h"
#include "support/gyro_fifo_source.h"
#include "support/rate_controlled_flight.h"
#include "support/set_param.h"
#include "support/rig.h"

#include <support/perf_value.h>

#include <drivers/drv_hrt.h>
#include <lib/drivers/device/SensorPublication.hpp>
#include <lib/parameters/param.h>
#include <lib/perf/perf_counter.h>
#include <lib/q15_fft/q15_fft.hpp>
#include <modules/sensors/vehicle_angular_velocity/VehicleAngularVelocity.hpp>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vEDO/topics/actuator_motors.h>
#include <vEDO/topics/sensor_selection.h>
#include <vyr/clock.h>
#include <vyr/tim.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <math.h>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" int mc_rate_control_main(int argc, char *argv[]);
extern "C" int control_allocator_main(int argc, char *argv[]);
extern "C" int gyro_fft_main(int argc, char *argv[]);

namespace
{

using vyr_bench::set_param;

using vyr_bench::GyroFifoSource;

constexpr uint32_t kDeviceId = GyroFifoSource::kDeviceId;
constexpr float kSampleRateHz = GyroFifoSource::kSampleRateHz;
constexpr int kSamplesPerRecord = GyroFifoSource::kSamplesPerRecord;
constexpr uint64_t kRecordIntervalUs = GyroFifoSource::kRecordIntervalUs;
constexpr int kWarmUpRecords = 2400;           // 3 s: every notch in place (one per axis per telemetry record)
constexpr int kCountedRecords = 2000;
constexpr float kScale = GyroFifoSource::kScale;

struct Setup {
	const char *name;
	int32_t dynamic_notches; // IMU_GYRO_DNF_EN
	bool static_notches;
	int32_t harmonics;
	int32_t rpm;             // of ESC 0; ESC e turns 100 e rpm faster
	uint64_t esc_notches;    // ESC-RPM filters in place after the warm-up
};

// The ESC speeds keep every harmonic below half the sample rate (a notch above it would be off).
const Setup kSetups[] {
	{"lowpass", 0, false, 3, 6000, 0},
	{"static_notches", 0, true, 3, 6000, 0},
	{"fft_notches", 2, true, 3, 6000, 0},
	{"default_dynamic", 3, true, 3, 6000, 8 * 3 * 3},
	{"worst_case", 3, true, 10, 2400, 8 * 10 * 3},
};

const Setup *find_setup(const std::string &name)
{
	for (const Setup &s : kSetups) {
		if (name == s.name) {
			return &s;
		}
	}

	return nullptr;
}

// The inputs of the angular-velocity filter: a vibrating gyro, its IMU status, ESC telemetry at
// 50 Hz and the FFT's peaks; and the filter itself.
class FilterRig
{
public:
	explicit FilterRig(const Setup &setup) : _setup(setup)
	{
		param_reset_all();
		set_param("IMU_GYRO_RATEMAX", 800.f); // the multicopter default: every record published
		set_param("IMU_GYRO_DNF_EN", static_cast<float>(setup.dynamic_notches));
		set_param("IMU_GYRO_DNF_HMC", static_cast<float>(setup.harmonics));

		if (setup.static_notches) {
			set_param("IMU_GYRO_NF0_FRQ", 60.f);
			set_param("IMU_GYRO_NF1_FRQ", 120.f);
		}

		publish_inputs();
		_gyro.publish_record();
		_filter = std::make_unique<sensors::VehicleAngularVelocity>();
		_filter->Start();
	}

	// The next record (and, every 20 ms, the telemetry and the FFT record).
	void next()
	{
		vyr_test_clock_advance(kRecordIntervalUs);

		if (++_records % 16 == 0) {
			publish_inputs();
		}

		_gyro.publish_record();
	}

	sensors::VehicleAngularVelocity &filter() { return *_filter; }

	// Whether every notch of the setup is in place.
	bool notches_in_place() const
	{
		return vyr_test::perf_value("vehicle_angular_velocity: gyro dynamic notch filter ESC RPM init") == _setup.esc_notches;
	}

private:
	void publish_inputs()
	{
		const uint64_t now = hrt_absolute_time();
		_gyro.publish_status();

		esc_status_s esc{};
		esc.timestamp = now;
		esc.esc_count = 8;
		esc.esc_online_flags = 0xff;

		for (int e = 0; e < 8; e++) {
			esc.esc[e].timestamp = now;
			esc.esc[e].esc_rpm = _setup.rpm + 100 * e;
		}

		_esc_pub.publish(esc);

		sensor_gyro_fft_s fft{};
		fft.timestamp = now;
		fft.device_id = kDeviceId;
		fft.sensor_sample_rate_hz = kSampleRateHz;
		fft.resolution_hz = kSampleRateHz / 512.f;

		for (int p = 0; p < 3; p++) {
			fft.peak_frequencies_x[p] = 90.f + 70.f * p;
			fft.peak_frequencies_y[p] = 95.f + 70.f * p;
			fft.peak_frequencies_z[p] = 100.f + 70.f * p;
		}

		_fft_pub.publish(fft);
	}

	const Setup &_setup;
	GyroFifoSource _gyro;
	uint32_t _records{0};
	vEDO::Publication<esc_status_s> _esc_pub{ORB_ID(esc_status)};
	vEDO::Publication<sensor_gyro_fft_s> _fft_pub{ORB_ID(sensor_gyro_fft)};
	std::unique_ptr<sensors::VehicleAngularVelocity> _filter;
};

// The filter cycles run here, in the calling thread: no work-queue manager runs, so the filter is
// not attached to a queue and nothing else runs it.
int count_filter(const Setup &setup)
{
	FilterRig rig(setup);
	vEDO::Subscription output{ORB_ID(vehicle_angular_velocity)};
	vehicle_angular_velocity_s record{};

	for (int i = 0; i < kWarmUpRecords; i++) {
		rig.next();
		rig.filter().Run();
	}

	if (!rig.notches_in_place()) {
		fprintf(stderr, "%s: not every ESC-RPM notch is in place\n", setup.name);
		return 1;
	}

	output.update(&record);
	int published = 0;
	CALLGRIND_ZERO_STATS;
	vyr_bench::counting_allocator_start();

	for (int i = 0; i < kCountedRecords; i++) {
		rig.next();
		rig.filter().Run();
		published += output.update(&record) ? 1 : 0;
	}

	const uint64_t allocations = vyr_bench::counting_allocator_stop();

	if (published != kCountedRecords) {
		fprintf(stderr, "%s: %d of %d cycles published\n", setup.name, published, kCountedRecords);
		return 1;
	}

	printf("units: sample=%d record=%d\n", kCountedRecords * kSamplesPerRecord, kCountedRecords);
	printf("heap allocations in the measured cycles: %llu\n", static_cast<unsigned long long>(allocations));
	return allocations == 0 ? 0 : 1;
}

// The road of a gyro record to the motors on rate_ctrl, as in flight.
int count_gyro_to_motors(const Setup &setup)
{
	vyr::WorkQueueManagerStart();
	FilterRig rig(setup);
	vyr_bench::run_command(control_allocator_main, "control_allocator", "start");
	vyr_bench::run_command(mc_rate_control_main, "mc_rate_control", "start");

	vyr_bench::RateControlledFlight flight;
	flight.publish();

	// A record wakes the filter, whose output wakes the rate controller, whose torque wakes the
	// allocator: three markers queued one after the other see the whole road done.
	vyr::WorkItemSingleShot marker{vyr::wq_configurations::rate_ctrl, [](void *) {}, nullptr};
	const auto record = [&rig, &marker]() {
		rig.next();

		for (int i = 0; i < 3; i++) {
			marker.ScheduleNow();
			marker.wait();
		}
	};

	for (int i = 0; i < kWarmUpRecords; i++) {
		record();
	}

	vEDO::Subscription motors{ORB_ID(actuator_motors)};
	actuator_motors_s motor_record{};
	motors.update(&motor_record);
	int commanded = 0;
	CALLGRIND_ZERO_STATS;
	vyr_bench::counting_allocator_start();

	for (int i = 0; i < kCountedRecords; i++) {
		record();
		commanded += motors.update(&motor_record) ? 1 : 0;
	}

	const uint64_t allocations = vyr_bench::counting_allocator_stop();

	if (commanded != kCountedRecords || !rig.notches_in_place()) {
		fprintf(stderr, "gyro_to_motors: %d of %d records reached the motors\n", commanded, kCountedRecords);
		return 1;
	}

	printf("units: record=%d\n", kCountedRecords);
	printf("heap allocations in the measured cycles: %llu\n", static_cast<unsigned long long>(allocations));
	return allocations == 0 ? 0 : 1;
}

// The gyro FFT module on hp_default, woken by 8 kHz bursts of 8 (every second burst).
int count_gyro_fft()
{
	vyr::WorkQueueManagerStart();
	param_reset_all();
	const uint32_t device_id = kDeviceId;
	device::SensorPublication<sensor_gyro_fifo_s> fifo_pub{ORB_ID::sensor_gyro_fifo};
	vEDO::PublicationMulti<vehicle_imu_status_s> status_pub{ORB_ID(vehicle_imu_status)};
	vEDO::Publication<sensor_selection_s> selection_pub{ORB_ID(sensor_selection)};
	uint64_t sample = 0;

	const auto burst = [&]() {
		vyr_test_clock_advance(1000);
		sensor_gyro_fifo_s fifo{};
		fifo.timestamp = hrt_absolute_time();
		fifo.timestamp_sample = fifo.timestamp;
		fifo.device_id = device_id;
		fifo.dt = 125.f;
		fifo.scale = kScale;
		fifo.samples = 8;

		for (int i = 0; i < 8; i++, sample++) {
			const double t = static_cast<double>(sample) / 8000.0;
			const double v = 0.8 * sin(2.0 * M_PI * 85.0 * t) + 0.3 * sin(2.0 * M_PI * 131.0 * t);
			fifo.x[i] = static_cast<int16_t>(lround(v / kScale));
			fifo.y[i] = static_cast<int16_t>(lround(0.5 * v / kScale));
			fifo.z[i] = static_cast<int16_t>(lround(-v / kScale));
		}

		fifo_pub.publish(fifo);
	};

	burst();
	vehicle_imu_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.gyro_device_id = device_id;
	status.gyro_rate_hz = 1000.f;
	status.gyro_raw_rate_hz = 8000.f;
	status_pub.publish(status);
	sensor_selection_s selection{};
	selection.timestamp = hrt_absolute_time();
	selection.gyro_device_id = device_id;
	selection_pub.publish(selection);

	if (vyr_bench::run_command(gyro_fft_main, "gyro_fft", "start") != 0) {
		fprintf(stderr, "gyro_fft did not start\n");
		return 1;
	}

	vyr::WorkItemSingleShot marker{vyr::wq_configurations::hp_default, [](void *) {}, nullptr};
	const auto record = [&]() {
		burst();
		marker.ScheduleNow();
		marker.wait();
	};

	for (int i = 0; i < 500; i++) {
		record();
	}

	const uint64_t transforms = vyr_test::perf_value("gyro_fft: FFT");
	CALLGRIND_ZERO_STATS;
	vyr_bench::counting_allocator_start();

	for (int i = 0; i < kCountedRecords; i++) {
		record();
	}

	const uint64_t allocations = vyr_bench::counting_allocator_stop();
	const uint64_t counted = vyr_test::perf_value("gyro_fft: FFT") - transforms;

	// Every axis transformed in turn, one each 128 samples of its own: about 3 per 16 bursts.
	if (counted < static_cast<uint64_t>(kCountedRecords) / 8) {
		fprintf(stderr, "gyro_fft: %llu transforms in %d bursts\n", static_cast<unsigned long long>(counted), kCountedRecords);
		return 1;
	}

	printf("units: fft=%llu\n", static_cast<unsigned long long>(counted));
	printf("heap allocations in the measured cycles: %llu\n", static_cast<unsigned long long>(allocations));
	return allocations == 0 ? 0 : 1;
}

// One 512-point transform with its window, in this thread.
void BM_fft_512(benchmark::State &state)
{
	q15_fft::RealFft fft;
	fft.init(512);
	static q15_fft::q15_t input[512];
	static q15_fft::q15_t window[512];
	static q15_fft::q15_t windowed[512];
	static q15_fft::q15_t output[514];

	for (int i = 0; i < 512; i++) {
		input[i] = static_cast<q15_fft::q15_t>(lround(8000.0 * sin(2.0 * M_PI * 5.4 * i / 512.0)));
		window[i] = q15_fft::float_to_q15(0.5f * (1.f - cosf(2.f * static_cast<float>(M_PI) * i / 511.f)));
	}

	for (auto _ : state) {
		q15_fft::multiply(input, window, windowed, 512);
		fft.forward(windowed, output);
		benchmark::DoNotOptimize(output);
	}
}
BENCHMARK(BM_fft_512);

void BM_angular_velocity_cycle(benchmark::State &state)
{
	const Setup &setup = kSetups[state.range(0)];
	state.SetLabel(setup.name);
	FilterRig rig(setup);

	for (int i = 0; i < kWarmUpRecords; i++) {
		rig.next();
		rig.filter().Run();
	}

	for (auto _ : state) {
		state.PauseTiming();
		rig.next();
		state.ResumeTiming();
		rig.filter().Run();
	}

	state.SetItemsProcessed(state.iterations() * kSamplesPerRecord);
}
BENCHMARK(BM_angular_velocity_cycle)->DenseRange(0, 4);

} // namespace

int main(int argc, char **argv)
{
	vyr_bench::start_platform(false);

	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		// Before the warm-up, whose counters are zeroed at its end (see count_start.h).
		vyr_bench::start_counting();
		const std::string workload = argv[2];

		if (workload == "gyro_to_motors") {
			return count_gyro_to_motors(*find_setup("lowpass"));
		}

		if (workload == "gyro_fft") {
			return count_gyro_fft();
		}

		if (workload == "gyro_to_motors_dynamic") {
			return count_gyro_to_motors(*find_setup("default_dynamic"));
		}

		const Setup *setup = find_setup(workload);

		if (setup == nullptr) {
			fprintf(stderr, "unknown workload %s\n", workload.c_str());
			return 1;
		}

		return count_filter(*setup);
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
