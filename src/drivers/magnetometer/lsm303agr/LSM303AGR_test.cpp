// The lsm303agr driver against its chip model on SPI4 of the board variant: the self test's
// verdict (logged, never fatal), saturated samples, the measure and collect cycle.
#include "LSM303AGR.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/iis2mdc_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::Lsm303agrModel;
using vyr::sim::world;
using vyr_test::MagnetometerPins;

class LSM303AGRTest : public vyr_test::ChipTestBench<Lsm303agrModel>
{
protected:
	LSM303AGRTest() : ChipTestBench("lsm303agr") {}

	// The base set-up runs before the model is put on SPI4, so each test only has to issue the
	// start command with -b 4.
	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_spi4(MagnetometerPins::lsm303agr);
	}
};

TEST_F(LSM303AGRTest, TheSelfTestAsksForAChangeOf15To500CountsAndNeverStopsTheDriver)
{
	// 15 and 500 are the inclusive limits, so both pass without a log line, while 14 and 600 fall
	// just outside. The failing rows expect the same change on all three axes.
	const struct {
		int32_t response;
		const char *log; // the latest four lines (the status read after the outputs: read)
	} table[] = {
		{60, ""},
		{15, ""},
		{500, ""},
		{14, "[lsm303agr] STATUS_M: 0\n[lsm303agr] ABS(OUTX_ST - OUTX_NOST) = 14\n"
		 "[lsm303agr] ABS(OUTY_ST - OUTY_NOST) = 14\n[lsm303agr] ABS(OUTZ_ST - OUTZ_NOST) = 14\n"},
		{600, "[lsm303agr] STATUS_M: 0\n[lsm303agr] ABS(OUTX_ST - OUTX_NOST) = 600\n"
		 "[lsm303agr] ABS(OUTY_ST - OUTY_NOST) = 600\n[lsm303agr] ABS(OUTZ_ST - OUTZ_NOST) = 600\n"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.response);
		_chip.set_self_test_response(row.response);
		// Drops what the previous row's start and stop logged, so that the comparison below sees
		// this start alone.
		take_log();
		ASSERT_NE(start("lsm303agr -s -b 4 start"), 0u) << "measuring whatever the verdict";
		EXPECT_EQ(take_log(), row.log);
		// 0x62 is CFG_REG_C_M; 0x20 is its normal value, where 0x12 would mean that the self test
		// is still on.
		EXPECT_EQ(_chip.get_register(0x62), 0x20) << "self test off again";
		ASSERT_EQ(command("lsm303agr stop"), 0);
	}
}

TEST_F(LSM303AGRTest, ASaturatedAxisIsABadValueNotASample)
{
	ASSERT_NE(start("lsm303agr -s -b 4 start"), 0u);
	const hrt_abstime first = last_sample_time();
	EXPECT_NEAR(static_cast<double>(next_sample()), first + 10000.0, 250.0) << "one measurement every 10 ms";

	const struct {
		int32_t raw[3];
	} table[] = {
		{{32767, 0, 0}},
		{{0, -32768, 0}},
		{{0, 0, 32767}},
	};

	for (const auto &row : table) {
		_chip.hold_counts(row.raw[0], row.raw[1], row.raw[2]);
		const hrt_abstime last = last_sample_time();
		const uint64_t bad = perf_value("lsm303agr: bad_val");
		// 30 ms holds three cycles of 10 ms, and each must count one bad value while the sample
		// time stands still.
		run_for(30000);
		EXPECT_EQ(last_sample_time(), last);
		EXPECT_EQ(perf_value("lsm303agr: bad_val"), bad + 3);
	}

	// Counts within range publish again: 100 gives 0.15 gauss, and z changes sign, so 300 gives
	// -0.45. The error count of 9 is three rows of three bad values.
	_chip.hold_counts(100, -200, 300);
	ASSERT_NE(next_sample(), 0u);
	EXPECT_FLOAT_EQ(mag().x, 100 * 0.0015f);
	EXPECT_FLOAT_EQ(mag().y, -200 * 0.0015f);
	EXPECT_FLOAT_EQ(mag().z, -300 * 0.0015f);
	EXPECT_EQ(mag().error_count, 9u);
}

} // namespace
