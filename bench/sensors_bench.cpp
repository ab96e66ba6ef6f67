/*
 * Costs of the sensor pipeline's IMU path:
 * - IntegratorConing::put for one 3-axis sample (an integral taken every 5 samples);
 * - one VehicleIMU cycle on 8-sample FIFO bursts (200 Hz records of 1600 Hz samples: one
 *   accelerometer and one gyro record integrated, calibrated and published per cycle);
 * - one voter cycle with 3 IMUs (a new integrated sample of each read, voted, sensor_combined
 *   filled and the voting status published).
 *
 * Run plainly for times (Google Benchmark). `sensors_bench --count <workload>` runs a workload
 * with only its measured part inside count_workload(), and prints its units, so that
 * Tools/bench/callgrind_budget.py counts those instructions with callgrind and holds them to the
 * budgets in bench/CMakeLists.txt. Workloads: coning, vehicle_imu, voter.
 *
 * Everything runs in the calling thread: no work-queue manager is started, so the work items stay
 * detached from their queues and nothing else runs them.
 */
#include <drivers/drv_hrt.h>
#include <lib/drivers/accelerometer/VyrAccelerometer.hpp>
#include <lib/drivers/gyroscope/VyrGyroscope.hpp>
#include <lib/parameters/param.h>
#include <modules/sensors/vehicle_imu/Integrator.hpp>
#include <modules/sensors/vehicle_imu/VehicleIMU.hpp>
#include <modules/sensors/voted_sensors_update/VotedSensorsUpdate.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

constexpr uint32_t kDeviceId = 2u | (1u << 3) | (0x37u << 16);
constexpr int kConingSamples = 100000;
constexpr int kImuCycles = 2000;

// Samples of a turning rate, computed once.
const matrix::Vector3f &sample(int i)
{
	static matrix::Vector3f table[1024];
	static bool filled = false;

	if (!filled) {
		for (int k = 0; k < 1024; k++) {
			const float t = static_cast<float>(k) * 0.001f;
			table[k] = matrix::Vector3f{sinf(t), cosf(t), 0.1f * t};
		}

		filled = true;
	}

	return table[i & 1023];
}

// The IMU of the measured cycles: publishing objects fed with bursts of 8 samples every 5 ms,
// and the unit integrating them.
class ImuCycle
{
public:
	ImuCycle()
	{
		_accel.set_scale(16.f * 9.80665f / 32768.f);
		_gyro.set_scale(34.906586f / 32768.f);
		_imu = std::make_unique<sensors::VehicleIMU>(0, 0, 0, vyr::wq_configurations::INS0);
		_imu->Start();

		// Until the unit has measured the intervals and publishes.
		for (int i = 0; i < 40; i++) {
			next();
			_imu->Run();
		}
	}

	// The records of the next 5 ms, outside the measured part.
	void next()
	{
		vyr_test_clock_advance(5000);
		const uint64_t now = hrt_absolute_time();
		sensor_accel_fifo_s accel{};
		sensor_gyro_fifo_s gyro{};
		accel.timestamp_sample = gyro.timestamp_sample = now;
		accel.dt = gyro.dt = 625.f;
		accel.samples = gyro.samples = 8;

		for (int i = 0; i < 8; i++) {
			_n++;
			accel.x[i] = static_cast<int16_t>(_n % 7);
			accel.y[i] = static_cast<int16_t>(-(_n % 5));
			accel.z[i] = static_cast<int16_t>(-2048 + _n % 3);
			gyro.x[i] = static_cast<int16_t>(_n % 11);
			gyro.y[i] = static_cast<int16_t>(_n % 13 - 6);
			gyro.z[i] = static_cast<int16_t>(100 + _n % 3);
		}

		_accel.updateFIFO(accel);
		_gyro.updateFIFO(gyro);
	}

	sensors::VehicleIMU &imu() { return *_imu; }

private:
	VyrAccelerometer _accel{kDeviceId};
	VyrGyroscope _gyro{kDeviceId};
	std::unique_ptr<sensors::VehicleIMU> _imu;
	int _n{0};
};

ImuCycle &imu_cycle()
{
	static ImuCycle cycle;
	return cycle;
}

// Three IMUs' integrated samples and the voter reading them.
class VoterCycle
{
public:
	VoterCycle()
	{
		for (int i = 0; i < kImus; i++) {
			// The raw sensors only have to exist for the voter to take the IMU in.
			_accel[i].advertise();
			_gyro[i].advertise();
		}

		_voter = std::make_unique<sensors::VotedSensorsUpdate>(nullptr, false, _imu_sub);

		for (int i = 0; i < 10; i++) {
			next();
			_voter->sensorsPoll(_combined);
		}
	}

	// The next integrated sample of every IMU, outside the measured part.
	void next()
	{
		vyr_test_clock_advance(5000);
		_n++;

		for (int i = 0; i < kImus; i++) {
			vehicle_imu_s imu{};
			imu.timestamp_sample = hrt_absolute_time();
			imu.accel_device_id = imu.gyro_device_id = kDeviceId + (static_cast<uint32_t>(i) << 3);
			imu.delta_angle[0] = 0.0001f * static_cast<float>((_n + i) % 7);
			imu.delta_angle[2] = 0.0005f;
			imu.delta_velocity[1] = 0.001f * static_cast<float>((_n + i) % 5);
			imu.delta_velocity[2] = -0.049f;
			imu.delta_angle_dt = imu.delta_velocity_dt = 5000;
			imu.timestamp = hrt_absolute_time();
			_imu_pub[i].publish(imu);

			vehicle_imu_status_s status{};
			status.timestamp = hrt_absolute_time();
			_status_pub[i].publish(status);
		}
	}

	void run() { _voter->sensorsPoll(_combined); }
	const sensor_combined_s &combined() const { return _combined; }

private:
	static constexpr int kImus = 3;

	class Idle : public vyr::WorkItem
	{
	public:
		Idle() : WorkItem("voter_bench", vyr::wq_configurations::nav_and_controllers) {}
		void Run() override {}
	} _idle;

	vEDO::PublicationMulti<sensor_accel_s> _accel[kImus] {vEDO::PublicationMulti<sensor_accel_s>{ORB_ID(sensor_accel)}, vEDO::PublicationMulti<sensor_accel_s>{ORB_ID(sensor_accel)},
		vEDO::PublicationMulti<sensor_accel_s>{ORB_ID(sensor_accel)}};
	vEDO::PublicationMulti<sensor_gyro_s> _gyro[kImus] {vEDO::PublicationMulti<sensor_gyro_s>{ORB_ID(sensor_gyro)}, vEDO::PublicationMulti<sensor_gyro_s>{ORB_ID(sensor_gyro)},
		vEDO::PublicationMulti<sensor_gyro_s>{ORB_ID(sensor_gyro)}};
	vEDO::PublicationMulti<vehicle_imu_s> _imu_pub[kImus] {vEDO::PublicationMulti<vehicle_imu_s>{ORB_ID(vehicle_imu)}, vEDO::PublicationMulti<vehicle_imu_s>{ORB_ID(vehicle_imu)},
		vEDO::PublicationMulti<vehicle_imu_s>{ORB_ID(vehicle_imu)}};
	vEDO::PublicationMulti<vehicle_imu_status_s> _status_pub[kImus] {vEDO::PublicationMulti<vehicle_imu_status_s>{ORB_ID(vehicle_imu_status)}, vEDO::PublicationMulti<vehicle_imu_status_s>{ORB_ID(vehicle_imu_status)},
		vEDO::PublicationMulti<vehicle_imu_status_s>{ORB_ID(vehicle_imu_status)}};
	vEDO::SubscriptionCallbackWorkItem _imu_sub[sensors::MAX_SENSOR_COUNT] {
		{&_idle, ORB_ID(vehicle_imu), 0}, {&_idle, ORB_ID(vehicle_imu), 1},
		{&_idle, ORB_ID(vehicle_imu), 2}, {&_idle, ORB_ID(vehicle_imu), 3}};
	std::unique_ptr<sensors::VotedSensorsUpdate> _voter;
	sensor_combined_s _combined{};
	int _n{0};
};

VoterCycle &voter_cycle()
{
	static VoterCycle cycle;
	return cycle;
}

sensors::IntegratorConing &coning_integrator()
{
	static sensors::IntegratorConing integrator;
	integrator.set_reset_samples(5);
	return integrator;
}

void BM_coning_put(benchmark::State &state)
{
	sensors::IntegratorConing &integrator = coning_integrator();
	matrix::Vector3f integral;
	uint32_t dt = 0;
	int i = 0;

	for (auto _ : state) {
		integrator.put(sample(i++), 0.001f);
		integrator.reset(integral, dt);
		benchmark::DoNotOptimize(integral);
	}
}
BENCHMARK(BM_coning_put);

void BM_vehicle_imu_cycle(benchmark::State &state)
{
	ImuCycle &cycle = imu_cycle();

	for (auto _ : state) {
		state.PauseTiming();
		cycle.next();
		state.ResumeTiming();
		cycle.imu().Run();
	}
}
BENCHMARK(BM_vehicle_imu_cycle);

void BM_voter_cycle(benchmark::State &state)
{
	VoterCycle &cycle = voter_cycle();

	for (auto _ : state) {
		state.PauseTiming();
		cycle.next();
		state.ResumeTiming();
		cycle.run();
	}
}
BENCHMARK(BM_voter_cycle);

void platform_start()
{
	vyr_tim2_reset();
	vyr_test_clock_enable(0);
	hrt_init();
	vyr_test_clock_advance(10'000'000);
	vedo_start();
	param_init();
}

} // namespace

// The function callgrind counts (--toggle-collect), once per unit of work; everything it calls is
// included.
extern "C" __attribute__((noinline)) void count_workload(const char *workload, int index)
{
	if (workload[0] == 'c') {
		static matrix::Vector3f integral;
		static uint32_t dt = 0;
		sensors::IntegratorConing &integrator = coning_integrator();
		integrator.put(sample(index), 0.001f);
		integrator.reset(integral, dt);

	} else if (workload[0] == 'v' && workload[1] == 'e') {
		imu_cycle().imu().Run();

	} else {
		voter_cycle().run();
	}
}

int main(int argc, char **argv)
{
	platform_start();

	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		const std::string w = argv[2];

		if (w == "coning") {
			sample(0); // the table, outside the counted part

			vyr_bench::start_counting();

			for (int i = 0; i < kConingSamples; i++) {
				count_workload("coning", i);
			}

			printf("units: sample=%d\n", kConingSamples);
			return 0;
		}

		if (w == "vehicle_imu") {
			ImuCycle &cycle = imu_cycle();
			vEDO::Subscription published{ORB_ID(vehicle_imu), static_cast<uint8_t>(cycle.imu().vehicle_imu_instance())};
			vehicle_imu_s record;
			published.update(&record);
			int records = 0;

			vyr_bench::start_counting();

			for (int i = 0; i < kImuCycles; i++) {
				cycle.next();
				count_workload("vehicle_imu", i);
				records += published.update(&record) ? 1 : 0;
			}

			// Every cycle must have published its integral, or the count means nothing.
			if (records != kImuCycles || record.delta_angle_dt != 5000) {
				fprintf(stderr, "vehicle_imu: %d of %d cycles published\n", records, kImuCycles);
				return 1;
			}

			printf("units: cycle=%d\n", kImuCycles);
			return 0;
		}

		if (w == "voter") {
			VoterCycle &cycle = voter_cycle();
			uint64_t previous = cycle.combined().timestamp;

			vyr_bench::start_counting();

			for (int i = 0; i < kImuCycles; i++) {
				cycle.next();
				count_workload("voter", i);

				// Every cycle must have voted a new sample, or the count means nothing.
				if (cycle.combined().timestamp == previous) {
					fprintf(stderr, "voter: no new sample in cycle %d\n", i);
					return 1;
				}

				previous = cycle.combined().timestamp;
			}

			printf("units: cycle=%d\n", kImuCycles);
			return 0;
		}

		return 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
