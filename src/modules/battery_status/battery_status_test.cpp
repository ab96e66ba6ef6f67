// The battery status module on hp_default, fed with converter reports on the test clock: the
// channel choice, the conversion through the divider, the battery model's outputs and the idle
// current override.

#include "battery_status.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/adc_report.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>
#include <vyr_common/workqueue/WorkQueueManager.hpp>

#include <support/allocation_counter.h>
#include <support/platform_environment.h>
#include <support/work_queue_probe.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

// param_set() takes the value by address, so the overload has to match the parameter's stored
// type: 4 for an integer such as BAT1_N_CELLS, 8.4f for a float such as BAT1_V_DIV.
void set_param(const char *name, int32_t value) { ASSERT_EQ(param_set(param_find(name), &value), 0) << name; }
void set_param(const char *name, float value) { ASSERT_EQ(param_set(param_find(name), &value), 0) << name; }

constexpr int32_t kNoSlot = -1;

class BatteryStatusTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite() { ASSERT_EQ(vyr::WorkQueueManagerStart(), 0); }

	void SetUp() override
	{
		param_reset_all();
		// The board's defaults: divider 8.4, 3.5 A/V, channels 10 and 11; a 4S pack.
		set_param("BAT1_V_DIV", 8.4f);
		set_param("BAT1_A_PER_V", 3.5f);
		set_param("BAT1_V_CHANNEL", 10);
		set_param("BAT1_I_CHANNEL", 11);
		set_param("BAT1_N_CELLS", 4);
		_probe = std::make_unique<vyr_test::WorkQueueProbe>(vyr::wq_configurations::hp_default);
	}

	void TearDown() override
	{
		// The module goes before the flush, so that the queue is drained with no new work coming
		// from it and the next test starts on an idle queue.
		_module.reset();
		ASSERT_TRUE(_probe->flush());
	}

	// Builds a module with the parameters as they stand, so a test sets its own before calling
	// this. The subscription is drained at the end, so that report() cannot mistake an earlier
	// record for a new one.
	void start_module()
	{
		_module = std::make_unique<BatteryStatus>();
		ASSERT_TRUE(_module->init());
		// The battery's records from here on.
		_status_sub = std::make_unique<vEDO::Subscription>(ORB_ID(battery_status), 0);
		battery_status_s old;

		while (_status_sub->update(&old)) {}
	}

	// One converter report every 10 ms for `duration_us` (voltage counts on slot 0 as channel
	// `v_channel`, current counts on slot 1 as channel 11); whether a battery record came for
	// the last one, and that record.
	bool report(int32_t voltage_raw, int32_t current_raw, battery_status_s &status, uint64_t duration_us = 10000,
		    int16_t v_channel = 10)
	{
		bool published = false;

		// The default 10000 gives one report and 2'050'000 gives 205; a duration of 0 would give
		// none and return false.
		for (uint64_t t = 0; t < duration_us; t += 10000) {
			vyr_test_clock_advance(10000);
			adc_report_s adc{};
			adc.device_id = 0x500001;
			adc.resolution = 65536;
			adc.v_ref = 3.3f;

			// Zero-initialised ids would read as channel 0, so the slots are first marked as not
			// in use.
			for (int16_t &id : adc.channel_id) {
				id = kNoSlot;
			}

			adc.channel_id[0] = v_channel;
			adc.raw_data[0] = voltage_raw;
			adc.channel_id[1] = 11;
			adc.raw_data[1] = current_raw;
			adc.channel_id[2] = 16;   // the temperature sensor, ignored
			adc.raw_data[2] = 30000;
			adc.timestamp = hrt_absolute_time();
			_adc_pub.publish(adc);
			// The flush lets the work item finish with this report before the battery topic is
			// read; without it update() could look too early.
			EXPECT_TRUE(_probe->flush());
			// Overwritten in each round, so a record from an earlier report does not hide that the
			// last one gave none.
			published = _status_sub->update(&status);
		}

		return published;
	}

	vEDO::Publication<adc_report_s> _adc_pub{ORB_ID(adc_report)};
	std::unique_ptr<vyr_test::WorkQueueProbe> _probe;
	std::unique_ptr<BatteryStatus> _module;
	std::unique_ptr<vEDO::Subscription> _status_sub;
};

TEST_F(BatteryStatusTest, ConvertsTheVoltageChannelThroughTheDivider)
{
	struct Case {
		const char *name;
		int32_t raw;
		float voltage_v;
		float remaining;
		float scale;
		uint8_t warning;
		uint16_t faults;
	};
	// The voltages follow from the divider of 8.4: 37828 counts are 1.9048 V at the converter and
	// 16.0002 V at the pack, or about 4.0 V for each of the 4 cells. 40428 counts give 17.1 V,
	// just over the 17.01 V named in the last case.
	const Case cases[] = {
		{"charged", 37828, 16.0002f, 0.8890f, 1.0125f, battery_status_s::WARNING_NONE, 0},
		{"critical", 34300, 14.5079f, 0.0600f, 1.1166f, battery_status_s::WARNING_CRITICAL, 0},
		{"emergency", 34200, 14.4656f, 0.0365f, 1.1199f, battery_status_s::WARNING_EMERGENCY, 0},
		{"over 17.01 V", 40428, 17.1000f, 1.f, 1.f, battery_status_s::WARNING_NONE, 1u << battery_status_s::FAULT_SPIKES},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets a new module, so the time since connection starts again and the first
		// report is expected to carry no warning, even at an emergency voltage.
		start_module();
		battery_status_s status{};
		ASSERT_TRUE(report(c.raw, 0, status));
		EXPECT_NEAR(status.voltage_v, c.voltage_v, 1e-3f);
		EXPECT_NEAR(status.remaining, c.remaining, 2e-4f);
		EXPECT_NEAR(status.scale, c.scale, 2e-4f);
		EXPECT_FLOAT_EQ(status.current_a, 0.f);
		EXPECT_TRUE(isnan(status.time_remaining_s));
		EXPECT_EQ(status.faults, c.faults);
		EXPECT_TRUE(status.connected);
		EXPECT_EQ(status.source, battery_status_s::SOURCE_POWER_MODULE);
		// Warnings only after 2 s of connection.
		EXPECT_EQ(status.warning, battery_status_s::WARNING_NONE);

		// 205 reports at 10 ms cover 2.05 s, just past the 2 s after which a warning is allowed.
		ASSERT_TRUE(report(c.raw, 0, status, 2'050'000));
		EXPECT_EQ(status.warning, c.warning);
		_module.reset();
	}
}

TEST_F(BatteryStatusTest, PublishesNothingWithoutTheVoltageChannel)
{
	struct Case {
		const char *name;
		int32_t v_channel_param;
		int16_t v_channel_in_report;
	};
	// The first case looks for channel 10 while the report carries 12. The other two disable the
	// voltage, once with a slot on the usual channel and once with a slot whose negative id
	// adc_poll() has to skip.
	const Case cases[] = {
		{"report without channel 10", -1, 12},
		{"voltage disabled (-2)", -2, 10},
		{"voltage disabled, a slot reporting channel -1 is not in use", -2, -1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("BAT1_V_CHANNEL", c.v_channel_param);
		start_module();
		battery_status_s status{};
		// The current channel is present with 20000 counts in the five reports, so this also shows
		// that a current alone does not lead to a record.
		EXPECT_FALSE(report(37828, 20000, status, 50000, c.v_channel_in_report));
		_module.reset();
	}

	// The board default channel (-1 means 10) does find it.
	set_param("BAT1_V_CHANNEL", -1);
	start_module();
	battery_status_s status{};
	EXPECT_TRUE(report(37828, 20000, status));
}

TEST_F(BatteryStatusTest, WithoutBoardDefaultsTheBatteryIsNotConnected)
{
	set_param("BAT1_V_DIV", -1.f);
	set_param("BAT1_N_CELLS", 0);
	start_module();
	battery_status_s status{};
	ASSERT_TRUE(report(37828, 0, status, 100000));
	// The module still publishes here: a negative voltage is reported as it is, together with
	// connected false and remaining -1.
	EXPECT_LT(status.voltage_v, 0.f);
	EXPECT_FALSE(status.connected);
	EXPECT_FLOAT_EQ(status.remaining, -1.f);
}

TEST_F(BatteryStatusTest, IdleCurrentOverrideAppliesOnlyWhileDisarmed)
{
	// 20000 counts on the current input: 20000 * 3.3 / 65536 * 3.5 A.
	const float sensor_a = 20000.f * 3.3f / 65536.f * 3.5f;
	// 20000 counts are 1.0071 V at the converter and 3.525 A from the sensor, far enough from the
	// 2 A override for the 1e-4 tolerance to tell them apart.
	set_param("BAT1_I_OVERWRITE", 2.f);
	start_module();
	battery_status_s status{};

	// No vehicle_status record yet: nothing is known to be disarmed.
	ASSERT_TRUE(report(37828, 20000, status));
	EXPECT_NEAR(status.current_a, sensor_a, 1e-4f);

	vEDO::Publication<vehicle_status_s> status_pub{ORB_ID(vehicle_status)};
	struct Case {
		uint8_t arming_state;
		float current_a;
	};

	// The last case goes back to disarmed, so that the override is seen to return after arming and
	// not just to end with it.
	for (const Case &c : {Case{vehicle_status_s::ARMING_STATE_DISARMED, 2.f}, Case{vehicle_status_s::ARMING_STATE_ARMED, sensor_a},
			      Case{vehicle_status_s::ARMING_STATE_DISARMED, 2.f}}) {
		SCOPED_TRACE(static_cast<int>(c.arming_state));
		vehicle_status_s vs{};
		vs.arming_state = c.arming_state;
		vs.timestamp = hrt_absolute_time();
		// Published ahead of the converter report, because the battery acts on the arming state
		// when it handles the next report.
		status_pub.publish(vs);
		ASSERT_TRUE(report(37828, 20000, status));
		EXPECT_NEAR(status.current_a, c.current_a, 1e-4f);
	}
}

TEST_F(BatteryStatusTest, ACycleAllocatesNothing)
{
	set_param("BAT1_CAPACITY", 5000.f);
	start_module();
	battery_status_s status{};
	// Ten reports run before the counting starts, so that one-time allocations of the start are
	// not counted.
	ASSERT_TRUE(report(37828, 20000, status, 100000));

	// Watches the queue's thread, where Run() executes; what the test itself allocates while
	// publishing happens on another thread.
	vyr_test::allocation_counter_watch(_probe->thread());
	EXPECT_TRUE(report(37000, 25000, status, 300000));
	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);
}

} // namespace
