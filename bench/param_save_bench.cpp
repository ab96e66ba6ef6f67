/*
 * Saving parameters to the internal flash (the host's flash model) with 100 user values that
 * differ from their defaults: one save per iteration, alternating between two sets of values so
 * that every save writes a new entry. Reported beside the time: the bytes programmed and the
 * sector erases per save (the store appends until its 128 KiB sector is full, then erases it;
 * on the chip an erase takes about a second, programming about 10 us per 32-byte word, which the
 * host's times do not show).
 */
#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <lib/parameters/param_persistence.h>
#include <lib/parameters/flashparams/flashfs.h>
#include <vEDO/vEDO.h>
#include <vyr/flash_model.h>
#include <vyr/fs.h>
#include <vyr/progmem.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace
{

constexpr int kChanged = 100;
constexpr uint16_t kParamSector = 15;

sector_descriptor_t sectors[2];

// Sets the first kChanged parameters of the table away from their defaults by delta.
void change_parameters(int delta)
{
	for (param_t p = 0; p < kChanged; p++) {
		param_value_u value;
		param_get_system_default_value(p, &value);

		if (param_type(p) == PARAM_TYPE_INT32) {
			value.i += delta;

		} else {
			value.f += static_cast<float>(delta);
		}

		param_set_no_notification(p, &value);
	}
}

void BM_param_save_100_changed(benchmark::State &state)
{
	int round = 0;
	vyr_flash_model_reset_stats();

	for (auto _ : state) {
		state.PauseTiming();
		change_parameters(1 + round % 2);
		round++;
		state.ResumeTiming();

		if (param_save_default(true) != 0) {
			state.SkipWithError("save failed");
			break;
		}
	}

	const vyr_flash_model_stats stats = vyr_flash_model_get_stats();
	state.counters["bytes_programmed"] = benchmark::Counter(static_cast<double>(stats.bytes_programmed),
					     benchmark::Counter::kAvgIterations);
	state.counters["erases"] = benchmark::Counter(stats.blocks_erased, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_param_save_100_changed);

void BM_param_save_unchanged(benchmark::State &state)
{
	change_parameters(3);
	param_save_default(true);
	vyr_flash_model_reset_stats();

	for (auto _ : state) {
		param_save_default(true);
	}

	state.counters["bytes_programmed"] = benchmark::Counter(static_cast<double>(vyr_flash_model_get_stats().bytes_programmed),
					     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_param_save_unchanged);

} // namespace

int main(int argc, char **argv)
{
	char root[] = "/tmp/vyr_param_bench_XXXXXX";

	if (mkdtemp(root) == nullptr || vyr_fs_set_root(root) != 0 || vyr_flash_model_attach() != 0) {
		return 1;
	}

	sectors[0] = sector_descriptor_t{kParamSector, VYR_PROGMEM_BLOCK_SIZE, up_progmem_getaddress(kParamSector)};
	sectors[1] = sector_descriptor_t{0, 0, 0};

	hrt_init();
	vedo_start();
	param_init();

	if (parameter_flashfs_init(sectors, nullptr, 0) != 0) {
		return 1;
	}

	benchmark::Initialize(&argc, argv);

	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}

	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();

	vyr_flash_model_detach();
	vyr_fs_set_root(nullptr);
	std::filesystem::remove_all(root);
	return 0;
}
