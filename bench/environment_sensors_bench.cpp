/*
 * Costs of the environment sensors:
 * - one world magnetic model look-up (declination, inclination or strength) at positions spread
 *   over the globe.
 *
 * Run plainly for times (Google Benchmark). `environment_sensors_bench --count <workload>` runs a
 * workload with only its measured part inside count_workload() and prints its units, so that
 * Tools/bench/callgrind_budget.py counts those instructions with callgrind and holds them to the
 * budgets in bench/CMakeLists.txt. Workloads: wmm.
 */
#include <lib/world_magnetic_model/geo_mag_declination.h>

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

constexpr int kLookups = 30000;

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
	return wmm_lookup(index);
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--count") == 0) {
		const std::string w = argv[2];

		if (w == "wmm") {
			position(0); // the table, outside the counted part
			float sum = 0.f;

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

		return 1;
	}

	benchmark::Initialize(&argc, argv);

	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
