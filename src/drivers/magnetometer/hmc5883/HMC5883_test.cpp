// The hmc5883 driver against its chip model: the range table, the axes on a bus outside and
// inside the board, samples beyond the converter's range, temperature compensation with -T and
// a temperature register that never answers, the repair of its registers.
#include "HMC5883.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/hmc5883_model.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace
{

using vyr::sim::Hmc5883Model;
using vyr::sim::world;

class HMC5883Test : public vyr_test::ChipTestBench<Hmc5883Model>
{
protected:
	HMC5883Test() : ChipTestBench("hmc5883") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Hmc5883Model::kAddress);
	}
};

TEST_F(HMC5883Test, OutsideTheBoardRawXYZIsPublishedAsMinusYXZAndInsideAsYMinusXZ)
{
	const struct {
		int bus;
		float expected[3]; // counts, for raw (100, -200, 300)
	} table[] = {
		{1, {200, 100, 300}},
		{2, {-200, -100, 300}},
	};

	ASSERT_EQ(vyr_i2c_model_detach(1, Hmc5883Model::kAddress), 0);
	_chip.hold_counts(100, -200, 300);

	for (const auto &row : table) {
		SCOPED_TRACE(row.bus);
		attach_i2c(row.bus, Hmc5883Model::kAddress);
		ASSERT_NE(start("hmc5883 -b " + std::to_string(row.bus) + (row.bus == 1 ? " -X" : " -I") + " start"), 0u);
		EXPECT_FLOAT_EQ(mag().x, row.expected[0] / 820);
		EXPECT_FLOAT_EQ(mag().y, row.expected[1] / 820);
		EXPECT_FLOAT_EQ(mag().z, row.expected[2] / 820);
		ASSERT_EQ(command("hmc5883 stop"), 0);
		ASSERT_EQ(vyr_i2c_model_detach(row.bus, Hmc5883Model::kAddress), 0);
	}
}

TEST_F(HMC5883Test, TheDefaultRangeIs19GaussAndSamplesBeyondTheConverterAreDropped)
{
	ASSERT_NE(start("hmc5883 -X -b 1 start"), 0u);
	EXPECT_EQ(_chip.get_register(0x01), 2 << 5) << "+-1.9 Ga";
	ASSERT_EQ(command("hmc5883 status"), 0);
	EXPECT_NE(_out.find("interval:  6666 us\n"), std::string::npos) << _out;

	// The chip reads -4096 on an axis beyond its range: dropped, counted.
	world().set_field(matrix::Vector3f(3.f, 0.f, 0.f));
	run_for(10000);
	const hrt_abstime last = last_sample_time();
	const uint64_t errors = perf_value("hmc5883: com_err");
	run_for(10 * 6666);
	EXPECT_EQ(last_sample_time(), last);
	EXPECT_EQ(perf_value("hmc5883: com_err"), errors + 10);

	world().set_field(matrix::Vector3f(1.5f, -1.f, 0.5f));
	ASSERT_NE(next_sample(), 0u);
	EXPECT_NEAR(mag().x, 1.5f, 0.001f);
}

TEST_F(HMC5883Test, RangeAndConfigurationLostBehindItsBackAreRepairedEvery256Samples)
{
	ASSERT_NE(start("hmc5883 -X -b 1 start"), 0u);
	const uint8_t conf_a = _chip.get_register(0x00);
	_chip.set_register(0x01, 0xE0);
	_chip.set_register(0x00, 0x70);
	run_for(260 * 6666);
	EXPECT_EQ(_chip.get_register(0x01), 2 << 5);
	EXPECT_EQ(_chip.get_register(0x00), conf_a);
	EXPECT_EQ(perf_value("hmc5883: rng_err"), 1u);
	EXPECT_EQ(perf_value("hmc5883: conf_err"), 1u);
}

TEST_F(HMC5883Test, WithTemperatureCompensationTheTemperatureIsReadEvery11Samples)
{
	world().set_temperature(31.5f);
	ASSERT_NE(start("hmc5883 -T -X -b 1 start"), 0u);
	EXPECT_EQ(_chip.get_register(0x00) & 0x80, 0x80) << "compensation on";
	run_for(12 * 6666);
	EXPECT_FLOAT_EQ(mag().temperature, 31.5f);

	// A chip whose temperature register never answers: ten failed reads, then plain samples.
	_chip.fail_register(0x31);
	run_for(9 * 11 * 6666);
	EXPECT_EQ(_chip.get_register(0x00) & 0x80, 0x80) << "nine failures";
	run_for(11 * 6666);
	EXPECT_EQ(_chip.get_register(0x00) & 0x80, 0) << "the tenth turns it off";
	EXPECT_NE(next_sample(), 0u);
}

TEST_F(HMC5883Test, EachRangeRequestPicksItsRowAndFiveTakesTheBitsOfSix)
{
	const struct {
		unsigned request;
		uint8_t bits;
		float gauss_per_count;
	} table[] = {
		{0, 0, 0.00072992698f},
		{1, 1, 0.00091743120f},
		{2, 2, 0.0012195122f},
		{3, 3, 0.0015151515f},
		{4, 4, 0.0022727272f},
		{5, 6, 0.0030303029f},
		{6, 7, 0.0043478259f},
		{9, 7, 0.0043478259f},
	};

	// A driver built by hand and run step by step on this thread.
	BusCLIArguments cli{true, true};
	cli.default_i2c_frequency = hmc5883::I2C_SPEED;
	cli.default_spi_frequency = hmc5883::SPI_SPEED;
	cli.bus_option = I2CSPIBusOption::I2CExternal;
	cli.requested_bus = 1;
	cli.i2c_address = Hmc5883Model::kAddress;
	cli.bus_frequency = hmc5883::I2C_SPEED;
	HMC5883 *driver = nullptr;

	{
		BusInstanceIterator iterator("hmc5883", cli, hmc5883::DEVTYPE);
		ASSERT_TRUE(iterator.next());
		const I2CSPIDriverConfig config(cli, iterator, vyr::wq_configurations::I2C1);
		std::unique_ptr<HMC5883_I2C> interface = std::make_unique<HMC5883_I2C>(config);
		ASSERT_EQ(interface->init(), 0);
		driver = new HMC5883(interface.release(), config);
	}

	_chip.hold_counts(0, -100, 0);

	for (const auto &row : table) {
		SCOPED_TRACE(row.request);
		EXPECT_FALSE(driver->set_range(row.request)) << "the register took it";
		EXPECT_EQ(_chip.get_register(0x01), row.bits << 5);

		// One measurement and its collection: raw y -100 is published as x 100 counts.
		driver->RunImpl();
		driver->ScheduleClear();
		vyr_test_clock_advance(7000);
		driver->RunImpl();
		driver->ScheduleClear();
		EXPECT_FLOAT_EQ(mag().x, 100 * row.gauss_per_count);
	}

	settle();
	delete driver;
}

} // namespace
