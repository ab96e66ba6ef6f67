/*
 * Costs of the magnetometer aggregation, of the magnetometer bias estimator's step and of the main
 * battery's update:
 * - one VehicleMagnetometer cycle with two sensors (a 100 Hz record of each calibrated, voted and
 *   summed; the mean published at 15 Hz; status and pre-flight disagreement published);
 * - FieldSensorBiasEstimator::updateEstimate for one sample (tumbling body, hard-iron offset);
 * - one AnalogBattery update from converter volts, with the battery model's step and the
 *   publication of battery_status (4S pack, capacity set, a varying load).
 *
 * Run plainly for times (Google Benchmark). `mag_battery_bench --count <workload>` runs a
 * workload with only its measured part inside count_workload() and prints its units, so that
 * Tools/bench/callgrind_budget.py holds its instructions to the budgets in bench/CMakeLists.txt.
 * Workloads: mag_cycle, bias_update, battery.
 *
 * Everything runs in the calling thread on the test clock.
 */
#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <modules/battery_status/analog_battery.h>
#include <modules/mag_bias_estimator/FieldSensorBiasEstimator.hpp>
#include <modules/sensors/vehicle_magnetometer/VehicleMagnetometer.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

constexpr int kBiasSamples = 10000;
constexpr int kBatteryUpdates = 2000;
constexpr int kMagCycles = 2000;

// Two compasses (external and internal) publishing at 100 Hz, and the aggregation reading them.
class MagCycle
{
public:
	MagCycle()
	{
		for (int i = 0; i < 2; i++) {
			_pub[i].advertise();
		}

		next();
	}

	// The next 10 ms: one record of each sensor (a slowly turning field, a little noise).
	void next()
	{
		vyr_test_clock_advance(10000);
		_k++;

		for (int i = 0; i < 2; i++) {
			sensor_mag_s mag{};
			mag.timestamp_sample = hrt_absolute_time();
			mag.device_id = kDeviceIds[i];
			mag.x = 0.2f * cosf(0.01f * static_cast<float>(_k)) + 0.001f * static_cast<float>(_k % 7);
			mag.y = 0.2f * sinf(0.01f * static_cast<float>(_k)) - 0.001f * static_cast<float>(_k % 5);
			mag.z = 0.4f + 0.01f * static_cast<float>(i);
			mag.temperature = NAN;
			mag.timestamp = hrt_absolute_time();
			_pub[i].publish(mag);
		}
	}

	sensors::VehicleMagnetometer &vm() { return _vm; }

private:
	static constexpr uint32_t kDeviceIds[2] {396809, 1u | (2u << 3) | (0x0Cu << 8) | (0x09u << 16)};
	vEDO::PublicationMulti<sensor_mag_s> _pub[2] {vEDO::PublicationMulti<sensor_mag_s>{ORB_ID(sensor_mag)},
		vEDO::PublicationMulti<sensor_mag_s>{ORB_ID(sensor_mag)}};
	sensors::VehicleMagnetometer _vm;
	int _k{0};
};

MagCycle &mag_cycle()
{
	static MagCycle cycle;
	return cycle;
}

// A body turning about x and y, seen by a compass with an offset (precomputed, outside the count).
struct FieldSample {
	matrix::Vector3f gyro;
	matrix::Vector3f field;
};

const FieldSample &field_sample(int i)
{
	static FieldSample samples[kBiasSamples];
	static bool made = false;

	if (!made) {
		for (int k = 0; k < kBiasSamples; k++) {
			const float t = static_cast<float>(k) * 0.02f;
			samples[k].gyro = matrix::Vector3f{0.5f * cosf(0.8f * t), 0.5f * sinf(0.8f * t), 0.f};
			samples[k].field = matrix::Vector3f{0.2f + 0.3f * cosf(0.4f * t), -0.1f + 0.3f * sinf(0.4f * t), 0.55f};
		}

		made = true;
	}

	return samples[i];
}

FieldSensorBiasEstimator &bias_estimator()
{
	static FieldSensorBiasEstimator estimator;
	return estimator;
}

void set_param(const char *name, int32_t value) { param_set_no_notification(param_find(name), &value); }
void set_param(const char *name, float value) { param_set_no_notification(param_find(name), &value); }

AnalogBattery &battery()
{
	static bool configured = false;

	if (!configured) {
		set_param("BAT1_N_CELLS", 4);
		set_param("BAT1_CAPACITY", 5000.f);
		set_param("BAT1_V_DIV", 8.4f);
		set_param("BAT1_A_PER_V", 3.5f);
		configured = true;
	}

	static AnalogBattery b(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE, 0);
	return b;
}

// Converter volts of the voltage and current inputs at step i: 16 V falling slowly, 5 to 25 A.
float battery_volts(int i) { return (16.f - 0.0002f * static_cast<float>(i % 1000)) / 8.4f; }
float current_volts(int i) { return (15.f + 10.f * sinf(0.05f * static_cast<float>(i))) / 3.5f; }

void BM_mag_cycle(benchmark::State &state)
{
	MagCycle &cycle = mag_cycle();

	for (auto _ : state) {
		state.PauseTiming();
		cycle.next();
		state.ResumeTiming();
		cycle.vm().Run();
	}
}
BENCHMARK(BM_mag_cycle);

void BM_bias_update(benchmark::State &state)
{
	int i = 0;

	for (auto _ : state) {
		const FieldSample &s = field_sample(i);
		bias_estimator().updateEstimate(s.gyro, s.field, 0.02f);
		benchmark::DoNotOptimize(bias_estimator().getBias());
		i = (i + 1) % kBiasSamples;
	}
}
BENCHMARK(BM_bias_update);

void BM_battery_update(benchmark::State &state)
{
	int i = 0;

	for (auto _ : state) {
		vyr_test_clock_advance(10000);
		battery().updateBatteryStatusADC(hrt_absolute_time(), battery_volts(i), current_volts(i));
		i++;
	}
}
BENCHMARK(BM_battery_update);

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
	if (workload[0] == 'm') {
		mag_cycle().vm().Run();

	} else if (workload[0] == 'b' && workload[1] == 'i') {
		const FieldSample &s = field_sample(index);
		bias_estimator().updateEstimate(s.gyro, s.field, 0.02f);

	} else {
		battery().updateBatteryStatusADC(hrt_absolute_time(), battery_volts(index), current_volts(index));
	}
}

int main(int argc, char **argv)
{
	platform_start();

	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		const std::string w = argv[2];

		if (w == "mag_cycle") {
			MagCycle &cycle = mag_cycle();

			// Until both sensors are taken in and one is selected.
			for (int i = 0; i < 50; i++) {
				cycle.next();
				cycle.vm().Run();
			}

			vEDO::Subscription published{ORB_ID(vehicle_magnetometer), 0};
			vehicle_magnetometer_s record{};
			published.update(&record);
			int records = 0;

			vyr_bench::start_counting();

			for (int i = 0; i < kMagCycles; i++) {
				cycle.next();
				count_workload("mag_cycle", i);
				records += published.update(&record) ? 1 : 0;
			}

			// 15 Hz means of 100 Hz records: one publication per 7 cycles, or the count means nothing.
			if (records < kMagCycles / 8 || records > kMagCycles / 6) {
				fprintf(stderr, "mag_cycle: %d publications in %d cycles\n", records, kMagCycles);
				return 1;
			}

			printf("units: cycle=%d\n", kMagCycles);
			return 0;
		}

		if (w == "bias_update") {
			field_sample(0);   // the table, outside the counted part

			vyr_bench::start_counting();

			for (int i = 0; i < kBiasSamples; i++) {
				count_workload("bias_update", i);
			}

			const matrix::Vector3f bias = bias_estimator().getBias();
			printf("units: sample=%d\n", bias.isAllFinite() ? kBiasSamples : 0);
			return bias.isAllFinite() ? 0 : 1;
		}

		if (w == "battery") {
			battery();   // constructed outside the counted part
			vEDO::Subscription published{ORB_ID(battery_status), 0};
			battery_status_s record{};
			int records = 0;

			vyr_bench::start_counting();

			for (int i = 0; i < kBatteryUpdates; i++) {
				vyr_test_clock_advance(10000);
				count_workload("battery", i);
				records += published.update(&record) ? 1 : 0;
			}

			// Every update must have been published, or the count means nothing.
			if (records != kBatteryUpdates || record.cell_count != 4 || !(record.remaining > 0.f)) {
				fprintf(stderr, "battery: %d of %d updates published\n", records, kBatteryUpdates);
				return 1;
			}

			printf("units: update=%d\n", kBatteryUpdates);
			return 0;
		}

		fprintf(stderr, "unknown workload %s\n", w.c_str());
		return 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
