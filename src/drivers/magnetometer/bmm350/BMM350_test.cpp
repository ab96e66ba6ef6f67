// The bmm350 driver against its chip model on the external I2C bus 1: decoding the calibration
// memory, the self test, the rate and averaging its parameters set, the temperature, and a
// calibration memory that does not answer.
#include "BMM350.hpp"
#include "bmm350_compensation.hpp"

#include <drivers/magnetometer/test_support/magnetometer_test_bench.hpp>
#include <sim/chips/bmm350_model.hpp>

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using vyr::sim::Bmm350Model;
using vyr::sim::world;

TEST(BMM350Calibration, TheMemoryWordsDecodeIntoTheCompensationValues)
{
	uint16_t w[32] {};
	w[13] = 0xFD05; // temperature sensitivity -3, offset 5
	w[14] = 0xEFDD; // offset x -35; top of offset y 0xE
	w[15] = 0x03D4; // top of offset z 0x3; bottom of offset y 0xD4
	w[16] = 0x80E8; // sensitivity x -128; bottom of offset z 0xE8
	w[17] = 0x017F; // sensitivity z 1, y 127
	w[18] = 0x10F0; // x: coefficient of the sensitivity 16, of the offset -16
	w[19] = 0xFF01;
	w[20] = 0x0280;
	w[21] = 0x807F; // cross y-x -128, x-y 127
	w[22] = 0x01FF; // cross z-y 1, z-x -1
	w[24] = 0xFC00; // reference temperature -1024 / 512 + 23

	const Bosch_BMM350::mag_compensate_vals c = Bosch_BMM350::decode_otp(w);
	const struct {
		const char *name;
		float value;
		float expected;
	} table[] = {
		{"offset_x", c.dut_offset_coef.offset_x, -35.f},
		{"offset_y", c.dut_offset_coef.offset_y, -300.f},
		{"offset_z", c.dut_offset_coef.offset_z, 1000.f},
		{"t_offs", c.dut_offset_coef.t_offs, 1.f},
		{"sens_x", c.dut_sensit_coef.sens_x, -0.5f},
		{"sens_y", c.dut_sensit_coef.sens_y, 127.f / 256 + 0.01f},
		{"sens_z", c.dut_sensit_coef.sens_z, 1.f / 256},
		{"t_sens", c.dut_sensit_coef.t_sens, -3.f / 512},
		{"tco_x", c.dut_tco.tco_x, -0.5f},
		{"tco_y", c.dut_tco.tco_y, 1.f / 32},
		{"tco_z", c.dut_tco.tco_z, -4.f},
		{"tcs_x", c.dut_tcs.tcs_x, 16.f / 16384},
		{"tcs_y", c.dut_tcs.tcs_y, -1.f / 16384},
		{"tcs_z", c.dut_tcs.tcs_z, 2.f / 16384 - 0.0001f},
		{"dut_t0", c.dut_t0, 21.f},
		{"cross_x_y", c.cross_axis.cross_x_y, 127.f / 800},
		{"cross_y_x", c.cross_axis.cross_y_x, -128.f / 800},
		{"cross_z_x", c.cross_axis.cross_z_x, -1.f / 800},
		{"cross_z_y", c.cross_axis.cross_z_y, 1.f / 800},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.name);
		EXPECT_FLOAT_EQ(row.value, row.expected);
	}
}

class BMM350Test : public vyr_test::ChipTestBench<Bmm350Model>
{
protected:
	BMM350Test() : ChipTestBench("bmm350") {}

	void SetUp() override
	{
		ChipTestBench::SetUp();
		attach_i2c(1, Bmm350Model::kAddress);
	}

	void TearDown() override
	{
		ChipTestBench::TearDown();
		set_param("BMM350_ODR", 3);
		set_param("BMM350_AVG", 1);
	}

	static void set_param(const char *name, int32_t value)
	{
		const param_t handle = param_find(name);
		ASSERT_NE(handle, PARAM_INVALID);
		ASSERT_EQ(param_set(handle, &value), 0);
	}
};

TEST_F(BMM350Test, TheSelfTestStepsThroughFourResponsesBeforeMeasuring)
{
	const struct {
		float response_ut;
		bool passes;
	} table[] = {
		{200.f, true},
		{100.f, false}, // below the 130 uT each step asks for
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.response_ut);
		_chip.set_self_test_response(row.response_ut);
		const uint32_t writes = _chip.register_writes(0x60);
		const uint64_t failed = perf_value("bmm350: self test failed");
		const hrt_abstime before = last_sample_time();
		ASSERT_EQ(start_command("bmm350 -X -b 1 start"), 0);

		if (row.passes) {
			EXPECT_NE(next_sample(), 0u);
			// +x, -x, +y, -y, off.
			EXPECT_EQ(_chip.register_writes(0x60), writes + 5);
			EXPECT_EQ(_chip.get_register(0x60), 0x00);
			EXPECT_EQ(perf_value("bmm350: self test failed"), failed);

		} else {
			run_for(1000000);
			EXPECT_EQ(last_sample_time(), before) << "not measured";
			EXPECT_GT(perf_value("bmm350: self test failed"), failed + 5) << "failing at the first step, again and again";
			EXPECT_GT(_chip.soft_resets(), 5u);
		}

		ASSERT_EQ(command("bmm350 stop"), 0);
	}
}

TEST_F(BMM350Test, TheParametersSetTheRateAndTheAveragingTheRateAllows)
{
	const struct {
		int32_t odr;
		int32_t avg;
		uint8_t aggr_set;    // rate code | averaging << 4
		uint32_t interval_us;
	} table[] = {
		{0, 3, 0x02, 2500},   // 400 Hz: no averaging
		{1, 2, 0x13, 5000},   // 200 Hz: two samples at most
		{2, 3, 0x24, 10000},  // 100 Hz: four samples at most
		{3, 1, 0x15, 20000},  // the defaults: 50 Hz, two samples
		{9, 0, 0x03, 5000},   // outside the table: 200 Hz
		{4, 7, 0x16, 40000},  // averaging outside the table: two samples
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.odr);
		set_param("BMM350_ODR", row.odr);
		set_param("BMM350_AVG", row.avg);
		ASSERT_NE(start("bmm350 -X -b 1 start"), 0u);
		EXPECT_EQ(_chip.get_register(0x04), row.aggr_set);
		EXPECT_EQ(_chip.get_register(0x07) & 0x04, 0) << "an averaging the chip allows";
		const hrt_abstime first = next_sample();
		EXPECT_EQ(next_sample(), first + row.interval_us);
		ASSERT_EQ(command("bmm350 stop"), 0);
	}
}

TEST_F(BMM350Test, TheTemperatureReadsAwayFromZeroExceptAtZero)
{
	// No temperature offset or sensitivity in this chip's calibration.
	_chip.set_otp_word(13, 0x0000);
	const struct {
		int32_t counts;
		float expected;
	} table[] = {
		{0, 0.f},
		{10000, 10000 * 0.00098128186f - 25.49f},
		{-10000, -10000 * 0.00098128186f + 25.49f},
	};

	ASSERT_NE(start("bmm350 -X -b 1 start"), 0u);

	for (const auto &row : table) {
		SCOPED_TRACE(row.counts);
		_chip.hold_temperature_counts(row.counts);
		run_for(3 * 20000);
		EXPECT_NEAR(mag().temperature, row.expected, 1e-4f);
	}
}

TEST_F(BMM350Test, ACalibrationMemoryThatDoesNotAnswerIsGivenUpAfter10msAndTheChipReset)
{
	world().set_temperature(30.f);
	_chip.set_otp_answers(false);
	ASSERT_EQ(start_command("bmm350 -X -b 1 start"), 0);
	run_for(500000);
	EXPECT_GT(_chip.soft_resets(), 5u);
	EXPECT_FALSE(published_after(0));

	_chip.set_otp_answers(true);
	ASSERT_NE(next_sample(), 0u);
	EXPECT_NEAR(mag().temperature, 30.f, 0.01f) << "with the calibration of the chip";
}

} // namespace
