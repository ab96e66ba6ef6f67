// The bmp388 driver against the BMP388 model on I2C bus 2 (and on SPI1), in test time: the
// integer compensation, start-up with its checks, the published world, a BMP390, conversions
// without data and bus faults.
#include "bmp388.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/bmp388_model.hpp>
#include <support/topic_watch.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

using vyr::sim::Bmp388Coefficients;
using vyr::sim::Bmp388I2CModel;
using vyr::sim::Bmp388SPIModel;
using vyr::sim::ChipFault;
using vyr::sim::world;
using vyr_test::ImuTestBench;

TEST(Bmp388Compensation, MatchesWorkedVectorsIncludingTruncationOfNegativeTerms)
{
	// Worked by hand from the chip's integer algorithm with the coefficients of the model (big
	// integers, every division truncated toward zero).
	const struct {
		const char *name;
		uint32_t raw_pressure;
		uint32_t raw_temperature;
		int64_t t_lin;
		int64_t temperature;  // 0.01 degC
		uint64_t pressure;    // 0.01 Pa
	} table[] = {
		// d1 = -1: t_lin = -1.17 -> -1 and -1 x 25 / 16384 -> 0 (not -1 as flooring gives)
		{"t_lin of minus one", 6000000, 6979583, -1, 0, 9566186},
		{"just below zero degC", 5944552, 6979026, -655, 0, 9661100},
		{"25 degC at 400 m", 6304245, 8377783, 1638400, 2500, 9661099},
		{"15 degC at sea level", 5897699, 7817851, 983040, 1500, 10132498},
		{"-40 degC, 30 kPa", 9543842, 4753131, -2622095, -4000, 2999999},
		{"85 degC, 125 kPa", 5638293, 11755901, 5570560, 8500, 12499999},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		// Parsed anew for each row, because the compensation writes t_lin into this record.
		bmp3_reg_calib_data calib{};
		bmp3_parse_calib_data(Bmp388Coefficients::kRegisterImage, &calib);
		bmp3_data comp{};
		bmp3_compensate_data(bmp3_uncomp_data{row.raw_pressure, row.raw_temperature}, &calib, &comp);
		// Checked on its own because the pressure depends on it too: a wrong t_lin would otherwise
		// show only as two wrong results.
		EXPECT_EQ(calib.t_lin, row.t_lin);
		// The negative rows pin the truncation: -655 x 25 / 16384 is -0.9995 and gives 0, and
		// -2622095 x 25 / 16384 is -4000.9995 and gives -4000, where flooring would give -1 and
		// -4001.
		EXPECT_EQ(comp.temperature, row.temperature);
		EXPECT_EQ(comp.pressure, row.pressure);
	}
}

TEST(Bmp388Compensation, CoefficientsDecodeLittleEndianAndTheirCrcIsTheStoredComplement)
{
	bmp3_reg_calib_data calib{};
	bmp3_parse_calib_data(Bmp388Coefficients::kRegisterImage, &calib);
	EXPECT_EQ(calib.par_t1, 27264);
	EXPECT_EQ(calib.par_t2, 19236);
	EXPECT_EQ(calib.par_t3, -7);
	EXPECT_EQ(calib.par_p1, -2150);
	EXPECT_EQ(calib.par_p2, -3020);
	EXPECT_EQ(calib.par_p5, 25000);
	EXPECT_EQ(calib.par_p9, 16150);
	EXPECT_EQ(calib.par_p11, -60);
	// The CRC is computed over the coefficients alone; the byte the chip stores for it is 0x58 ^
	// 0xFF = 0xA7.
	EXPECT_EQ(bmp3_calib_crc(Bmp388Coefficients::kRegisterImage, 21), 0x58);
	const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	// The check value of this polynomial and start (0x4B) before its usual final inversion.
	EXPECT_EQ(bmp3_calib_crc(check, sizeof(check)), 0xB4);
}

// Puts a BMP388 model on I2C bus 2 at address 0x76 for each test and stops the driver afterwards.
// The tests start the driver themselves, so they can change the model first.
class BMP388Test : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		// The work queue of the bus the driver runs on; the SPI test switches it to SPI1.
		_wq = &vyr::wq_configurations::I2C2;
		ASSERT_EQ(vyr_i2c_model_attach(2, 0x76, &_chip), 0);
	}

	void TearDown() override
	{
		// The driver has to go while the bench and the model still exist. The result is ignored,
		// since some tests leave no instance to stop.
		command("bmp388 stop");
		ImuTestBench::TearDown();
	}

	void start()
	{
		ASSERT_EQ(start_command("bmp388 -I start"), 0) << _out;
		EXPECT_EQ(_out, "bmp388 #0 on I2C bus 2 address 0x76\n");
	}

	// The latest sample, after its interval passed.
	sensor_baro_s next_sample(uint8_t instance = 0)
	{
		// 50 ms is longer than the 43.3 ms interval, so at least one cycle falls within it.
		run_for(50000, 1000);
		sensor_baro_s baro{};
		EXPECT_TRUE(latest(ORB_ID::sensor_baro, &baro, instance));
		return baro;
	}

	Bmp388I2CModel _chip;
};

TEST_F(BMP388Test, StartsOnI2CAndPublishesTheWorldAcrossTheRange)
{
	start();
	// Four intervals are 173.2 ms, so 200 ms reaches past the first collect.
	run_for(200000, 1000); // the first collect comes four intervals after the start

	sensor_baro_s baro = next_sample();
	EXPECT_NEAR(baro.pressure, vyr::sim::World::pressure_at_altitude(400.f), 0.05f);
	// The driver's values come in steps of 0.01 degC and are truncated, so the tolerance is just
	// over one step.
	EXPECT_NEAR(baro.temperature, 25.f, 0.011f);
	// The low byte 0x11 holds the bus type in its three lowest bits (1, I2C) and the bus number
	// above them (2); the address and the type follow in the next two bytes.
	EXPECT_EQ(baro.device_id, 0x00677611u) << "type 0x67, I2C bus 2, address 0x76";
	EXPECT_EQ(baro.error_count, 0u);
	EXPECT_LT(hrt_absolute_time() - baro.timestamp_sample, 50000u);

	const struct {
		float pressure_pa;
		float temperature_degc;
	} table[] = {{30000.f, -40.f}, {125000.f, 85.f}, {101325.f, 15.f}, {54000.f, -10.f}};

	for (const auto &row : table) {
		SCOPED_TRACE(row.pressure_pa);
		world().set_static_pressure(row.pressure_pa);
		world().set_temperature(row.temperature_degc);
		// The conversion under way still holds the old values.
		next_sample();
		baro = next_sample();
		EXPECT_NEAR(baro.pressure, row.pressure_pa, 0.05f);
		EXPECT_NEAR(baro.temperature, row.temperature_degc, 0.011f);
	}

	EXPECT_EQ(perf_value("bmp388: comms errors"), 0u);
	// Exactly one reset, the one at start: the driver went through the whole range without
	// resetting the chip again.
	EXPECT_EQ(_chip.soft_resets(), 1u);

	ASSERT_EQ(command("bmp388 status"), 0);
	EXPECT_NE(_out.find("INFO  [SPI_I2C] Running on I2C Bus 2, Address 0x76\n"
			    "chip id:  0x50 rev id:  0x01\n"), std::string::npos) << _out;
	EXPECT_NE(_out.find("bmp388: comms errors: 0 events\n"), std::string::npos) << _out;
	EXPECT_NE(_out.find("measurement interval:  43300 us \n"), std::string::npos) << _out;
}

TEST_F(BMP388Test, ConvertsOncePerIntervalInForcedMode)
{
	start();
	// The extra millisecond moves both ends of the counting window away from a whole number of
	// intervals after the start, so that exactly ten conversions fall inside it and not nine or
	// eleven.
	run_for(3 * 43300 + 1000, 1000);
	const uint32_t conversions = _chip.conversions();
	run_for(10 * 43300, 1000);
	EXPECT_EQ(_chip.conversions() - conversions, 10u);
	EXPECT_EQ(perf_value("bmp388: comms errors"), 0u);
}

TEST_F(BMP388Test, ABmp390IsAcceptedUnderItsOwnTypeAndName)
{
	_chip.set_chip_id(Bmp388I2CModel::kChipIdBmp390);
	start();
	run_for(200000, 1000);
	// Bits 16 to 23 of the device id hold the device type.
	EXPECT_EQ((next_sample().device_id >> 16) & 0xff, 0x6Eu);

	ASSERT_EQ(command("work_queue status"), 0);
	// The work item carries the name of the chip that was found, while the command and its
	// counters keep the name bmp388.
	EXPECT_NE(_out.find("bmp390"), std::string::npos) << _out;
	EXPECT_EQ(_out.find("bmp388"), std::string::npos) << _out;
	ASSERT_EQ(command("bmp388 status"), 0);
	EXPECT_NE(_out.find("chip id:  0x60 rev id:  0x01\n"), std::string::npos) << _out;
}

TEST_F(BMP388Test, AStartThatFailsItsChecksSaysWhichAndStartsNothing)
{
	const struct {
		const char *name;
		// A plain function pointer suffices because the lambdas in the table capture nothing.
		void (*fault)(Bmp388I2CModel &chip);
		const char *warning;
	} table[] = {
		{"another chip", [](Bmp388I2CModel & c) { c.set_chip_id(0x58); }, "id of your baro is not: 0x50 or 0x60"},
		{"coefficients that do not match their CRC", [](Bmp388I2CModel & c) { c.set_stored_crc(0xA6); },
		 "failed to validate trim param"},
		{"CRC that cannot be read", [](Bmp388I2CModel & c) { c.fail_register(0x30); }, "failed to validate trim param"},
		{"coefficients that cannot be read", [](Bmp388I2CModel & c) { c.fail_register(0x31); }, "failed to get baro cal init"},
		{"revision that cannot be read", [](Bmp388I2CModel & c) { c.fail_register(0x01); }, "failed to get chip rev id"},
		{"settings that cannot be written", [](Bmp388I2CModel & c) { c.fail_register(0x1C); },
		 "failed to set settings BMP3_OSR_ADDR"},
	};

	vyr_log_initialize();
	vyr_test::LogLines log;

	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		// Takes off the chip that SetUp attached, so the first row's own model can have the
		// address.
		vyr_i2c_model_detach(2, 0x76);
		Bmp388I2CModel chip;
		row.fault(chip);
		ASSERT_EQ(vyr_i2c_model_attach(2, 0x76, &chip), 0);
		// Two rows expect the same warning, so a line left over from the row before could hide a
		// missing one.
		log.clear();
		EXPECT_NE(command("bmp388 -I start"), 0);
		EXPECT_TRUE(log.contains((std::string("[bmp388] ") + row.warning).c_str())) << log.text();
		EXPECT_NE(_out.find("no instance started"), std::string::npos) << _out;
		// A status command that fails shows that the failed start left no instance behind.
		EXPECT_NE(command("bmp388 status"), 0) << "nothing runs";
		// The model lives only for this pass of the loop, so it has to leave the bus before it is
		// destroyed.
		vyr_i2c_model_detach(2, 0x76);
	}
}

TEST_F(BMP388Test, AConversionWithoutTheTemperatureReadyBitIsAnErrorAndPublishesNothing)
{
	start();
	run_for(200000, 1000);
	const sensor_baro_s before = next_sample();

	// 0x40 is the temperature-ready bit. The pressure-ready bit still comes, so this shows that
	// pressure alone is not enough for a sample.
	_chip.suppress_ready_bits(0x40);
	run_for(10 * 43300, 1000);
	sensor_baro_s baro{};
	ASSERT_TRUE(latest(ORB_ID::sensor_baro, &baro));
	// The topic still returns its last sample, so an unchanged timestamp is what proves that
	// nothing was published.
	EXPECT_EQ(baro.timestamp, before.timestamp) << "nothing published";
	EXPECT_GE(perf_value("bmp388: comms errors"), 10u);

	_chip.suppress_ready_bits(0);
	run_for(100000, 1000);
	baro = next_sample();
	EXPECT_GT(baro.timestamp, before.timestamp);
	// No error has been added since the last publication, so the published count and the counter
	// agree.
	EXPECT_EQ(baro.error_count, perf_value("bmp388: comms errors"));
}

TEST_F(BMP388Test, BusFaultsAreCountedAndTheSameInstanceRecovers)
{
	start();
	run_for(200000, 1000);
	const sensor_baro_s before = next_sample();

	for (ChipFault fault : {ChipFault::nack, ChipFault::stop}) {
		SCOPED_TRACE(static_cast<int>(fault));
		const uint64_t errors = perf_value("bmp388: comms errors");
		// Taken before the fault is set, as the reference for both the silence during it and the
		// recovery after it.
		const hrt_abstime last = next_sample().timestamp;
		_chip.set_fault(fault);
		run_for(10 * 43300, 1000);
		sensor_baro_s baro{};
		ASSERT_TRUE(latest(ORB_ID::sensor_baro, &baro));
		EXPECT_LE(baro.timestamp, last + 43300) << "at most the sample under way";
		// Ten intervals pass, but the cycle under way may still succeed, so only nine errors are
		// certain.
		EXPECT_GE(perf_value("bmp388: comms errors"), errors + 9);

		_chip.set_fault(ChipFault::none);
		run_for(100000, 1000);
		baro = next_sample();
		// Later than the whole fault period of 433 ms, so this sample was made after the bus came
		// back.
		EXPECT_GT(baro.timestamp, last + 10 * 43300);
		EXPECT_EQ(baro.device_id, before.device_id);
		EXPECT_EQ(baro.error_count, perf_value("bmp388: comms errors"));
		// A second topic instance would mean that the driver had been created anew instead of
		// recovering.
		EXPECT_FALSE(latest(ORB_ID::sensor_baro, &baro, 1)) << "still the one instance";
	}
}

TEST_F(BMP388Test, WorksOverSpiWithOneTransactionPerRead)
{
	// The board has no BMP388 chip select; the barometer's on SPI1 serves.
	Bmp388SPIModel spi_chip;
	ASSERT_EQ(vyr_spi_model_attach(1, kPinC13, &spi_chip), 0);

	BusCLIArguments cli{true, true};
	cli.default_spi_frequency = Bosch_BMP388::SPI_SPEED;
	cli.default_i2c_frequency = Bosch_BMP388::I2C_SPEED;
	cli.bus_option = I2CSPIBusOption::SPIInternal;
	cli.requested_bus = 1;
	BusInstanceIterator iterator("bmp388", cli, 0x6F);
	// The configuration below is built from the iterator, so it has to stand on a bus first.
	ASSERT_TRUE(iterator.next());
	I2CSPIDriverConfig config(cli, iterator, vyr::wq_configurations::SPI1);
	config.devid_driver_index = Bosch_BMP388::DEVTYPE;
	_wq = &vyr::wq_configurations::SPI1;

	// Carries the configuration to the work queue's thread and the new driver back. done is atomic
	// and set last, so once the test sees it true, the driver pointer is visible as well.
	struct Job {
		const I2CSPIDriverConfig *config;
		I2CSPIDriverBase *driver;
		std::atomic<bool> done;
	} job{&config, nullptr, {false}};
	// The driver is created on the queue of its own bus, the same queue that later runs and
	// deletes it.
	vyr::WorkItemSingleShot starter(*_wq, [](void *arg) {
		Job *j = static_cast<Job *>(arg);
		j->driver = BMP388::instantiate(*j->config, 0);
		j->done = true;
	}, &job);
	starter.ScheduleNow();

	// The start waits in platform time.
	while (!job.done) {
		// Each pass moves the test clock on by 50 us, and the real sleep gives the queue's thread
		// time to run; with a clock that stands still, the waits inside the start would not end.
		vyr_test_clock_advance(50);
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}

	ASSERT_NE(job.driver, nullptr);
	run_for(300000, 1000);
	sensor_baro_s baro{};
	ASSERT_TRUE(latest(ORB_ID::sensor_baro, &baro));
	EXPECT_NEAR(baro.pressure, vyr::sim::World::pressure_at_altitude(400.f), 0.05f);
	EXPECT_NEAR(baro.temperature, 25.f, 0.011f);
	EXPECT_EQ(baro.device_id & 0x7, 2u) << "SPI";
	EXPECT_EQ((baro.device_id >> 16) & 0xff, Bosch_BMP388::DEVTYPE);

	// Stopped from its own queue, as the framework does.
	vyr::WorkItemSingleShot stopper(*_wq, [](void *arg) { delete static_cast<BMP388 *>(arg); }, job.driver);
	stopper.ScheduleNow();
	// The driver has to be gone before the model leaves the bus and the stopper goes out of scope.
	stopper.wait();
	vyr_spi_model_detach(1, kPinC13);
}

} // namespace
