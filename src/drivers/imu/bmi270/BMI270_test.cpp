// The bmi270 driver against the chip model on SPI1, in test time: start-up, publication of the
// world in the board frame, the sample-rate table, failure counting and recovery, the FIFO's
// overflow and odd contents, and a start without a chip.
#include "BMI270.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/bmi270_model.hpp>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

#include <atomic>
#include <math.h>
#include <string>

namespace
{

using vyr::sim::Bmi270Model;
using vyr::sim::ChipFault;
using vyr::sim::world;
using vyr_test::ImuTestBench;

class BMI270Test : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		_chip.set_mount(ROTATION_ROLL_180_YAW_90);
		ASSERT_EQ(vyr_spi_model_attach(1, kPinE2, &_chip), 0);
	}

	void TearDown() override
	{
		command("bmi270 stop");
		ImuTestBench::TearDown();
	}

	// Starts the driver and runs it until it reads its FIFO.
	void start(const char *line = "bmi270 -s -b 1 -R 10 start")
	{
		ASSERT_EQ(start_command(line), 0) << _out;
		run_for(200000);
		ASSERT_TRUE(_chip.initialised());
	}

	Bmi270Model _chip;
};

TEST_F(BMI270Test, StartsThroughTheUploadAndPublishesTheWorldInTheBoardFrame)
{
	world().set_rate(matrix::Vector3f(0.1f, 0.2f, 0.3f));
	world().set_temperature(30.f);
	ASSERT_EQ(start_command("bmi270 -s -b 1 -R 10 start"), 0);
	EXPECT_EQ(_out, "bmi270 #0 on SPI bus 1 rotation 10\n");

	run_for(200000);
	ASSERT_TRUE(_chip.initialised());
	ASSERT_EQ(_chip.uploaded_bytes(), Bosch_BMI270::CONFIG_IMAGE_SIZE);
	EXPECT_EQ(memcmp(_chip.uploaded_image(), Bosch_BMI270::maximum_fifo_config_file + 1,
			 Bosch_BMI270::CONFIG_IMAGE_SIZE), 0);

	run_for(1100000); // past the first temperature read
	sensor_gyro_s gyro{};
	sensor_accel_s accel{};
	sensor_gyro_fifo_s fifo{};
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro, &gyro));
	ASSERT_TRUE(latest(ORB_ID::sensor_accel, &accel));
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &fifo));

	// The chip is turned by -R 10 on the board, the driver turns it back.
	EXPECT_NEAR(gyro.x, 0.1f, 1.5e-3f);
	EXPECT_NEAR(gyro.y, 0.2f, 1.5e-3f);
	EXPECT_NEAR(gyro.z, 0.3f, 1.5e-3f);
	EXPECT_NEAR(accel.x, 0.f, 0.01f);
	EXPECT_NEAR(accel.y, 0.f, 0.01f);
	EXPECT_NEAR(accel.z, -9.80665f, 0.01f);
	EXPECT_NEAR(gyro.temperature, 30.f, 0.01f);
	EXPECT_NEAR(accel.temperature, 30.f, 0.01f);
	EXPECT_EQ(accel.error_count, 0u);

	// Device id: bus type SPI, bus 1, device type 0x37.
	EXPECT_EQ(gyro.device_id & 0x7, 2u);
	EXPECT_EQ((gyro.device_id >> 3) & 0x1f, 1u);
	EXPECT_EQ((gyro.device_id >> 16) & 0xff, 0x37u);
	EXPECT_EQ(accel.device_id, gyro.device_id);

	// IMU_GYRO_RATEMAX 400: batches of 4 samples 625 us apart at 2.0 deg/s over 32767 counts.
	EXPECT_EQ(fifo.samples, 4);
	EXPECT_FLOAT_EQ(fifo.dt, 625.f);
	EXPECT_FLOAT_EQ(fifo.scale, 0.0010652969f);
	EXPECT_FLOAT_EQ(accel.samples, 4);
	EXPECT_EQ(perf_value("bmi270: FIFO empty"), 0u);
	EXPECT_EQ(perf_value("bmi270: FIFO overflow"), 0u);
	EXPECT_EQ(perf_value("bmi270: bad register"), 0u);
}

TEST_F(BMI270Test, TheGyroRateLimitSetsTheBatchAndTheInterval)
{
	const struct {
		int32_t rate_max;
		int samples;
		const char *status_line;
	} table[] = {
		{50, 16, "FIFO empty interval: 10000 us (100.0 Hz)\n"},
		{400, 4, "FIFO empty interval: 2500 us (400.0 Hz)\n"},
		{800, 2, "FIFO empty interval: 1250 us (800.0 Hz)\n"},
		{1600, 1, "FIFO empty interval: 625 us (1600.0 Hz)\n"},
		{4000, 1, "FIFO empty interval: 625 us (1600.0 Hz)\n"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.rate_max);
		set_gyro_rate_max(row.rate_max);
		start();
		ASSERT_EQ(command("bmi270 status"), 0);
		EXPECT_NE(_out.find(std::string("INFO  [SPI_I2C] Running on SPI Bus 1\n") + row.status_line), std::string::npos) << _out;

		// Every interval publishes one batch of that many samples, nothing fails.
		run_for(100000);
		const uint64_t empty = perf_value("bmi270: FIFO empty");
		const uint64_t overflow = perf_value("bmi270: FIFO overflow");
		sensor_gyro_fifo_s fifo{};
		ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &fifo));
		EXPECT_EQ(fifo.samples, row.samples);
		run_for(100000);
		EXPECT_EQ(perf_value("bmi270: FIFO empty"), empty);
		EXPECT_EQ(perf_value("bmi270: FIFO overflow"), overflow);
		ASSERT_EQ(command("bmi270 stop"), 0);
	}

	set_gyro_rate_max(400);
}

TEST_F(BMI270Test, AStoppedChipIsResetAfterElevenFailedCyclesAndRecoversOnResume)
{
	start();
	const uint32_t resets = _chip.soft_resets();
	_chip.set_fault(ChipFault::stop);
	_chip.flush_fifo();

	// Ten empty reads in a row: still the same configuration.
	run_for(10 * 2500);
	EXPECT_EQ(perf_value("bmi270: FIFO empty"), 10u);
	EXPECT_EQ(_chip.soft_resets(), resets);

	// The eleventh resets the chip, which is configured again and still finds nothing.
	run_for(2500);
	EXPECT_EQ(perf_value("bmi270: FIFO empty"), 11u);
	run_for(1000);
	EXPECT_EQ(_chip.soft_resets(), resets + 1);
	run_for(300000);
	EXPECT_GT(perf_value("bmi270: FIFO empty"), 11u);

	_chip.set_fault(ChipFault::none);
	run_for(300000);
	const uint64_t empty = perf_value("bmi270: FIFO empty");
	sensor_gyro_s before{};
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro, &before));
	run_for(50000);
	sensor_gyro_s after{};
	sensor_accel_s accel{};
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro, &after));
	ASSERT_TRUE(latest(ORB_ID::sensor_accel, &accel));
	EXPECT_GT(after.timestamp_sample, before.timestamp_sample) << "publishing again";
	EXPECT_EQ(perf_value("bmi270: FIFO empty"), empty);
	EXPECT_EQ(accel.error_count, empty) << "the failures stay counted in the published error count";
}

// Without a data-ready line the driver reads on a fixed grid. A run the host woke late takes the
// samples, and the on-time run just after finds fewer than a batch: that read came too early for
// the chip to have had them, so it is neither counted nor a failure, and what it found stays for
// the next read. A FIFO still short a whole interval after the last read that took samples is
// counted and fails as before. The failure score is primed to 10 by a stopped chip, so that one
// failure too many shows as a reset.
TEST_F(BMI270Test, AReadTooEarlyForABatchIsNoFailureButAStoppedChipStillIs)
{
	constexpr hrt_abstime kInterval = 2500; // IMU_GYRO_RATEMAX 400: 4 samples
	const uint8_t frame[] = {0x8c, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
	const struct {
		const char *name;
		hrt_abstime late_us;  // of the read that takes the batch
		size_t frames_after;  // in the FIFO at the on-time read after it (a batch is 2)
	} table[] = {
		{"empty, just after the late read", 2400, 0},
		{"empty, half an interval after it", 1250, 0},
		{"short, just after the late read", 2400, 1},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		start();
		sensor_gyro_fifo_s fifo{};
		ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &fifo));
		const hrt_abstime grid = fifo.timestamp; // the time of a read: the others follow every interval
		const auto run_to = [this, grid](hrt_abstime intervals, hrt_abstime after_us) {
			run_for(grid + intervals * kInterval + after_us - hrt_absolute_time());
		};
		const uint64_t empty = perf_value("bmi270: FIFO empty");
		const uint32_t resets = _chip.soft_resets();
		_chip.set_fault(ChipFault::stop); // the FIFO holds only what the test puts in
		_chip.flush_fifo();

		// Ten reads find nothing, each a whole interval after the one before: counted, failures.
		run_to(10, 1);
		ASSERT_EQ(perf_value("bmi270: FIFO empty"), empty + 10);

		// The read due at interval 11 runs late and takes a batch.
		ASSERT_TRUE(_chip.push_fifo(frame, sizeof(frame)));
		ASSERT_TRUE(_chip.push_fifo(frame, sizeof(frame)));
		hold_queue_for(kInterval - 1 + row.late_us);
		ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &fifo));
		ASSERT_EQ(fifo.timestamp, grid + 11 * kInterval + row.late_us) << "the late read took the batch";
		ASSERT_EQ(_chip.fifo_count(), 0u);

		// The on-time read at interval 12: too early, nothing counted, nothing read.
		for (size_t i = 0; i < row.frames_after; i++) {
			ASSERT_TRUE(_chip.push_fifo(frame, sizeof(frame)));
		}

		run_to(12, 1);
		EXPECT_EQ(perf_value("bmi270: FIFO empty"), empty + 10);
		EXPECT_EQ(_chip.fifo_count(), row.frames_after * sizeof(frame)) << "left for the next read";

		// A whole interval later still short: a failure again (counted when empty), the score
		// back at 10; the next one exceeds it and resets the chip.
		run_to(13, 1);
		EXPECT_EQ(perf_value("bmi270: FIFO empty"), empty + 10 + (row.frames_after == 0 ? 1 : 0));
		EXPECT_EQ(_chip.soft_resets(), resets) << "the early read was no failure";
		run_to(14, 1000);
		EXPECT_EQ(_chip.soft_resets(), resets + 1) << "failures still lead to a reset";

		_chip.set_fault(ChipFault::none);
		ASSERT_EQ(command("bmi270 stop"), 0);
	}
}

TEST_F(BMI270Test, HeldReadsOverflowTheFifoWhichIsFlushedAndCounted)
{
	start();
	const uint64_t resets = perf_value("bmi270: FIFO reset");
	hold_queue_for(1000000);
	EXPECT_EQ(perf_value("bmi270: FIFO overflow"), 1u);
	EXPECT_EQ(perf_value("bmi270: FIFO reset"), resets + 1);
	EXPECT_EQ(_chip.fifo_count() % 13, 0u) << "reading again from frame boundaries";

	// And it carries on.
	run_for(20000);
	EXPECT_EQ(perf_value("bmi270: FIFO overflow"), 1u);
}

TEST_F(BMI270Test, OddFifoContentsAreDecodedAsTheChipMeantThem)
{
	start();
	_chip.set_fault(ChipFault::stop); // only what the test puts in
	_chip.flush_fifo();
	run_for(2500);
	const uint64_t empty = perf_value("bmi270: FIFO empty");
	sensor_gyro_fifo_s gyro{};
	sensor_accel_fifo_s accel{};

	// y and z of -32768 have no opposite: they become 32767. Gyroscope frames, then accelerometer.
	const uint8_t frames[] = {
		0x8c, 0x01, 0x00, 0x00, 0x80, 0x00, 0x80, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00,
		0x40, 0x00,                   // a skip frame
		0x44, 0x11, 0x22, 0x33,       // sensor time
		0x8c, 0xff, 0xff, 0x02, 0x00, 0xfe, 0xff, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80,
	};
	ASSERT_TRUE(_chip.push_fifo(frames, sizeof(frames)));
	run_for(2500);
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &gyro));
	ASSERT_TRUE(latest(ORB_ID::sensor_accel_fifo, &accel));
	ASSERT_EQ(gyro.samples, 2);
	ASSERT_EQ(accel.samples, 2);

	// In the chip's frame (x, -y, -z), then -R 10 (roll 180, yaw 90): board (-y', -x', -z').
	const auto expect = [](const int16_t *bx, const int16_t *by, const int16_t *bz, int i, int cx, int cy, int cz) {
		int16_t x = cx, y = cy, z = cz;
		rotate_3i(ROTATION_ROLL_180_YAW_90, x, y, z);
		EXPECT_EQ(bx[i], x) << i;
		EXPECT_EQ(by[i], y) << i;
		EXPECT_EQ(bz[i], z) << i;
	};
	expect(gyro.x, gyro.y, gyro.z, 0, 1, 32767, 32767);
	expect(accel.x, accel.y, accel.z, 0, 16, -32, -48);
	expect(gyro.x, gyro.y, gyro.z, 1, -1, -2, 2);
	expect(accel.x, accel.y, accel.z, 1, -32768, 32767, 32767);

	// A FIFO of skip, time, configuration and drop frames only is read and publishes nothing.
	const uint8_t no_samples[] = {0x40, 0x00, 0x44, 0x01, 0x02, 0x03, 0x48, 0x00, 0x50, 0x00, 0x40, 0x00, 0x40, 0x00,
				      0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00, 0x40, 0x00
				     };
	ASSERT_TRUE(_chip.push_fifo(no_samples, sizeof(no_samples)));
	run_for(2500);
	EXPECT_EQ(_chip.fifo_count(), 0u) << "read";
	sensor_gyro_fifo_s again{};
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &again));
	EXPECT_EQ(again.timestamp, gyro.timestamp) << "nothing new published";
	EXPECT_EQ(perf_value("bmi270: FIFO empty"), empty) << "not empty, yet no sample";
}

TEST_F(BMI270Test, AnInvalidTemperatureReadsAsNotANumber)
{
	// -41 degC is the chip's invalid marker 0x8000.
	world().set_temperature(-41.f);
	start();
	run_for(1100000);
	sensor_gyro_s gyro{};
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro, &gyro));
	EXPECT_TRUE(isnan(gyro.temperature));

	world().set_temperature(-40.f);
	run_for(1000000);
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro, &gyro));
	EXPECT_NEAR(gyro.temperature, -40.f, 0.01f);
}

TEST_F(BMI270Test, BusFaultsAreCountedAndTheDriverRecoversWithoutStopping)
{
	start();
	const struct {
		ChipFault fault;
		const char *counter;
	} table[] = {
		{ChipFault::nack, "bmi270: bad transfer"},   // every transfer fails on the bus
		{ChipFault::garbage, "bmi270: bad register"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.counter);
		const uint64_t before = perf_value(row.counter);
		_chip.set_fault(row.fault);
		run_for(200000);
		EXPECT_GT(perf_value(row.counter), before);

		_chip.set_fault(ChipFault::none);
		run_for(1500000); // a reset and a new configuration at most
		sensor_gyro_s a{}, b{};
		ASSERT_TRUE(latest(ORB_ID::sensor_gyro, &a));
		run_for(10000);
		ASSERT_TRUE(latest(ORB_ID::sensor_gyro, &b));
		EXPECT_GT(b.timestamp_sample, a.timestamp_sample) << "publishing again";
	}

	EXPECT_EQ(command("bmi270 status"), 0) << "still running";
}

// A board that routes the chip's interrupt line: the driver reads when the line falls and takes
// the interrupt's time as the batch's; without interrupts its back-up run reads and counts them
// missed.
TEST_F(BMI270Test, WithADataReadyLineTheInterruptTimesTheBatch)
{
	constexpr uint32_t kDrdyPin = VYR_GPIO_INPUT | VYR_GPIO_PULLUP | VYR_GPIO_PORTD | VYR_GPIO_PIN(15);
	ASSERT_EQ(vyr_gpio_config(kDrdyPin), 0);
	set_gyro_rate_max(800); // 2 samples, 1250 us

	BusCLIArguments cli{false, true};
	cli.default_spi_frequency = Bosch_BMI270::SPI_SPEED;
	cli.bus_option = I2CSPIBusOption::SPIInternal;
	cli.requested_bus = 1;
	BMI270 *driver = nullptr;

	{
		BusInstanceIterator iterator("bmi270", cli, Bosch_BMI270::DEVTYPE);
		ASSERT_TRUE(iterator.next());
		I2CSPIDriverConfig config(cli, iterator, vyr::wq_configurations::SPI1);
		config.drdy_gpio = kDrdyPin;
		driver = new BMI270(config);
	}

	struct Start {
		BMI270 *driver;
		std::atomic<int> result{-1000};
	} start_args{driver};
	vyr::WorkItemSingleShot starter(vyr::wq_configurations::SPI1, [](void *arg) {
		Start *s = static_cast<Start *>(arg);
		s->result = s->driver->init();
	}, &start_args);
	starter.ScheduleNow();

	while (start_args.result == -1000) {
		vyr_test_clock_advance(50);
	}

	starter.wait();
	ASSERT_EQ(start_args.result, 0);
	run_for(200000);
	ASSERT_TRUE(_chip.initialised());

	const auto interrupt = [] {
		vyr_gpio_model_set_input(kDrdyPin, false);
		vyr_gpio_model_set_input(kDrdyPin, true);
	};

	// A first interrupt empties what gathered since the configuration.
	interrupt();
	settle();

	// The interrupt about two frames later, its run 200 us late: the batch carries the
	// interrupt's time.
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		run_for(1250 - 300, 50);
		const hrt_abstime when = hrt_absolute_time();
		hold_queue_for(200, interrupt);
		run_for(100, 50);
		sensor_gyro_fifo_s fifo{};
		ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &fifo));
		EXPECT_EQ(fifo.timestamp_sample, when);
		EXPECT_EQ(fifo.timestamp, when + 200);
	}

	EXPECT_EQ(perf_value("bmi270: DRDY missed"), 0u);

	// No more interrupts: the back-up run comes after twice the interval and counts a miss.
	const hrt_abstime last = hrt_absolute_time();
	run_for(2 * 1250 - 100 - 1, 50);
	EXPECT_EQ(perf_value("bmi270: DRDY missed"), 0u);
	run_for(1 + 100, 1);
	EXPECT_EQ(perf_value("bmi270: DRDY missed"), 1u);
	sensor_gyro_fifo_s fifo{};
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &fifo));
	EXPECT_GT(fifo.timestamp, last);

	driver->ScheduleClear();
	settle();
	delete driver;
	vyr_gpio_setevent(kDrdyPin, false, false, false, nullptr, nullptr);
	set_gyro_rate_max(400);
}

TEST_F(BMI270Test, AStartWithoutAChipStartsNothing)
{
	EXPECT_NE(command("bmi270 -s -b 4 start"), 0);
	EXPECT_EQ(_out, "ERROR [SPI_I2C] bmi270: no instance started (no device on bus?)\n");
	EXPECT_NE(command("bmi270 status"), 0);
	EXPECT_NE(command("bmi270"), 0);
	EXPECT_NE(_out.find("Usage: bmi270"), std::string::npos) << _out;
}

} // namespace
