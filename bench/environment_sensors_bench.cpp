/*
 * Costs of the environment sensors:
 * - one world magnetic model look-up (declination, inclination or strength) at positions spread
 *   over the globe;
 * - one air-data cycle with 3 barometers (a new record of each read, calibrated, voted, averaged,
 *   the status published, and vehicle_air_data at its rate);
 * - one blending update with two receivers (a new record of each, weights, blended state, offsets
 *   and output).
 *
 * Run plainly for times (Google Benchmark). `environment_sensors_bench --count <workload>` runs a
 * workload with only its measured part inside count_workload() and prints its units, so that
 * Tools/bench/callgrind_budget.py counts those instructions with callgrind and holds them to the
 * budgets in bench/CMakeLists.txt. Workloads: wmm, air_data, gps_blending.
 *
 * Everything runs in the calling thread: no work-queue manager is started, so the work item stays
 * detached from its queue and nothing else runs it.
 */
#include <drivers/drv_hrt.h>
#include <lib/drivers/device/SensorPublication.hpp>
#include <lib/geo/geo.h>
#include <lib/parameters/param.h>
#include <lib/world_magnetic_model/geo_mag_declination.h>
#include <modules/sensors/vehicle_air_data/VehicleAirData.hpp>
#include <modules/sensors/vehicle_gps_position/gps_blending.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/sensor_baro.h>
#include <vEDO/topics/vehicle_air_data.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include "support/bench_main.h"
#include "support/count_start.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

constexpr int kLookups = 30000;
constexpr int kAirDataCycles = 2000;
constexpr int kBlendingUpdates = 5000;

struct Position {
	float lat;
	float lon;
};

// Positions over the whole globe, the poles and the date line included, computed once.
const Position &position(int i)
{
	static Position table[1024];
	static bool filled = false;

	if (!filled) {
		for (int k = 0; k < 1024; k++) {
			table[k] = Position{-90.f + 180.f * static_cast<float>((k * 37) % 1024) / 1023.f,
					    -180.f + 360.f * static_cast<float>((k * 101) % 1024) / 1023.f};
		}

		filled = true;
	}

	return table[i & 1023];
}

float wmm_lookup(int i)
{
	const Position &p = position(i);

	switch (i % 3) {
	case 0: return get_mag_declination_degrees(p.lat, p.lon);

	case 1: return get_mag_inclination_degrees(p.lat, p.lon);

	default: return get_mag_strength_gauss(p.lat, p.lon);
	}
}

// Three barometers at 50 Hz and the air data reading them, one cycle per 20 ms.
class AirDataCycle
{
public:
	AirDataCycle()
	{
		_air_data = std::make_unique<sensors::VehicleAirData>();

		// Past the validators' creation, the slots' first save and the relative calibration.
		for (int i = 0; i < 200; i++) {
			next();
			_air_data->Run();
		}
	}

	// The next record of each barometer, outside the measured part.
	void next()
	{
		vyr_test_clock_advance(20000);
		_n++;

		for (int i = 0; i < kBaros; i++) {
			sensor_baro_s baro{};
			baro.timestamp = baro.timestamp_sample = hrt_absolute_time();
			baro.device_id = 2u | (1u << 3) | (static_cast<uint32_t>(i + 1) << 8) | (0x50u << 16);
			baro.pressure = 100000.f + 10.f * static_cast<float>(i) + 0.1f * static_cast<float>((_n + i) % 5);
			baro.temperature = 30.f;
			_pub[i].publish(baro);
		}
	}

	void run() { _air_data->Run(); }

private:
	static constexpr int kBaros = 3;
	device::SensorPublication<sensor_baro_s> _pub[kBaros] {device::SensorPublication<sensor_baro_s>{ORB_ID::sensor_baro},
		device::SensorPublication<sensor_baro_s>{ORB_ID::sensor_baro}, device::SensorPublication<sensor_baro_s>{ORB_ID::sensor_baro}};
	std::unique_ptr<sensors::VehicleAirData> _air_data;
	int _n{0};
};

AirDataCycle &air_data_cycle()
{
	static AirDataCycle cycle;
	return cycle;
}

// Two receivers at 5 Hz, 3 m apart, with slowly changing accuracies, blended.
class BlendingCycle
{
public:
	BlendingCycle()
	{
		_blending.setBlendingUseSpeedAccuracy(true);
		_blending.setBlendingUseHPosAccuracy(true);
		_blending.setBlendingUseVPosAccuracy(true);
		_blending.setBlendingTimeConstant(10.f);
		_blending.setPrimaryInstance(0);

		for (int i = 0; i < 50; i++) {
			next();
			run();
		}
	}

	// The next record of each receiver, outside the measured part.
	void next()
	{
		_t += 200000;
		_n++;

		for (int i = 0; i < 2; i++) {
			sensor_gps_s gps{};
			gps.timestamp = gps.timestamp_sample = _t;
			gps.device_id = 0xA0u + static_cast<uint32_t>(i);
			add_vector_to_global_position(47.3977, 8.5456, 3.f * static_cast<float>(i), 0.f, &gps.latitude_deg,
						      &gps.longitude_deg);
			gps.altitude_msl_m = 500.0 + i;
			gps.fix_type = 3;
			gps.satellites_used = 12;
			gps.eph = 0.8f + 0.1f * static_cast<float>((_n + i) % 4);
			gps.epv = 1.2f + 0.1f * static_cast<float>((_n + 2 * i) % 3);
			gps.s_variance_m_s = 0.2f + 0.05f * static_cast<float>(i);
			gps.vel_ned_valid = true;
			gps.heading = NAN;
			_blending.setGpsData(gps, i);
		}
	}

	void run() { _blending.update(_t); }
	const GpsBlending &blending() const { return _blending; }

private:
	GpsBlending _blending;
	uint64_t _t{100'000'000};
	int _n{0};
};

BlendingCycle &blending_cycle()
{
	static BlendingCycle cycle;
	return cycle;
}

void BM_air_data_cycle(benchmark::State &state)
{
	AirDataCycle &cycle = air_data_cycle();

	for (auto _ : state) {
		state.PauseTiming();
		cycle.next();
		state.ResumeTiming();
		cycle.run();
	}
}
BENCHMARK(BM_air_data_cycle);

void BM_gps_blending_update(benchmark::State &state)
{
	BlendingCycle &cycle = blending_cycle();

	for (auto _ : state) {
		state.PauseTiming();
		cycle.next();
		state.ResumeTiming();
		cycle.run();
	}
}
BENCHMARK(BM_gps_blending_update);

void platform_start()
{
	vyr_tim2_reset();
	vyr_test_clock_enable(0);
	hrt_init();
	vyr_test_clock_advance(10'000'000);
	vedo_start();
	param_init();
}

void BM_wmm_lookup(benchmark::State &state)
{
	int i = 0;

	for (auto _ : state) {
		benchmark::DoNotOptimize(wmm_lookup(i++));
	}
}
BENCHMARK(BM_wmm_lookup);

} // namespace

// The function callgrind counts (--toggle-collect), once per unit of work.
extern "C" __attribute__((noipa)) float count_workload(const char *workload, int index)
{
	if (workload[0] == 'w') {
		return wmm_lookup(index);
	}

	if (workload[0] == 'a') {
		air_data_cycle().run();

	} else {
		blending_cycle().run();
	}

	return 0.f;
}

int main(int argc, char **argv)
{
	platform_start();

	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		const std::string w = argv[2];

		if (w == "wmm") {
			position(0); // the table, outside the counted part
			float sum = 0.f;

			vyr_bench::start_counting();

			for (int i = 0; i < kLookups; i++) {
				sum += count_workload("wmm", i);
			}

			// Finite answers everywhere, or the count means nothing.
			if (!(sum == sum)) {
				fprintf(stderr, "wmm: a look-up was not finite\n");
				return 1;
			}

			printf("units: lookup=%d\n", kLookups);
			return 0;
		}

		if (w == "air_data") {
			AirDataCycle &cycle = air_data_cycle();
			vEDO::Subscription published{ORB_ID(vehicle_air_data)};
			vehicle_air_data_s record;
			published.update(&record);
			int records = 0;

			vyr_bench::start_counting();

			for (int i = 0; i < kAirDataCycles; i++) {
				cycle.next();
				count_workload("air_data", i);
				records += published.update(&record) ? 1 : 0;
			}

			// Records every 20 ms at 20 Hz: one publication every third cycle, or the count means
			// nothing.
			if (records < kAirDataCycles / 4 || !(record.baro_pressure_pa > 99999.f && record.baro_pressure_pa < 100001.f)) {
				fprintf(stderr, "air_data: %d publications in %d cycles\n", records, kAirDataCycles);
				return 1;
			}

			printf("units: cycle=%d\n", kAirDataCycles);
			return 0;
		}

		if (w == "gps_blending") {
			BlendingCycle &cycle = blending_cycle();

			vyr_bench::start_counting();

			for (int i = 0; i < kBlendingUpdates; i++) {
				cycle.next();
				count_workload("gps_blending", i);

				// Every update must have blended, or the count means nothing.
				if (!cycle.blending().isNewOutputDataAvailable()
				    || cycle.blending().getSelectedGps() != GpsBlending::GPS_MAX_RECEIVERS_BLEND) {
					fprintf(stderr, "gps_blending: update %d did not blend\n", i);
					return 1;
				}
			}

			printf("units: update=%d\n", kBlendingUpdates);
			return 0;
		}

		return 1;
	}

	return vyr_bench::run_benchmarks(argc, argv);
}
