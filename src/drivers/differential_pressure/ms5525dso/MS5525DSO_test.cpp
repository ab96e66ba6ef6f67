// The ms5525dso driver against the MS5525DSO model on the external I2C bus 1, in test time: the
// PROM check, the conversion sequence, the compensation and failed conversions.
#include "MS5525DSO.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/ms5525dso_model.hpp>
#include <support/topic_watch.h>
#include <vyr_common/log.h>

#include <gtest/gtest.h>

#include <string>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Ms5525dsoModel;
using vyr::sim::world;
using vyr_test::ImuTestBench;

TEST(Ms5525dsoProm, TheCrcCoversTheWordsWithoutTheLowByteOfTheLast)
{
	EXPECT_EQ(MS5525DSO::prom_crc4(Ms5525dsoModel::kProm), 0x0B);
	uint16_t prom[8];
	memcpy(prom, Ms5525dsoModel::kProm, sizeof(prom));
	prom[7] = 0x00F4; // the low byte, where the CRC sits, does not count
	EXPECT_EQ(MS5525DSO::prom_crc4(prom), 0x0B);
	prom[3] ^= 0x0100;
	EXPECT_NE(MS5525DSO::prom_crc4(prom), 0x0B);
}

class MS5525DSOTest : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		_wq = &vyr::wq_configurations::I2C1;
		ASSERT_EQ(vyr_i2c_model_attach(1, 0x76, &_chip), 0);
	}

	void TearDown() override
	{
		command("ms5525dso stop");
		ImuTestBench::TearDown();
	}

	void start()
	{
		ASSERT_EQ(start_command("ms5525dso start -X"), 0) << _out;
		EXPECT_EQ(_out, "ms5525dso #0 on I2C bus 1 (external) address 0x76\n");
	}

	Ms5525dsoModel _chip;
};

TEST_F(MS5525DSOTest, PublishesEveryPressureConversionWithTheLatestTemperature)
{
	world().set_diff_pressure(150.f);
	world().set_temperature(30.f);
	vEDO::Subscription records{ORB_ID::differential_pressure};
	start();
	// Ten pressure conversions come before the first temperature: nothing to publish before the
	// eleventh, and nothing wrong. Counted from the first temperature result the driver reads: test
	// time also moves while the start command returns, by as much as the host makes it wait.
	differential_pressure_s report{};
	ASSERT_EQ(_chip.temperature_conversions(), 0u);

	for (int ms = 0; ms < 200 && _chip.temperature_conversions() == 0; ms++) {
		run_for(1000, 500);
	}

	ASSERT_EQ(_chip.temperature_conversions(), 1u);
	EXPECT_EQ(_chip.pressure_conversions(), 10u);
	EXPECT_FALSE(records.updated());

	// The model counts a conversion when its result is read, and the driver starts the next
	// pressure conversion as it reads the temperature: its result, 10 ms later, is the first record.
	run_for(10500, 500);
	EXPECT_EQ(_chip.pressure_conversions(), 11u);
	EXPECT_EQ(_chip.temperature_conversions(), 1u);
	EXPECT_EQ(perf_value("ms5525dso: communication errors"), 0u);
	ASSERT_TRUE(records.update(&report));
	EXPECT_FALSE(records.updated()) << "one record";
	EXPECT_NEAR(report.differential_pressure_pa, 150.f, 0.7f); // 0.0001 psi is 0.69 Pa
	EXPECT_NEAR(report.temperature, 30.f, 0.011f);
	EXPECT_EQ(report.device_id, 0x00497609u) << "type 0x49, I2C bus 1, address 0x76";
	EXPECT_EQ(report.error_count, 0u);

	// Then one temperature after every ten pressures, and each pressure published.
	const uint32_t pressures = _chip.pressure_conversions();
	const uint32_t temperatures = _chip.temperature_conversions();
	const uint64_t published = perf_value("ms5525dso: read");
	run_for(330000, 500);
	EXPECT_EQ(_chip.pressure_conversions() - pressures, 30u);
	EXPECT_EQ(_chip.temperature_conversions() - temperatures, 3u);
	EXPECT_EQ(perf_value("ms5525dso: read") - published, 30u);
	EXPECT_EQ(_chip.empty_reads(), 0u);

	const struct {
		float pressure_pa;
		float temperature_degc;
	} table[] = {{-6800.f, -40.f}, {6800.f, 85.f}, {0.f, 20.f}};

	for (const auto &row : table) {
		SCOPED_TRACE(row.pressure_pa);
		world().set_diff_pressure(row.pressure_pa);
		world().set_temperature(row.temperature_degc);
		run_for(130000, 500); // past the next temperature conversion
		ASSERT_TRUE(latest(ORB_ID::differential_pressure, &report));
		EXPECT_NEAR(report.differential_pressure_pa, row.pressure_pa, 0.7f);
		EXPECT_NEAR(report.temperature, row.temperature_degc, 0.011f);
	}
}

TEST_F(MS5525DSOTest, APromThatFailsItsCrcStartsNothing)
{
	vyr_log_initialize();
	vyr_test::LogLines log;
	_chip.set_prom_word(3, Ms5525dsoModel::kProm[3] ^ 0x0001);
	EXPECT_NE(command("ms5525dso start -X"), 0);
	EXPECT_TRUE(log.contains("[ms5525dso] CRC mismatch")) << log.text();
	EXPECT_NE(_out.find("no instance started"), std::string::npos) << _out;
}

TEST_F(MS5525DSOTest, AConversionReadOfZeroCountsTwoErrorsAndStartsTheNextAtOnce)
{
	start();
	run_for(150000, 500);
	const uint64_t before = perf_value("ms5525dso: communication errors");
	ASSERT_EQ(before, 0u);

	// Conversions that never end read 0: each 10 ms cycle fails with two errors, the next
	// conversion starting in the same run (not one period later).
	_chip.set_fault(ChipFault::stop);
	run_for(100000, 500);
	const uint64_t errors = perf_value("ms5525dso: communication errors");
	EXPECT_GE(errors, 18u);
	EXPECT_LE(errors, 22u);
	EXPECT_EQ(errors % 2, 0u);

	_chip.set_fault(ChipFault::none);
	const uint64_t published = perf_value("ms5525dso: read");
	run_for(50000, 500);
	EXPECT_GE(perf_value("ms5525dso: read"), published + 4);
	differential_pressure_s report{};
	ASSERT_TRUE(latest(ORB_ID::differential_pressure, &report));
	EXPECT_EQ(report.error_count, errors);
}

TEST_F(MS5525DSOTest, ABusFaultIsCountedAndTheDriverGoesOn)
{
	start();
	run_for(150000, 500);
	_chip.set_fault(ChipFault::nack);
	run_for(50000, 500);
	EXPECT_GT(perf_value("ms5525dso: communication errors"), 0u);
	_chip.set_fault(ChipFault::none);
	const uint64_t published = perf_value("ms5525dso: read");
	run_for(150000, 500);
	EXPECT_GE(perf_value("ms5525dso: read"), published + 10);
}

} // namespace
