// The mmc5983ma driver against its chip model on the external I2C bus 1: the SET and RESET pair
// cancels the sensor's offset, an unchanged pair publishes nothing of the field, a measurement
// that does not finish is given up after four polls.
#include "MMC5983MA.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/mmc5983ma_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Mmc5983maModel;
using vyr::sim::world;

class MMC5983MATest : public vyr_test::ChipTestBench<Mmc5983maModel>
{
protected:
	MMC5983MATest() : ChipTestBench("mmc5983ma") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Mmc5983maModel::kAddress);
	}
};

TEST_F(MMC5983MATest, TheHalfDifferenceOfTheSetAndResetPairCancelsTheOffset)
{
	const matrix::Vector3f offsets[] = {
		{0.f, 0.f, 0.f},
		{0.4f, -0.7f, 1.2f},
	};

	world().set_field(matrix::Vector3f(0.22f, -0.31f, 0.45f));

	for (const auto &offset : offsets) {
		SCOPED_TRACE(offset(0));
		_chip.set_offset(offset);
		ASSERT_NE(start("mmc5983ma -X -b 1 start"), 0u);
		ASSERT_NE(next_sample(), 0u);
		EXPECT_NEAR(mag().x, 0.22f, 0.0001f);
		EXPECT_NEAR(mag().y, -0.31f, 0.0001f);
		EXPECT_NEAR(mag().z, 0.45f, 0.0001f);
		ASSERT_EQ(command("mmc5983ma stop"), 0);
	}

	// The same output after both pulses: no field at all.
	ASSERT_NE(start("mmc5983ma -X -b 1 start"), 0u);
	_chip.set_fault(ChipFault::stale);
	run_for(30000);
	EXPECT_EQ(mag().x, 0.f);
	EXPECT_EQ(mag().y, 0.f);
	EXPECT_EQ(mag().z, 0.f);
}

TEST_F(MMC5983MATest, AMeasurementNotDoneAfterFourPollsIsStartedAgain)
{
	ASSERT_NE(start("mmc5983ma -X -b 1 start"), 0u);
	_chip.set_fault(ChipFault::stop);
	run_for(5000);
	const uint32_t starts = _chip.register_writes(0x09);
	const uint64_t errors = perf_value("mmc5983ma_comms_errors");

	// A start, four polls 5 ms apart, the next start 5 ms after the last poll.
	run_for(4 * 25000);
	EXPECT_EQ(_chip.register_writes(0x09), starts + 4);
	EXPECT_EQ(perf_value("mmc5983ma_comms_errors"), errors + 16);

	_chip.set_fault(ChipFault::none);
	EXPECT_NE(next_sample(), 0u);
	EXPECT_EQ(mag().error_count, perf_value("mmc5983ma_comms_errors"));
}

} // namespace
