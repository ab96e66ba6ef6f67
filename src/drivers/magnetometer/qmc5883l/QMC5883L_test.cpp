// The qmc5883l driver against its chip model on the external I2C bus 1: a reading that repeats
// exactly is a failure, an overflow is not published.
#include "QMC5883L.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/qmc5883l_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::ChipFault;
using vyr::sim::Qmc5883lModel;
using vyr::sim::world;

class QMC5883LTest : public vyr_test::ChipTestBench<Qmc5883lModel>
{
protected:
	QMC5883LTest() : ChipTestBench("qmc5883l") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Qmc5883lModel::kAddress);
		world().set_noise(true); // a living field never repeats itself exactly
	}
};

TEST_F(QMC5883LTest, AReadingThatRepeatsExactlyIsAFailureNotASample)
{
	const hrt_abstime last = start("qmc5883l -X -b 1 start");
	ASSERT_NE(last, 0u);
	const uint32_t resets = _chip.soft_resets();

	// The same three values, with the chip's data-ready flag set each time.
	_chip.set_fault(ChipFault::stale);
	run_for(10 * 20000);
	EXPECT_EQ(last_sample_time(), last) << "not published";
	EXPECT_EQ(_chip.soft_resets(), resets) << "ten failures are tolerated";
	run_for(20000);
	EXPECT_EQ(_chip.soft_resets(), resets + 1) << "the eleventh resets";

	_chip.set_fault(ChipFault::none);
	EXPECT_NE(next_sample(), 0u);
}

TEST_F(QMC5883LTest, AFieldBeyondTheRangeIsNotPublished)
{
	ASSERT_NE(start("qmc5883l -X -b 1 start"), 0u);
	world().set_field(matrix::Vector3f(2.5f, 0.f, 0.f)); // beyond +-2 G
	run_for(20000);
	const hrt_abstime last = last_sample_time();
	run_for(100000);
	EXPECT_EQ(last_sample_time(), last);

	world().set_field(matrix::Vector3f(1.5f, -0.5f, 0.25f));
	ASSERT_NE(next_sample(), 0u);
	EXPECT_NEAR(mag().x, 1.5f, 0.01f);
	EXPECT_NEAR(mag().y, -0.5f, 0.01f);
	EXPECT_NEAR(mag().z, 0.25f, 0.01f);
}

} // namespace
