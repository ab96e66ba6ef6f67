// The bmm150 driver against its chip model on the external I2C bus 1: the compensation on known
// vectors and its overflow and zero cases, a failing self test (four resets, then measuring
// anyway), trim coefficients that cannot be used, an overflowing field.
#include "BMM150.hpp"
#include "bmm150_compensation.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/bmm150_model.hpp>

#include <gtest/gtest.h>

namespace
{

using vyr::sim::Bmm150Model;
using vyr::sim::world;

// The model's trim coefficients.
constexpr Bosch_BMM150::trim_registers kTrim{3, -2, 26, 27, 24747, 763, -60, 12, 29, -3, 6615};

TEST(BMM150Compensation, KnownVectorsAndTheValuesThatGiveZero)
{
	using namespace Bosch_BMM150;
	// Each copy lacks one coefficient, so the rows using it test that coefficient's guard alone.
	Bosch_BMM150::trim_registers no_xyz1 = kTrim;
	no_xyz1.dig_xyz1 = 0;
	Bosch_BMM150::trim_registers no_z1 = kTrim;
	no_z1.dig_z1 = 0;
	Bosch_BMM150::trim_registers no_z2 = kTrim;
	no_z2.dig_z2 = 0;

	const struct {
		const char *name;
		float (*compensate)(const trim_registers &, int16_t, uint16_t);
		const trim_registers *trim;
		int16_t raw;
		uint16_t rhall;
		float expected; // uT
	} table[] = {
		{"x at the reference resistance", compensate_x, &kTrim, 1000, 6615, 364.78125f},
		{"x", compensate_x, &kTrim, -1200, 7000, -431.70595f},
		{"y", compensate_y, &kTrim, -1200, 7000, -436.53502f},
		{"z at the reference resistance", compensate_z, &kTrim, 500, 6615, 173.54816f},
		{"z", compensate_z, &kTrim, -3000, 7000, -1019.6190f},
		{"x overflow", compensate_x, &kTrim, -4096, 7000, 0.f},
		{"y overflow", compensate_y, &kTrim, -4096, 7000, 0.f},
		{"z overflow", compensate_z, &kTrim, -16384, 7000, 0.f},
		{"x without hall resistance", compensate_x, &kTrim, 1000, 0, 0.f},
		{"z without hall resistance", compensate_z, &kTrim, 500, 0, 0.f},
		{"x without dig_xyz1", compensate_x, &no_xyz1, 1000, 7000, 0.f},
		{"z without dig_xyz1", compensate_z, &no_xyz1, 500, 7000, 0.f},
		{"z without dig_z1", compensate_z, &no_z1, 500, 7000, 0.f},
		{"z without dig_z2", compensate_z, &no_z2, 500, 7000, 0.f},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		EXPECT_NEAR(row.compensate(*row.trim, row.raw, row.rhall), row.expected, 1e-3f);
	}
}

class BMM150Test : public vyr_test::ChipTestBench<Bmm150Model>
{
protected:
	BMM150Test() : ChipTestBench("bmm150") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Bmm150Model::kAddress);
	}
};

TEST_F(BMM150Test, AFailingSelfTestResetsFourTimesThenTheChipIsMeasuredAnyway)
{
	_chip.set_self_test_passes(false);
	ASSERT_EQ(start_command("bmm150 -X -b 1 start"), 0);

	// Each attempt: a self test, its verdict, 1 s to the reset.
	const auto verdict = [this]() {
		std::string log;

		// Steps of 10 ms stop at the first message, so the checks that follow see the driver right
		// at its verdict. 150 steps are 1.5 s, enough for the 1 s wait before the reset and the
		// short waits up to the next verdict.
		for (int step = 0; step < 150 && log.empty(); step++) {
			run_for(10000);
			log = take_log();
		}

		return log;
	};

	for (int attempt = 1; attempt <= 4; attempt++) {
		SCOPED_TRACE(attempt);
		EXPECT_EQ(verdict(), "[bmm150] self test failed, resetting\n");
		EXPECT_EQ(_chip.self_tests(), static_cast<uint32_t>(attempt));
		// No sample may go out before the self test passes or the driver gives up on it.
		EXPECT_FALSE(published_after(0));
	}

	EXPECT_EQ(verdict(), "[bmm150] self test still failing after 5 attempts\n");
	EXPECT_NE(next_sample(), 0u);
	// Five self tests but a count of 4: the driver gives up when the counter already stands at 4
	// and does not raise it again.
	EXPECT_EQ(_chip.self_tests(), 5u);
	EXPECT_EQ(perf_value("bmm150: self test failed"), 4u);
	EXPECT_EQ(mag().error_count, 4u) << "the failed self tests are in the error count";
}

TEST_F(BMM150Test, TrimCoefficientsThatWouldDivideByZeroResetTheChip)
{
	Bmm150Model::Trim trim = Bmm150Model::kTrim;
	trim.xyz1 = 0;
	_chip.set_trim(trim);
	ASSERT_EQ(start_command("bmm150 -X -b 1 start"), 0);
	// One round takes about 130 ms when the chip is ready at each first look, three waits of 10 ms
	// and the 100 ms after the refused trim data. So 1 s holds about seven rounds, and more than 3
	// is a loose bound.
	run_for(1000000);
	EXPECT_GT(perf_value("bmm150: bad register"), 3u);
	EXPECT_GT(_chip.soft_resets(), 3u);
	EXPECT_FALSE(published_after(0));

	_chip.set_trim(Bmm150Model::kTrim);
	// The driver recovers without a restart: a later round reads good coefficients.
	EXPECT_NE(next_sample(), 0u);
}

TEST_F(BMM150Test, AnOverflowingFieldIsCountedAndNotPublished)
{
	world().set_field(matrix::Vector3f(0.2f, -0.3f, 0.4f));
	ASSERT_NE(start("bmm150 -X -b 1 start"), 0u);
	// 0.003 gauss is 0.3 uT, less than one raw step of x: 256 * 186 / 8192 / 16 = 0.363 uT at the
	// reference resistance.
	EXPECT_NEAR(mag().x, 0.2f, 0.003f);

	// 2000 / 0.363 is about 5500 counts, beyond the 4095 a signed 13-bit axis can hold.
	world().set_field(matrix::Vector3f(20.f, -0.3f, 0.4f)); // 2000 uT
	const hrt_abstime last = last_sample_time();
	run_for(5 * 50000);
	EXPECT_EQ(last_sample_time(), last);
	// One read per 50 ms interval, each counted once and each without a sample.
	EXPECT_EQ(perf_value("bmm150: overflow"), 5u);

	world().set_field(matrix::Vector3f(-0.25f, -0.3f, 0.4f));
	ASSERT_NE(next_sample(), 0u);
	EXPECT_NEAR(mag().x, -0.25f, 0.003f);
}

} // namespace
