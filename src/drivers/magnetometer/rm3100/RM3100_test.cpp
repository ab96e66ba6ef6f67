// The rm3100 driver against its chip model on the external I2C bus 1: the built-in self test
// at start, a frozen chip configured again after its eleventh repeated reading, values beyond
// the chip's range.
#include "RM3100.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/rm3100_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Rm3100Model;
using vyr::sim::world;

class RM3100Test : public vyr_test::ChipTestBench<Rm3100Model>
{
protected:
	RM3100Test() : ChipTestBench("rm3100") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Rm3100Model::kAddress);
		world().set_noise(true); // a living field never repeats itself exactly
	}
};

TEST_F(RM3100Test, TheBuiltInSelfTestReportsEachAxisAndNeverStopsTheDriver)
{
	const struct {
		uint8_t passes;
		const char *log;
	} table[] = {
		{0x07, ""},
		{0x05, "[rm3100] built-in self test failed: 0xDF x:Pass y:Fail z:Pass\n[rm3100] self test failed\n"},
		{0x00, "[rm3100] built-in self test failed: 0x8F x:Fail y:Fail z:Fail\n[rm3100] self test failed\n"},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.passes);
		_chip.set_self_test_passes(row.passes);
		take_log();
		const uint32_t tests = _chip.self_tests();
		ASSERT_NE(start("rm3100 -X -b 1 start"), 0u) << "measuring whatever the verdict";
		EXPECT_EQ(_chip.self_tests(), tests + 1);
		EXPECT_EQ(take_log(), row.log);
		EXPECT_EQ(_chip.get_register(0x33), 0x00) << "self test off";
		EXPECT_EQ(_chip.get_register(0x01), 0x71) << "measuring continuously";
		ASSERT_EQ(command("rm3100 stop"), 0);
	}
}

TEST_F(RM3100Test, AFrozenChipIsConfiguredAgainAfterItsEleventhRepeat)
{
	ASSERT_NE(start("rm3100 -X -b 1 start"), 0u);
	ASSERT_EQ(perf_value("rm3100: reset"), 1u);
	const hrt_abstime last = last_sample_time();

	// Eleven reads of the same values, then the next run configures the chip again.
	_chip.set_fault(ChipFault::stop);
	run_for(11 * 13000);
	EXPECT_EQ(perf_value("rm3100: reset"), 1u);
	run_for(13000);
	EXPECT_EQ(perf_value("rm3100: reset"), 2u);
	EXPECT_EQ(last_sample_time(), last) << "no repeat published";

	_chip.set_fault(ChipFault::none);
	EXPECT_NE(next_sample(), 0u);
}

TEST_F(RM3100Test, AValueBeyondTheChipsRangeIsARangeError)
{
	ASSERT_NE(start("rm3100 -X -b 1 start"), 0u);
	_chip.hold_counts(60001, 0, 0);
	const hrt_abstime last = last_sample_time();
	run_for(5 * 13000);
	EXPECT_EQ(last_sample_time(), last);
	EXPECT_GE(perf_value("rm3100: range error"), 4u);

	_chip.hold_counts(60000, -60000, 1);
	ASSERT_NE(next_sample(), 0u);
	EXPECT_FLOAT_EQ(mag().x, 8.f);
	EXPECT_FLOAT_EQ(mag().y, -8.f);
	EXPECT_EQ(mag().error_count, perf_value("rm3100: range error"));
}

} // namespace
