// The bmp581 driver against the BMP581 model on SPI1 (and on I2C bus 2), in test time: start-up
// with its reset checks, the published world, the plausible range, the power-mode rules and bus
// faults.
#include "bmp581.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/bmp581_model.hpp>
#include <support/topic_watch.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using vyr::sim::Bmp581I2CModel;
using vyr::sim::Bmp581SPIModel;
using vyr::sim::ChipFault;
using vyr::sim::world;
using vyr_test::ImuTestBench;

// Runs the real command and driver against a modelled chip on SPI bus 1. The model is a member, so
// it outlives TearDown, where the driver that talks to it is stopped.
class BMP581Test : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		ASSERT_EQ(vyr_spi_model_attach(1, kPinC13, &_chip), 0);
	}

	void TearDown() override
	{
		// The driver is stopped before the bench goes down. After a test that has stopped it
		// already, the result of this second stop is ignored.
		command("bmp581 stop");
		ImuTestBench::TearDown();
	}

	// Starts the instance and lets 100 ms pass in 1 ms steps, enough for the reset, the
	// configuration and the first measurements. Tests that count cycles or errors begin from this
	// settled state.
	void start()
	{
		ASSERT_EQ(start_command("bmp581 -b 1 -s start"), 0) << _out;
		EXPECT_EQ(_out, "bmp581 #0 on SPI bus 1\n");
		run_for(100000, 1000);
	}

	// The latest sample after a few cycles.
	sensor_baro_s sample()
	{
		// A change of the world just before the call has to reach the topic: one conversion of
		// 19.96 ms and one cycle of 23.3 ms make about 43.3 ms, within these 50 ms.
		run_for(50000, 1000);
		sensor_baro_s baro{};
		EXPECT_TRUE(latest(ORB_ID::sensor_baro, &baro));
		return baro;
	}

	Bmp581SPIModel _chip;
};

TEST_F(BMP581Test, StartsOnSpiInNormalModeAndPublishesTheWorld)
{
	start();
	sensor_baro_s baro = sample();
	EXPECT_NEAR(baro.pressure, vyr::sim::World::pressure_at_altitude(400.f), 0.02f);
	EXPECT_NEAR(baro.temperature, 25.f, 1e-4f);
	// The low byte of the id holds the bus type in bits 0 to 2 and the bus number above them: 2 |
	// 1 << 3 = 0x0A. Bits 16 to 23 hold the device type.
	EXPECT_EQ(baro.device_id & 0xff, 2u | 1u << 3) << "SPI bus 1";
	EXPECT_EQ((baro.device_id >> 16) & 0xff, 0x6Fu);
	EXPECT_EQ(baro.error_count, 0u);

	// Normal mode at 50 Hz, every mode entered from standby; oversampling, filter and
	// interrupt source as configured.
	EXPECT_EQ(_chip.get_register(0x37), 0xBD);
	// 0xBD splits into bit 7 (deep standby disabled), rate field 15 and mode 1 (normal): 0x80 + 15
	// * 4 + 1. The addresses are written out as numbers here, so a changed constant in the
	// register header makes these checks fail.
	EXPECT_EQ(_chip.conversion_period_us(), 19960u);
	EXPECT_EQ(_chip.get_register(0x36), 0x69);
	EXPECT_EQ(_chip.get_register(0x31), 0x09);
	EXPECT_EQ(_chip.get_register(0x15) & 0x01, 0x01);
	EXPECT_EQ(_chip.get_register(0x14), 0x0A);
	EXPECT_EQ(_chip.mode_violations(), 0u);

	// Each 23.3 ms cycle finds a new conversion of the 50 Hz chip.
	const uint64_t reads = perf_value("bmp581: read");
	run_for(10 * 23300, 1000);
	EXPECT_EQ(perf_value("bmp581: read") - reads, 10u);

	// Both values differ from the starting world, and the temperature is below zero, so a lost
	// sign in the conversion would show.
	world().set_static_pressure(90000.f);
	world().set_temperature(-5.f);
	baro = sample();
	EXPECT_NEAR(baro.pressure, 90000.f, 0.02f);
	EXPECT_NEAR(baro.temperature, -5.f, 1e-4f);

	ASSERT_EQ(command("bmp581 status"), 0);
	EXPECT_NE(_out.find("INFO  [SPI_I2C] Running on SPI Bus 1\nchip id: 0x50 rev id: 0x32\n"), std::string::npos) << _out;
	EXPECT_NE(_out.find("bmp581: comms_errors: 0 events\n"), std::string::npos) << _out;
	EXPECT_NE(_out.find("measurement interval: 23300 us \n"), std::string::npos) << _out;
}

// Walks the pressure over both limits. The limits themselves are still published; a value 0.02 Pa
// beyond either one is dropped and counted as a communication error.
TEST_F(BMP581Test, PublishesExactlyWithinThePlausibleRangeAndCountsWhatLiesOutside)
{
	start();
	const struct {
		float pressure_pa;
		bool published;
	} table[] = {
		{100000.5f, true},
		{30000.f, true},
		{125000.f, true},
		{29999.98f, false},
		{125000.02f, false},
	};

	world().set_temperature(35.f);

	for (const auto &row : table) {
		SCOPED_TRACE(row.pressure_pa);
		world().set_static_pressure(row.pressure_pa);
		run_for(30000, 1000); // the conversion under way
		// Counters are taken after the old conversion has passed, so the next five cycles belong
		// to this row alone.
		const uint64_t errors = perf_value("bmp581: comms_errors");
		const uint64_t reads = perf_value("bmp581: read");
		run_for(5 * 23300, 1000);
		sensor_baro_s baro{};
		ASSERT_TRUE(latest(ORB_ID::sensor_baro, &baro));

		if (row.published) {
			// The published pressures and 35 degrees are exact in binary floating point, so
			// equality can be asked for without a tolerance.
			EXPECT_EQ(baro.pressure, row.pressure_pa);
			EXPECT_EQ(baro.temperature, 35.f);
			EXPECT_EQ(perf_value("bmp581: comms_errors"), errors);
			EXPECT_EQ(perf_value("bmp581: read"), reads + 5);

		} else {
			// The topic still holds the sample of an earlier row, which is why latest() succeeds
			// although nothing new was published.
			EXPECT_NE(baro.pressure, row.pressure_pa);
			EXPECT_EQ(perf_value("bmp581: comms_errors"), errors + 5) << "each cycle counted";
			EXPECT_EQ(perf_value("bmp581: read"), reads);
		}
	}
}

// With the chip stopped the bus still answers, but no new data becomes ready. The driver must
// treat that as nothing to do, not as a fault.
TEST_F(BMP581Test, AStoppedChipPublishesNothingAndCountsNoError)
{
	start();
	const sensor_baro_s before = sample();
	_chip.set_fault(ChipFault::stop);
	run_for(20 * 23300, 1000);
	sensor_baro_s baro{};
	ASSERT_TRUE(latest(ORB_ID::sensor_baro, &baro));
	// One conversion may have been finished but unread when the chip stopped, so a single later
	// sample, at most one cycle on, is allowed.
	EXPECT_LE(baro.timestamp, before.timestamp + 23300);
	EXPECT_EQ(perf_value("bmp581: comms_errors"), 0u);

	_chip.set_fault(ChipFault::none);
	// Measuring resumes without a restart: the new sample is later than the whole silent span of
	// 20 cycles, 466 ms.
	EXPECT_GT(sample().timestamp, before.timestamp + 20 * 23300);
}

TEST_F(BMP581Test, BusFaultsAreCountedAndTheSameInstanceRecovers)
{
	start();
	const sensor_baro_s before = sample();
	// A transfer that fails on the bus: the status read of every cycle counts.
	_chip.set_fault(ChipFault::nack);
	run_for(10 * 23300, 1000);
	// Ten cycles give exactly ten errors, so a cycle whose status read fails counts once and goes
	// no further.
	EXPECT_EQ(perf_value("bmp581: comms_errors"), 10u);

	_chip.set_fault(ChipFault::none);
	const sensor_baro_s baro = sample();
	EXPECT_GT(baro.timestamp, before.timestamp + 10 * 23300);
	// The total travels with the first good samples and is not cleared by the recovery.
	EXPECT_EQ(baro.error_count, 10u);
	EXPECT_EQ(baro.device_id, before.device_id);
}

// Starts the driver on chips that differ in identity and in the flags they show after a soft
// reset. Each row needs a fresh model on the same chip select, so the fixture's own chip is taken
// off first.
TEST_F(BMP581Test, TheResetMustLeaveTheNvmReadyAndReportItsCompletion)
{
	vyr_log_initialize();
	vyr_test::LogLines log;
	const struct {
		const char *name;
		uint8_t chip_id;
		uint8_t status;
		uint8_t int_status;
		bool starts;
		const char *warning;
	} table[] = {
		{"a BMP581", 0x50, 0x02, 0x10, true, nullptr},
		{"its second identity", 0x51, 0x02, 0x10, true, nullptr},
		{"an NVM error", 0x50, 0x06, 0x10, false, nullptr},
		{"the NVM not ready", 0x50, 0x00, 0x10, false, nullptr},
		{"no power-on-reset flag", 0x50, 0x02, 0x00, false, nullptr},
		{"another chip", 0x60, 0x02, 0x10, false, "[bmp581] id of your baro is not: 0x50 or 0x51"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		vyr_spi_model_detach(1, kPinC13);
		Bmp581SPIModel chip;
		chip.set_chip_id(row.chip_id);
		// 0x02 is NVM ready, 0x06 adds the NVM error bit, and 0x10 is the completed reset. Each
		// refused row departs from the good one in a single value.
		chip.set_reset_flags(row.status, row.int_status);
		ASSERT_EQ(vyr_spi_model_attach(1, kPinC13, &chip), 0);
		log.clear();
		EXPECT_EQ(command("bmp581 -s -b 1 start") == 0, row.starts) << _out;
		// One reset is expected in every row, also for the foreign chip, so the reset does not
		// depend on an accepted identity.
		EXPECT_EQ(chip.soft_resets(), 1u);

		if (row.warning != nullptr) {
			EXPECT_TRUE(log.contains(row.warning)) << log.text();
		}

		command("bmp581 stop");
		// The model lives on this loop's stack and has to leave the bus before the iteration ends,
		// or the bus would keep a dangling pointer.
		vyr_spi_model_detach(1, kPinC13);
	}

	ASSERT_EQ(vyr_spi_model_attach(1, kPinC13, &_chip), 0);
}

TEST_F(BMP581Test, WorksOnI2CAndFindsNothingWhereNoChipAnswers)
{
	// The driver runs on the work queue of its bus, so the bench is moved from its SPI default to
	// that of I2C bus 2.
	_wq = &vyr::wq_configurations::I2C2;
	EXPECT_NE(command("bmp581 -I start"), 0);
	EXPECT_EQ(_out, "ERROR [SPI_I2C] bmp581: no instance started (no device on bus?)\n");

	Bmp581I2CModel chip;
	ASSERT_EQ(vyr_i2c_model_attach(2, 0x46, &chip), 0);
	ASSERT_EQ(start_command("bmp581 -I start"), 0) << _out;
	EXPECT_EQ(_out, "bmp581 #0 on I2C bus 2 address 0x46\n");
	run_for(150000, 1000);
	sensor_baro_s baro{};
	ASSERT_TRUE(latest(ORB_ID::sensor_baro, &baro));
	EXPECT_NEAR(baro.pressure, vyr::sim::World::pressure_at_altitude(400.f), 0.02f);
	// The same layout as on SPI, with the address in bits 8 to 15: the low byte 0x11 is type 1 |
	// bus 2 << 3.
	EXPECT_EQ(baro.device_id, 0x006F4611u) << "type 0x6F, I2C bus 2, address 0x46";
	EXPECT_EQ(chip.mode_violations(), 0u);
	command("bmp581 stop");
	vyr_i2c_model_detach(2, 0x46);
}

// The power-mode logic against a register file of its own, to set the chip in any state.
class FakeInterface : public IBMP581
{
public:
	int init() override { return 0; }
	uint8_t get_reg(uint8_t addr) override { return regs[addr]; }
	int get_reg_buf(uint8_t addr, uint8_t *buf, uint8_t len) override
	{
		// addr + len must stay within the 256 registers; a single read or write cannot leave them,
		// as addr is one byte.
		memcpy(buf, &regs[addr], len);
		return 0;
	}
	int set_reg(uint8_t value, uint8_t addr) override
	{
		regs[addr] = value;
		// set_reg takes the value first, while Write stores the address first, so the tables below
		// read as address, value.
		writes.push_back({addr, value});
		return 0;
	}
	uint32_t get_device_id() const override { return 0; }
	uint8_t get_device_address() const override { return 0; }

	struct Write {
		uint8_t addr;
		uint8_t value;
		// Needed to compare whole write logs, which checks the order and number of writes as well
		// as their values.
		bool operator==(const Write &o) const { return addr == o.addr && value == o.value; }
	};

	uint8_t regs[256] {};
	std::vector<Write> writes;
};

// Builds a driver directly on the fake register file, without the start command or init(), so no
// chip is attached and no register is written before a test sets its state.
class BMP581PowerMode : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		BusCLIArguments cli{true, true};
		cli.default_spi_frequency = Bosch_BMP581::SPI_SPEED;
		cli.default_i2c_frequency = Bosch_BMP581::I2C_SPEED;
		cli.bus_option = I2CSPIBusOption::SPIInternal;
		cli.requested_bus = 1;
		BusInstanceIterator iterator("bmp581", cli, Bosch_BMP581::DEVTYPE);
		ASSERT_TRUE(iterator.next());
		const I2CSPIDriverConfig config(cli, iterator, vyr::wq_configurations::SPI1);
		_fake = new FakeInterface;
		_driver = new BMP581(config, _fake, BMP5_SPI_INTF);
	}

	void TearDown() override
	{
		// Just the driver is deleted: the fake was handed to its constructor in SetUp.
		delete _driver;
		ImuTestBench::TearDown();
	}

	FakeInterface *_fake{nullptr};
	BMP581 *_driver{nullptr};
};

// Mode bits 1 to 3 decide alone, whatever the filter does. With mode bits 0, bit 7 set means
// standby; bit 7 clear means deep standby if the rate field is above 24 and filter and FIFO are
// off, otherwise unknown.
TEST_F(BMP581PowerMode, TheModeIsReadFromTheRegistersAndDeepStandbyOnlyWhenNothingNeedsTheChip)
{
	const struct {
		uint8_t odr_config;
		uint8_t dsp_iir;
		uint8_t fifo_sel;
		bmp5_powermode mode;
	} table[] = {
		{0xBD, 0x00, 0x00, BMP5_POWERMODE_NORMAL},
		{0x3E, 0x09, 0x00, BMP5_POWERMODE_FORCED},
		{0x03, 0x00, 0x00, BMP5_POWERMODE_CONTINOUS},
		{0x80, 0x00, 0x00, BMP5_POWERMODE_STANDBY},
		{0xF0, 0x00, 0x00, BMP5_POWERMODE_STANDBY},   // deep standby disabled
		{0x70, 0x00, 0x00, BMP5_POWERMODE_DEEP_STANDBY}, // rate field 28
		{0x64, 0xC0, 0x00, BMP5_POWERMODE_DEEP_STANDBY}, // rate 25; IIR bits 7-6 do not count
		{0x60, 0x00, 0x00, BMP5_POWERMODE_UNKNOWN},   // rate 24 is too fast
		{0x70, 0x09, 0x00, BMP5_POWERMODE_UNKNOWN},   // a filter runs
		{0x70, 0x00, 0x01, BMP5_POWERMODE_UNKNOWN},   // the FIFO runs
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.odr_config);
		_fake->regs[0x37] = row.odr_config;
		_fake->regs[0x31] = row.dsp_iir;
		_fake->regs[0x18] = row.fifo_sel;
		EXPECT_EQ(_driver->get_power_mode(), row.mode);
	}
}

// Checks the exact write sequence of each change. From 0xBD to forced, the mode bits are first
// cleared (0xBC) and then set (0xBE); a chip already in standby skips the first write.
TEST_F(BMP581PowerMode, EveryChangeGoesThroughStandbyAndDeepStandbyClearsFilterAndFifo)
{
	using W = FakeInterface::Write;
	const struct {
		const char *name;
		uint8_t odr_config;
		bmp5_powermode target;
		std::vector<W> writes;
	} table[] = {
		{"standby to normal", 0xBC, BMP5_POWERMODE_NORMAL, {{0x37, 0xBD}}},
		{"normal to forced", 0xBD, BMP5_POWERMODE_FORCED, {{0x37, 0xBC}, {0x37, 0xBE}}},
		{"deep standby to normal", 0x70, BMP5_POWERMODE_NORMAL, {{0x37, 0xF0}, {0x37, 0xF1}}},
		{"normal to standby", 0xBD, BMP5_POWERMODE_STANDBY, {{0x37, 0xBC}}},
		{"standby stays", 0xBC, BMP5_POWERMODE_STANDBY, {}},
		{"normal to deep standby", 0xBD, BMP5_POWERMODE_DEEP_STANDBY, {{0x37, 0xBC}, {0x37, 0x70}, {0x31, 0xC0}, {0x18, 0xF0}}},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		_fake->regs[0x37] = row.odr_config;
		// The upper bits are set on purpose: switching to deep standby must clear the filter and
		// FIFO settings in the low bits and keep the rest, giving 0xC0 and 0xF0.
		_fake->regs[0x31] = 0xC9;
		_fake->regs[0x18] = 0xF3;
		_fake->writes.clear();
		EXPECT_EQ(_driver->set_power_mode(row.target), 0);
		EXPECT_EQ(_fake->writes, row.writes);
	}
}

} // namespace
