// The converters' bring-up and conversions against the register model. The bring-up of a
// converter is remembered for the whole program, so each test uses its own converter.
#include <vyr_arch/adc.h>

#include <drivers/drv_hrt.h>
#include <vyr/adc.h>
#include <vyr/adc_model.h>

#include <gtest/gtest.h>

namespace
{

// Starts the high-resolution clock first, since each bounded wait in the driver measures its
// time-out with it.
class Adc : public ::testing::Test
{
protected:
	void SetUp() override { hrt_init(); }
};

// Converter 2 can be brought up four times here because a failure is not remembered; it also
// leaves both slots free for converters 1 and 3 in the other tests.
TEST_F(Adc, EachStageThatHangsIsReportedByItsNumber)
{
	struct Case {
		vyr_adc_model_stage stage;
		int result;
	};
	const Case cases[] = {
		{VYR_ADC_STAGE_LINEAR_CALIBRATION, -1},
		{VYR_ADC_STAGE_OFFSET_CALIBRATION, -2},
		{VYR_ADC_STAGE_READY, -3},
		{VYR_ADC_STAGE_CONVERSION, -4},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.result);
		vyr_adc_model_reset();
		vyr_adc_model_stall(VYR_ADC2_BASE, c.stage);
		EXPECT_EQ(vyr_arch_adc_init(VYR_ADC2_BASE), c.result);
	}

	// Removes the last stall, so that the model is left working for the tests that follow.
	vyr_adc_model_reset();
}

TEST_F(Adc, BringsAConverterUpOnceAndConvertsChannels)
{
	ASSERT_EQ(vyr_arch_adc_init(VYR_ADC1_BASE), 0);
	vyr_adc_model_view state = vyr_adc_model_state(VYR_ADC1_BASE);
	EXPECT_TRUE(state.enabled);
	EXPECT_EQ(state.linear_calibrations, 1u);
	EXPECT_EQ(state.offset_calibrations, 1u);
	// The one conversion is the trial that ends the bring-up; no sample has been taken yet.
	EXPECT_EQ(state.conversions, 1u);

	EXPECT_EQ(vyr_arch_adc_init(VYR_ADC1_BASE), 0);
	EXPECT_EQ(vyr_adc_model_state(VYR_ADC1_BASE).linear_calibrations, 1u) << "brought up once only";

	// Different values on the two channels show that each sample converts the channel asked for
	// and not the previous one.
	vyr_adc_model_set_channel(VYR_ADC1_BASE, 10, 41000);
	vyr_adc_model_set_channel(VYR_ADC1_BASE, 11, 1234);
	EXPECT_EQ(vyr_arch_adc_sample(VYR_ADC1_BASE, 10), 41000u);
	EXPECT_EQ(vyr_arch_adc_sample(VYR_ADC1_BASE, 11), 1234u);
	// The first channel's preselection bit must survive the second sample, giving 0xC00.
	EXPECT_EQ(vyr_adc_reg_read(VYR_ADC1_BASE + VYR_ADC_PCSEL), (1u << 10) | (1u << 11));

	vyr_adc_model_stall(VYR_ADC1_BASE, VYR_ADC_STAGE_CONVERSION);
	EXPECT_EQ(vyr_arch_adc_sample(VYR_ADC1_BASE, 10), UINT32_MAX);
	vyr_adc_model_stall(VYR_ADC1_BASE, VYR_ADC_STAGE_NONE);
	// Channel 21 is refused by its number before any register access, so the result does not
	// depend on the stall removed above.
	EXPECT_EQ(vyr_arch_adc_sample(VYR_ADC1_BASE, 21), UINT32_MAX) << "no such channel";
}

TEST_F(Adc, TemperatureChannelReadsTheSensorOfTheThirdConverter)
{
	vyr_adc_model_set_channel(VYR_ADC3_BASE, VYR_ADC3_TEMPERATURE_CHANNEL, 23456);
	// A decoy on the same channel number of converter 1: reading 1 instead of 23456 would mean
	// that the base address passed in was used.
	vyr_adc_model_set_channel(VYR_ADC1_BASE, VYR_ADC3_TEMPERATURE_CHANNEL, 1);
	EXPECT_EQ(vyr_arch_adc_sample(VYR_ADC1_BASE, VYR_ADC_INTERNAL_TEMP_SENSOR_CHANNEL), 23456u);
	// Nothing in this test brings converter 3 up explicitly; the sample call has to do it.
	EXPECT_TRUE(vyr_adc_model_state(VYR_ADC3_BASE).enabled);
	EXPECT_TRUE(vyr_adc_reg_read(VYR_ADC3_COMMON_BASE + VYR_ADC_CCR) & VYR_ADC_CCR_VSENSEEN);
}

TEST(AdcConstants, OfThisProcessor)
{
	EXPECT_FLOAT_EQ(vyr_arch_adc_reference_v(), 3.3f);
	EXPECT_EQ(vyr_arch_adc_temp_sensor_mask(), 1u << 20);
	EXPECT_EQ(vyr_arch_adc_dn_fullcount(), 65536u);
}

} // namespace
