// The ak8963 driver against its chip model on the external I2C bus 1: the sensitivity
// adjustments, each applied to its own chip axis, and adjustment bytes that cannot be believed.
#include "AK8963.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/ak8963_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::Ak8963Model;
using vyr::sim::world;

class AK8963Test : public vyr_test::ChipTestBench<Ak8963Model>
{
protected:
	AK8963Test() : ChipTestBench("ak8963") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Ak8963Model::kAddress);
	}
};

TEST_F(AK8963Test, EachChipAxisIsCorrectedByItsOwnAdjustmentBeforeTheAxesTurn)
{
	// ASAX 0xC0 (1.25), ASAY 0x60 (0.875), ASAZ 0xA0 (1.125): the chip reads each axis divided by
	// its adjustment; only the pairing of HX with ASAX and HY with ASAY gives the field back.
	_chip.set_adjustments(0xC0, 0x60, 0xA0);
	const matrix::Vector3f field(0.3f, -0.2f, 0.45f);
	world().set_field(field);
	ASSERT_NE(start("ak8963 -X -b 1 start"), 0u);
	EXPECT_NEAR(mag().x, field(0), 0.0015f);
	EXPECT_NEAR(mag().y, field(1), 0.0015f);
	EXPECT_NEAR(mag().z, field(2), 0.0015f);

	// Samples every 10 ms from the chip's 100 Hz.
	const hrt_abstime previous = last_sample_time();
	EXPECT_EQ(next_sample(), previous + 10000);

	// Raw -32768 on HX has no opposite in y.
	_chip.hold_counts(-32768, 100, -200);
	run_for(30000);
	EXPECT_FLOAT_EQ(mag().x, 100 * 0.875f * 0.0015f);
	EXPECT_FLOAT_EQ(mag().y, 32767 * 1.25f * 0.0015f);
	EXPECT_FLOAT_EQ(mag().z, -200 * 1.125f * 0.0015f);
}

TEST_F(AK8963Test, AdjustmentBytesOfNoneOrAllOnesAreReadAgainAfterEveryResetAndNothingIsPublished)
{
	const struct {
		uint8_t asa[3];
	} table[] = {
		{{0x00, 0x80, 0x80}},
		{{0x80, 0xFF, 0x80}},
		{{0x80, 0x80, 0x00}},
	};

	ASSERT_EQ(vyr_i2c_model_detach(1, Ak8963Model::kAddress), 0);

	for (const auto &row : table) {
		SCOPED_TRACE(row.asa[0] * 65536 + row.asa[1] * 256 + row.asa[2]);
		Ak8963Model chip;
		chip.set_adjustments(row.asa[0], row.asa[1], row.asa[2]);
		ASSERT_EQ(vyr_i2c_model_attach(1, Ak8963Model::kAddress, &chip), 0);
		const hrt_abstime before = last_sample_time();
		ASSERT_EQ(start_command("ak8963 -X -b 1 start"), 0);
		run_for(2000000);
		EXPECT_GT(chip.soft_resets(), 5u) << "reset, adjustments, reset, ...";
		EXPECT_EQ(chip.conversions(), 0u) << "never configured";
		EXPECT_EQ(last_sample_time(), before) << "nothing published";

		// Believable bytes again: the next pass reads them and configures.
		chip.set_adjustments(0x80, 0x80, 0x80);
		EXPECT_NE(next_sample(1000000), 0u);
		ASSERT_EQ(command("ak8963 stop"), 0);
		ASSERT_EQ(vyr_i2c_model_detach(1, Ak8963Model::kAddress), 0);
	}
}

} // namespace
