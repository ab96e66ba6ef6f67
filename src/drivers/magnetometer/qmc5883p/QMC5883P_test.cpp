// The qmc5883p driver against its chip model on the external I2C bus 1: a register check that
// fails says which bits were lost, and resets the chip.
#include "QMC5883P.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/qmc5883p_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::Qmc5883pModel;

class QMC5883PTest : public vyr_test::ChipTestBench<Qmc5883pModel>
{
protected:
	QMC5883PTest() : ChipTestBench("qmc5883p") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Qmc5883pModel::kAddress);
	}
};

TEST_F(QMC5883PTest, AFailedCheckSaysWhichBitsWereLost)
{
	const struct {
		uint8_t reg;
		uint8_t value;
		const char *line;
	} table[] = {
		{0x0A, 0x03, "[qmc5883p] 0x0A: 0x03 (0x37 not set)\n"},
		{0x0A, 0xF7, "[qmc5883p] 0x0A: 0xF7 (0xC0 not cleared)\n"},
		{0x0B, 0x40, "[qmc5883p] 0x0B: 0x40 (0x0C not set)\n[qmc5883p] 0x0B: 0x40 (0x40 not cleared)\n"},
	};

	ASSERT_NE(start("qmc5883p -X -b 1 start"), 0u);

	for (const auto &row : table) {
		SCOPED_TRACE(row.line);
		const uint64_t bad = perf_value("qmc5883p: bad register");
		take_log();
		_chip.set_register(row.reg, row.value);

		// A check every 120 ms, the two entries in turn.
		run_for(2 * 120000 + 20000);
		EXPECT_EQ(take_log(), row.line);
		EXPECT_EQ(perf_value("qmc5883p: bad register"), bad + 1);
		EXPECT_NE(next_sample(), 0u) << "configured again";
	}
}

} // namespace
