// The icm20948 driver with its magnetometer, and the I2C pass-through, against the ICM20948
// package model on a board variant (the host board carries BMI270s), in test time.
#include "ICM20948.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/bmi270_model.hpp>
#include <sim/chips/icm20948_model.hpp>
#include <vEDO/topics/sensor_mag.h>
#include <vyr/i2c.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Icm20948I2CModel;
using vyr::sim::Icm20948Model;
using vyr::sim::world;
using vyr_test::ImuTestBench;

// Attaches the chip model to SPI bus 1 for each test. The tests then start the driver through its
// command line and look at what it publishes, counts and prints.
class ICM20948Test : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		// The chip sits upside down on the board; -R 8 in the start line turns its data back, so
		// published vectors can be compared with the world's directly.
		_chip.set_mount(ROTATION_ROLL_180);
		ASSERT_EQ(vyr_spi_model_attach(1, kPinE2, &_chip), 0);
	}

	void TearDown() override
	{
		// The driver must be gone before the chip model, a member of this fixture, is destroyed.
		command("icm20948 stop");
		// Some tests change the rate limit, so it is put back to 400 for whichever test runs next.
		set_gyro_rate_max(400);
		ImuTestBench::TearDown();
	}

	void start(const char *line = "icm20948 -s -b 1 -R 8 -M start")
	{
		ASSERT_EQ(start_command(line), 0) << _out;
		// The IMU needs about 200 ms to be configured, so it is already delivering batches when
		// this returns.
		run_for(300000);
	}

	// The time of the latest gyroscope batch (the run that read it).
	uint64_t last_batch_time()
	{
		sensor_gyro_fifo_s fifo{};
		// Returns 0 if no batch has been published, which no real batch time equals.
		return latest(ORB_ID::sensor_gyro_fifo, &fifo) ? fifo.timestamp : 0;
	}

	// n records whose accelerometer part is the same within each pair.
	static std::vector<uint8_t> records(int n, bool pairs = true)
	{
		std::vector<uint8_t> out;

		for (int i = 0; i < n; i++) {
			// With pairs, x runs 0, 0, 1, 1, as an accelerometer at half the gyroscope's rate
			// would fill the records; without, it runs 0, 1, 2, 3 and each pair disagrees.
			const uint8_t a = static_cast<uint8_t>(pairs ? i / 2 : i);
			// High byte first: accelerometer (a, 2, 0x0800 = 2048), then gyroscope (1, 2, 3).
			const uint8_t r[12] = {0, a, 0, 2, 0x08, 0, 0, 1, 0, 2, 0, 3};
			out.insert(out.end(), r, r + 12);
		}

		return out;
	}

	Icm20948Model _chip;
};

TEST_F(ICM20948Test, PublishesTheWorldInTheBoardFrameWithTheMagnetometerThroughTheChipsMaster)
{
	world().set_rate(matrix::Vector3f(0.1f, 0.2f, 0.3f));
	world().set_field(matrix::Vector3f(0.2f, -0.1f, 0.4f));
	world().set_temperature(31.f);
	ASSERT_EQ(start_command("icm20948 -s -b 1 -R 8 -M start"), 0);
	EXPECT_EQ(_out, "icm20948 #0 on SPI bus 1 rotation 8\n");
	// Long enough for the IMU's configuration and then the magnetometer's own reset, identity
	// check and first samples.
	run_for(1500000);

	sensor_gyro_s gyro{};
	sensor_accel_s accel{};
	sensor_gyro_fifo_s gyro_fifo{};
	sensor_accel_fifo_s accel_fifo{};
	sensor_mag_s mag{};
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro, &gyro));
	ASSERT_TRUE(latest(ORB_ID::sensor_accel, &accel));
	ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &gyro_fifo));
	ASSERT_TRUE(latest(ORB_ID::sensor_accel_fifo, &accel_fifo));
	ASSERT_TRUE(latest(ORB_ID::sensor_mag, &mag));

	EXPECT_NEAR(gyro.x, 0.1f, 2e-3f);
	EXPECT_NEAR(gyro.y, 0.2f, 2e-3f);
	EXPECT_NEAR(gyro.z, 0.3f, 2e-3f);
	// A level board at rest measures the reaction to gravity, which is negative along the downward
	// z axis.
	EXPECT_NEAR(accel.z, -9.80665f, 0.01f);
	EXPECT_NEAR(gyro.temperature, 31.f, 0.01f);
	// Bits 16 to 23 of the device id hold the device type, the lowest three bits the kind of bus.
	EXPECT_EQ((gyro.device_id >> 16) & 0xff, 0x28u);
	EXPECT_EQ(gyro.device_id & 0x7, 2u) << "SPI";

	// IMU_GYRO_RATEMAX 400: 22 records every 2444 us, the accelerometer in every second one.
	EXPECT_EQ(gyro_fifo.samples, 22);
	// 111.111 us is one period at 9 kHz; 22 of them make the 2444 us between runs. The
	// accelerometer has half the samples at twice the spacing.
	EXPECT_NEAR(gyro_fifo.dt, 111.111f, 1e-3f);
	EXPECT_EQ(accel_fifo.samples, 11);
	EXPECT_NEAR(accel_fifo.dt, 222.222f, 1e-3f);
	// Full scale of 2000 degrees per second over 32768 counts, converted to radians.
	EXPECT_NEAR(gyro_fifo.scale, 2000.f / 32768.f * 0.017453292f, 1e-9f);

	// The magnetometer: same place in the device id, type 0x09, the package's rotation.
	EXPECT_NEAR(mag.x, 0.2f, 0.002f);
	EXPECT_NEAR(mag.y, -0.1f, 0.002f);
	EXPECT_NEAR(mag.z, 0.4f, 0.002f);
	// Clears the type byte of the gyroscope's id and puts in 0x09; all other bits must agree.
	EXPECT_EQ(mag.device_id, (gyro.device_id & ~0x00ff0000u) | (0x09u << 16));

	EXPECT_EQ(perf_value("icm20948: FIFO overflow"), 0u);
	EXPECT_EQ(perf_value("icm20948: bad register"), 0u);

	ASSERT_EQ(command("icm20948 status"), 0);
	EXPECT_NE(_out.find("Running on SPI Bus 1\nFIFO empty interval: 2444 us (409.2 Hz)\n"), std::string::npos) << _out;
	EXPECT_NE(_out.find("icm20948_ak09916: bad transfer: "), std::string::npos) << _out;
	EXPECT_NE(_out.find("icm20948_ak09916: magnetic sensor overflow: 0 events"), std::string::npos) << _out;
}

TEST_F(ICM20948Test, TheGyroRateLimitSetsRecordsAndInterval)
{
	// The counts are even, so a batch holds whole accelerometer pairs. A limit of 800 Hz asks for
	// 1250 us or 11.25 records; the nearest even number is 12, and 12 * 111.11 us gives 1333 us.
	const struct {
		int32_t rate_max;
		int records;
		const char *status_line;
	} table[] = {
		{400, 22, "FIFO empty interval: 2444 us (409.2 Hz)\n"},
		{800, 12, "FIFO empty interval: 1333 us (750.2 Hz)\n"},
		{1000, 10, "FIFO empty interval: 1111 us (900.1 Hz)\n"},
		{4000, 2, "FIFO empty interval: 222 us (4504.5 Hz)\n"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.rate_max);
		// Set while the driver is stopped, and the driver is stopped again at the end of the row,
		// so each start works out its interval from the new limit.
		set_gyro_rate_max(row.rate_max);
		start("icm20948 -s -b 1 start");
		ASSERT_EQ(command("icm20948 status"), 0);
		EXPECT_NE(_out.find(row.status_line), std::string::npos) << _out;
		run_for(20000, 37);
		sensor_gyro_fifo_s fifo{};
		ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &fifo));
		EXPECT_EQ(fifo.samples, row.records);
		ASSERT_EQ(command("icm20948 stop"), 0);
	}
}

TEST_F(ICM20948Test, MoreOrFewerRecordsThanExpectedShiftThePollingPhase)
{
	set_gyro_rate_max(800); // 12 records every 1333 us
	start("icm20948 -s -b 1 start");
	_chip.set_fault(ChipFault::stop); // only the records the test puts in
	_chip.flush_fifo();
	const uint64_t empty = perf_value("icm20948: FIFO empty");
	const uint64_t t0 = hrt_absolute_time();

	// Find the next run: it finds the FIFO empty.
	while (perf_value("icm20948: FIFO empty") == empty) {
		run_for(1, 1);
	}

	const uint64_t run0 = hrt_absolute_time();
	ASSERT_LE(run0 - t0, 1333u);

	struct Step {
		const char *name;
		int records;          // put in before the run
		bool read;            // the run reads a batch
		uint32_t next_run_us; // after this run
	};
	// A run takes 12 records. With 13 there, one stays behind and 11 more complete the next batch,
	// so the driver returns after 11 * 111 = 1221 us. With 5 there, 7 are missing and it returns
	// after 777 us.
	const Step steps[] = {
		{"13 records: read 12, back sooner by one", 13, true, 11 * 111},
		{"then the normal interval", 11, true, 1333},
		{"5 records: nothing read, back when 7 more are there", 5, false, 7 * 111},
		{"then 12 read", 7, true, 1333},
	};
	uint64_t run = run0;
	uint32_t next = 1333;

	for (const Step &step : steps) {
		SCOPED_TRACE(step.name);
		const std::vector<uint8_t> r = records(step.records);
		// The model adds no records by itself now, so the FIFO holds exactly what earlier steps
		// left plus these: 1 + 11 and 5 + 7 both make 12.
		ASSERT_TRUE(_chip.push_fifo(r.data(), r.size()));
		const uint64_t batch_before = last_batch_time();
		// Stops one microsecond short of the expected run; the single step after it must then
		// bring the run, which pins its time exactly.
		run_for(next - 1, 37);
		EXPECT_EQ(last_batch_time(), batch_before) << "not before its time";
		run_for(1, 1);
		run += next;
		EXPECT_EQ(hrt_absolute_time(), run);

		if (step.read) {
			EXPECT_EQ(last_batch_time(), run);
			sensor_gyro_fifo_s fifo{};
			ASSERT_TRUE(latest(ORB_ID::sensor_gyro_fifo, &fifo));
			EXPECT_EQ(fifo.samples, 12);

		} else {
			EXPECT_EQ(last_batch_time(), batch_before);
		}

		next = step.next_run_us;
	}
}

TEST_F(ICM20948Test, AccelerometerPairsOutOfStepCountABadTransferButStillPublish)
{
	set_gyro_rate_max(2000); // 4 records every 444 us
	start("icm20948 -s -b 1 start");
	ASSERT_EQ(command("icm20948 status"), 0);
	ASSERT_NE(_out.find("FIFO empty interval: 444 us"), std::string::npos) << _out;
	_chip.set_fault(ChipFault::stop);
	_chip.flush_fifo();
	// Lets the driver run on the emptied FIFO first, so that the count taken next is a steady
	// starting point.
	run_for(3 * 444, 37);
	const uint64_t bad = perf_value("icm20948: bad transfer");

	const std::vector<uint8_t> r = records(4, false);
	ASSERT_TRUE(_chip.push_fifo(r.data(), r.size()));
	run_for(444, 37);
	// Both pairs disagree, 0 with 1 and 2 with 3, yet the batch counts as one bad transfer.
	EXPECT_EQ(perf_value("icm20948: bad transfer"), bad + 1);
	sensor_accel_fifo_s accel{};
	ASSERT_TRUE(latest(ORB_ID::sensor_accel_fifo, &accel));
	ASSERT_EQ(accel.samples, 2);
	// Records 1 and 3 (x = 1 and 3), turned by -R 0: x as read.
	EXPECT_EQ(accel.x[0], 1);
	EXPECT_EQ(accel.x[1], 3);
}

TEST_F(ICM20948Test, AMagnetometerLateToAnswerIsResetOnceAndReadAfterTheNextWait)
{
	_chip.magnetometer().set_fault(ChipFault::nack);
	ASSERT_EQ(start_command("icm20948 -s -b 1 -M start"), 0);
	// The IMU is configured after 200 ms; the magnetometer's identity check starts then.
	run_for(200000, 500);
	const uint64_t configured = hrt_absolute_time();
	// The magnetometer's checks give up a little over 1 s after configuration, and its wait of
	// another second is still running at 1.5 s when the fault is lifted.
	run_for(1500000, 500);
	_chip.magnetometer().set_fault(ChipFault::none);

	sensor_mag_s mag{};
	run_for(300000, 500);
	EXPECT_FALSE(latest(ORB_ID::sensor_mag, &mag)) << "still waiting out the reset";
	// The second reset comes about 2.1 s after configuration and samples follow some 300 ms later,
	// well within the 2.8 s reached here.
	run_for(1000000, 500);
	ASSERT_TRUE(latest(ORB_ID::sensor_mag, &mag));
	EXPECT_GT(mag.timestamp, configured + 2000000);
	EXPECT_GE(_chip.magnetometer().soft_resets(), 1u);
	EXPECT_EQ(_chip.magnetometer().mode(), 6) << "continuous at 50 Hz";
}

TEST_F(ICM20948Test, AStartFindsNothingWhereTheBoardCarriesAnotherChip)
{
	vyr::sim::Bmi270Model other;
	ASSERT_EQ(vyr_spi_model_attach(4, kPinE11, &other), 0);
	// The BMI270 on this bus does not answer with the ICM20948's identity, so no instance may
	// start.
	EXPECT_NE(command("icm20948 -s -b 4 -R 14 -M start"), 0);
	EXPECT_EQ(_out, "ERROR [SPI_I2C] icm20948: no instance started (no device on bus?)\n");
	EXPECT_NE(command("icm20948"), 0);
	EXPECT_NE(_out.find("Usage: icm20948"), std::string::npos) << _out;
}

// Puts the chip and its magnetometer on I2C bus 1. The magnetometer is attached through the chip's
// bypass, so it answers there only while the chip passes its auxiliary bus through.
class PassthroughTest : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		_wq = &vyr::wq_configurations::I2C1;
		ASSERT_EQ(vyr_i2c_model_attach(1, 0x69, &_chip), 0);
		ASSERT_EQ(vyr_i2c_model_attach(1, vyr::sim::Ak09916Model::kAddress, &_chip.bypass()), 0);
		// The tests' own handle on the bus, used by read_register() beside the driver and given
		// back in TearDown().
		_bus = vyr_i2cbus_initialize(1);
	}

	void TearDown() override
	{
		command("icm20948_i2c_passthrough stop");
		vyr_i2cbus_uninitialize(_bus);
		ImuTestBench::TearDown();
	}

	// Reads one register of the device at address on the host bus: the value, or the error.
	int read_register(uint8_t address, uint8_t reg)
	{
		uint8_t value = 0;
		// Writes the register number, then reads one byte, as one transfer of two messages.
		i2c_msg_s msgs[2] = {{100000, address, 0, &reg, 1}, {100000, address, I2C_M_READ, &value, 1}};
		const int ret = vyr_i2c_transfer(_bus, msgs, 2);
		// Values are 0 to 255 and errors are not, so one int can carry either.
		return ret == 0 ? value : ret;
	}

	Icm20948I2CModel _chip;
	i2c_master_s *_bus{nullptr};
};

TEST_F(PassthroughTest, KeepsTheChipAwakeWithItsMagnetometerOnTheHostBus)
{
	// Read before the driver starts, to show that the later answer is the driver's doing.
	EXPECT_EQ(read_register(0x0c, 0x00), -ENXIO) << "the magnetometer is behind the chip";

	ASSERT_EQ(start_command("icm20948_i2c_passthrough -X start"), 0);
	EXPECT_EQ(_out, "icm20948_i2c_passthrough #0 on I2C bus 1 (external) address 0x69\n");
	run_for(1000000, 1000);

	{
		// Held for this block alone and released before read_register() uses the bus again.
		vyr::BusModelLock lock;
		EXPECT_TRUE(_chip.core().awake());
		// Register 0x03 of bank 0 is USER_CTRL and 0x20 its I2C_MST_EN bit.
		EXPECT_EQ(_chip.core().bank_register(0, 0x03) & 0x20, 0) << "own I2C master off";
		EXPECT_TRUE(_chip.core().bypass());
	}

	EXPECT_EQ(read_register(0x0c, 0x00), 0x48) << "the magnetometer answers on the host bus";
	EXPECT_EQ(read_register(0x0c, 0x01), 0x09);

	ASSERT_EQ(command("icm20948_i2c_passthrough status"), 0);
	EXPECT_NE(_out.find("Running on I2C Bus 1, Address 0x69\ntemperature: 25.0 degC\n"
			    "icm20948_i2c_passthrough: reset: 1 events\n"), std::string::npos) << _out;
}

TEST_F(PassthroughTest, ATemperatureOutOfRangeCountsAsAFailureUntilTheChipIsReset)
{
	ASSERT_EQ(start_command("icm20948_i2c_passthrough -X start"), 0);
	run_for(1000000, 1000);
	EXPECT_EQ(perf_value("icm20948_i2c_passthrough: reset"), 1u);

	// Read every 500 ms: ten failures are forgiven, the eleventh resets.
	world().set_temperature(90.f);
	// 90 degC is above the 85 degC limit, so each of these ten reads fails, but a reset needs more
	// than ten.
	run_for(10 * 500000, 1000);
	EXPECT_EQ(perf_value("icm20948_i2c_passthrough: reset"), 1u);
	run_for(500000, 1000);
	EXPECT_EQ(perf_value("icm20948_i2c_passthrough: reset"), 2u);

	world().set_temperature(30.f);
	// Covers the reset, the configuration and the first reading, which comes without waiting for
	// the 500 ms interval.
	run_for(1000000, 1000);
	ASSERT_EQ(command("icm20948_i2c_passthrough status"), 0);
	EXPECT_NE(_out.find("temperature: 30.0 degC\n"), std::string::npos) << _out;
}

TEST_F(PassthroughTest, ALostConfigurationIsCountedAndResetsTheChip)
{
	ASSERT_EQ(start_command("icm20948_i2c_passthrough -X start"), 0);
	run_for(1000000, 1000);

	{
		// Something turned the bypass off.
		vyr::BusModelLock lock;
		// Register 0x0f is INT_PIN_CFG; writing 0 clears BYPASS_EN behind the driver's back.
		_chip.core().write(0x0f, 0x00);
	}

	// The driver checks one of its three registers every 500 ms, so it reaches this one within 1.5
	// s; the rest is for the reset and the new configuration.
	run_for(2000000, 1000);
	EXPECT_EQ(perf_value("icm20948_i2c_passthrough: bad register"), 1u);
	EXPECT_EQ(perf_value("icm20948_i2c_passthrough: reset"), 2u);
	EXPECT_EQ(read_register(0x0c, 0x00), 0x48) << "passed through again";
}

} // namespace
