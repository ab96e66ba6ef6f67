/*
 * Cost of one FIFO cycle of an IMU driver: read the FIFO count, read the batch in one transaction,
 * decode it and publish the accelerometer and gyroscope batches (FIFO records and averaged
 * samples). Polling at 800 Hz gives batches of 2 samples; the 200 Hz case reads 8.
 *
 * The driver runs against its chip model on the test clock; the model produces the frames of the
 * interval outside the timed part, so the figure is the driver's and the publishing objects' work
 * plus the host bus's transfer cost. For an instruction count run one case under
 *   valgrind --tool=callgrind build-bench/bench/imu_bench --benchmark_filter=<case>
 * and divide the driver's RunImpl inclusive count by its calls.
 */
#include <drivers/imu/bmi270/BMI270.hpp>
#include <lib/parameters/param.h>
#include <sim/chips/bmi270_model.hpp>
#include <sim/world.hpp>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/gpio.h>
#include <vyr/spi.h>
#include <vyr/tim.h>
#include <vyr_common/workqueue/WorkItemSingleShot.hpp>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include "support/bench_main.h"
#include "support/platform.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <stdio.h>
#include <thread>

namespace
{

constexpr uint32_t kPinE2 = VYR_GPIO_PORTE | VYR_GPIO_PIN(2);

void settle()
{
	vyr::WorkItemSingleShot marker(vyr::wq_configurations::SPI1, [](void *) {}, nullptr);
	marker.ScheduleNow();
	marker.wait();
}

void BM_bmi270_fifo_cycle(benchmark::State &state)
{
	const int32_t rate_max = static_cast<int32_t>(state.range(0));
	param_set(param_find("IMU_GYRO_RATEMAX"), &rate_max);

	vyr::sim::Bmi270Model chip;
	vyr_spi_model_attach(1, kPinE2, &chip);

	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = Bosch_BMI270::SPI_SPEED;
	cli.bus_option = I2CSPIBusOption::SPIInternal;
	cli.requested_bus = 1;
	BMI270 *driver = nullptr;

	{
		BusInstanceIterator iterator("bmi270", cli, Bosch_BMI270::DEVTYPE);

		if (!iterator.next()) {
			state.SkipWithError("no SPI1 slot");
			return;
		}

		I2CSPIDriverConfig config(cli, iterator, vyr::wq_configurations::SPI1);
		driver = new BMI270(config);
	}

	// Start-up on the driver's queue in test time, then the cycles are run here by hand. Time
	// moves on until the start-up has ended, however long its probe sleeps: it waits on this
	// clock, which nothing else advances.
	struct Init {
		BMI270 *driver;
		std::atomic<int> result;
		std::atomic<bool> done;
	} init{driver, {-1}, {false}};
	vyr::WorkItemSingleShot starter(vyr::wq_configurations::SPI1, [](void *arg) {
		Init *i = static_cast<Init *>(arg);
		i->result = i->driver->init();
		i->done = true;
	}, &init);
	starter.ScheduleNow();

	while (!init.done) {
		vyr_test_clock_advance(100);
		std::this_thread::yield();
	}

	starter.wait();

	if (init.result != 0) {
		state.SkipWithError("driver start-up failed");
		return;
	}

	for (int i = 0; i < 400; i++) {
		vyr_test_clock_advance(500);
		settle();
	}

	if (!chip.initialised() || driver->fifo_empty_interval_us() == 0) {
		state.SkipWithError("driver did not start");
		return;
	}

	driver->ScheduleClear();
	settle();
	chip.flush_fifo();
	const uint32_t interval = driver->fifo_empty_interval_us();

	for (auto _ : state) {
		state.PauseTiming();
		vyr_test_clock_advance(interval);
		chip.fifo_count(); // the model's frames of the interval, outside the timing
		state.ResumeTiming();
		driver->RunImpl();
	}

	state.counters["samples"] = driver->fifo_gyro_samples();
	delete driver;
	vyr_spi_model_detach(1, kPinE2);
}

// 800 Hz: 2 samples per batch; 200 Hz: 8 samples per batch.
BENCHMARK(BM_bmi270_fifo_cycle)->Arg(800)->Arg(200);

} // namespace

int main(int argc, char **argv)
{
	vyr_bench::start_platform();
	stm32_spiinitialize();
	vyr::sim::world().reset();

	return vyr_bench::run_benchmarks(argc, argv);
}
