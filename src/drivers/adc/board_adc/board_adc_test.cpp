// The board_adc module against the converter model with the host board's analog inputs on it,
// in test time: the published report, the world's battery and temperature in counts, the
// module's verbs and the channel limit. (A converter that stops converting is shown by the system
// test: its time-out is a busy wait with interrupts masked, which test time cannot move past.)
#include "ADC.hpp"

#include <drivers/imu/test_support/imu_test_bench.hpp>
#include <sim/chips/adc_inputs_model.hpp>
#include <support/topic_watch.h>
#include <vyr_common/log.h>
#include <vyr/adc.h>
#include <vyr/tim_model.h>
#include <vEDO/topics/system_power.h>
#include <vyr_arch/adc.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace
{

using vyr::sim::AdcInputsModel;
using vyr::sim::world;
using vyr_test::ImuTestBench;

class BoardAdcTest : public ImuTestBench
{
protected:
	void SetUp() override
	{
		ImuTestBench::SetUp();
		_wq = &vyr::wq_configurations::hp_default;
		ASSERT_EQ(_inputs.attach(1), 0);
		ASSERT_EQ(_temperature_sensor.attach(3), 0);

		// Bringing a converter up waits in busy loops on the platform clock: done here, once for
		// the program (the chip layer remembers it), with the clock moving, so the module's runs
		// find both converters up (the temperature sensor's is brought up at its first use).
		in_shell([](vyr::Shell &) {
			return vyr_arch_adc_init(VYR_ADC1_BASE) == 0
			       && vyr_arch_adc_sample(VYR_ADC1_BASE, VYR_ADC_INTERNAL_TEMP_SENSOR_CHANNEL) != UINT32_MAX ? 0 : 1;
		}, 10);
	}

	void TearDown() override
	{
		command("board_adc stop");
		ImuTestBench::TearDown();
	}

	bool report(adc_report_s *r) { return latest(ORB_ID::adc_report, r); }

	AdcInputsModel _inputs;
	AdcInputsModel _temperature_sensor;
};

TEST_F(BoardAdcTest, PublishesTheBatteryInputsAndTheTemperatureSensorEvery10ms)
{
	ASSERT_EQ(start_command("board_adc start"), 0) << _out;
	run_for(25000, 1000);

	adc_report_s r{};
	ASSERT_TRUE(report(&r));
	EXPECT_EQ(r.device_id, 0xFFFFFFFFu);
	EXPECT_EQ(r.resolution, 65536u);
	EXPECT_FLOAT_EQ(r.v_ref, 3.3f);
	const int16_t channels[12] = {10, 11, 20, -1, -1, -1, -1, -1, -1, -1, -1, -1};

	for (int i = 0; i < 12; i++) {
		EXPECT_EQ(r.channel_id[i], channels[i]) << i;
	}

	for (int i = 3; i < 12; i++) {
		EXPECT_EQ(r.raw_data[i], 0) << i;
	}

	// 16.0 V over the divider of 8.4, no current.
	EXPECT_EQ(r.raw_data[0], 37827);
	EXPECT_EQ(r.raw_data[1], 0);
	const int32_t warm = r.raw_data[2];
	EXPECT_EQ(warm, AdcInputsModel::raw_of(0.61f));

	const hrt_abstime first = r.timestamp;
	run_for(100000, 1000);
	ASSERT_TRUE(report(&r));
	EXPECT_EQ(r.timestamp - first, 100000u) << "every 10 ms";

	const struct {
		float volts;
		float amps;
		int32_t raw_voltage;
		int32_t raw_current;
	} table[] = {
		{12.6f, 5.f, 29789, 28371},
		{30.f, 12.f, 65535, 65535}, // beyond 3.3 V at the input
		{0.f, -2.f, 0, 0},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(row.volts);
		world().set_battery(row.volts, row.amps);
		run_for(10000, 1000);
		ASSERT_TRUE(report(&r));
		EXPECT_EQ(r.raw_data[0], row.raw_voltage);
		EXPECT_EQ(r.raw_data[1], row.raw_current);
	}

	world().set_temperature(45.f);
	run_for(10000, 1000);
	ASSERT_TRUE(report(&r));
	EXPECT_GT(r.raw_data[2], warm) << "the sensor warms with the world";
}

TEST_F(BoardAdcTest, PublishesTheSupplyTheBoardSensesWithEachReport)
{
	// VBUS (high: a computer's cable in) and the power module's brick-valid line (low: valid).
	const uint32_t vbus = VYR_GPIO_PORTA | VYR_GPIO_PIN(9);
	const uint32_t brick = VYR_GPIO_PORTB | VYR_GPIO_PIN(10);
	ASSERT_EQ(start_command("board_adc start"), 0) << _out;

	const struct {
		bool vbus_high;
		bool brick_low;
		bool usb;
		uint8_t brick_valid;
	} table[] = {
		{true, true, true, 1},
		{false, true, false, 1},
		{false, false, false, 0},
		{true, false, true, 0},
	};

	for (const auto &row : table) {
		SCOPED_TRACE(std::to_string(row.vbus_high) + std::to_string(row.brick_low));
		vyr_gpio_model_set_input(vbus, row.vbus_high);
		vyr_gpio_model_set_input(brick, !row.brick_low);
		run_for(10000, 1000);
		system_power_s power{};
		adc_report_s r{};
		ASSERT_TRUE(latest(ORB_ID::system_power, &power));
		ASSERT_TRUE(report(&r));
		EXPECT_EQ(power.timestamp, r.timestamp) << "with each report";
		EXPECT_EQ(power.usb_connected, row.usb);
		EXPECT_EQ(power.brick_valid, row.brick_valid);
		EXPECT_TRUE(std::isnan(power.voltage5v_v)) << "no 5 V sense on this board";
		EXPECT_FALSE(power.servo_valid);
	}
}

TEST_F(BoardAdcTest, TheVerbsOfTheModule)
{
	EXPECT_NE(command("board_adc test"), 0) << "not running";
	ASSERT_EQ(start_command("board_adc start"), 0) << _out;
	EXPECT_NE(command("board_adc start"), 0);
	EXPECT_NE(_out.find("Task already running"), std::string::npos) << _out;

	EXPECT_NE(command("board_adc frobnicate"), 0);
	EXPECT_NE(_out.find("unknown command"), std::string::npos) << _out;
	EXPECT_NE(_out.find("Usage: adc"), std::string::npos) << _out;

	ASSERT_EQ(command("board_adc status"), 0);
	EXPECT_NE(_out.find("running"), std::string::npos) << _out;

	// Twenty rounds half a second apart.
	ASSERT_EQ(settled_command("board_adc test", 5000), 0) << _out;
	std::string expected = "DeviceID: -1\nResolution: 65536\nVoltage Reference: 3.300000\n";
	char line[64];
	snprintf(line, sizeof(line), " 10 : 37827 11 :     0 20 : %5d\n", AdcInputsModel::raw_of(0.61f));

	for (int i = 0; i < 20; i++) {
		expected += line;
	}

	expected += "\t ADC test successful.\n";
	EXPECT_EQ(_out, expected);

	ASSERT_EQ(command("board_adc stop"), 0);
	command("board_adc status");
	EXPECT_NE(_out.find("not running"), std::string::npos) << _out;
}

TEST_F(BoardAdcTest, WithoutPublishingTheTestFindsNoReport)
{
	ASSERT_EQ(start_command("board_adc start -n"), 0) << _out;
	run_for(50000, 1000);
	adc_report_s r{};
	EXPECT_FALSE(report(&r));
	EXPECT_GT(perf_value("board_adc: sample"), 10u) << "it still converts";
	EXPECT_NE(settled_command("board_adc test", 5000), 0);
	EXPECT_EQ(_out, "");
}

TEST_F(BoardAdcTest, AReportCarriesTwelveChannelsOfALongerList)
{
	vyr_log_initialize();
	vyr_test::LogLines log;
	ADC *adc = new ADC(VYR_ADC1_BASE, 0x1FFF, true);
	ASSERT_EQ(adc->init(), 0);
	EXPECT_EQ(adc->channel_count(), 13u);
	EXPECT_TRUE(log.contains("[board_adc] VYR_MAX_ADC_CHANNELS is too small (12, 13)")) << log.text();

	run_for(15000, 1000);
	adc_report_s r{};
	ASSERT_TRUE(report(&r));

	for (int i = 0; i < 12; i++) {
		EXPECT_EQ(r.channel_id[i], i);
	}

	EXPECT_EQ(r.raw_data[10], 37827);

	vyr::WorkItemSingleShot remover(*_wq, [](void *arg) { delete static_cast<ADC *>(arg); }, adc);
	remover.ScheduleNow();
	remover.wait();
}

} // namespace
