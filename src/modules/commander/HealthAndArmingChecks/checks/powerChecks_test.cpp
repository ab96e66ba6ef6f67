// Power, battery and ESC checks on records the test publishes.
#include "powerChecks.hpp"

#include "../checks_test_support.h"

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <vEDO/Publication.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vyr/clock.h>

#include <gtest/gtest.h>

// Drives the three checks with hand-made records: a test publishes a record, runs the check
// through the harness, then compares flags, events, texts and the modes that may arm. Timeouts and
// holds are crossed by advancing the test clock, so order matters: a record ages from its
// timestamp and a hold from the run that saw the change. Checks keep state and cached parameters,
// so a test either builds a new check after setting parameters or calls updateParams on the
// existing one.
VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using checks_test::Harness;
using bs = battery_status_s;

class BatteryFixture : public ::testing::Test
{
protected:
	// Runs before each battery test, so a breaker value or minimum charge set by one test does not
	// reach the next. The minimum of -1 stands for no minimum.
	void SetUp() override
	{
		vyr_test::set_params({{"CBRK_SUPPLY_CHK", 0}, {"COM_ARM_BAT_MIN", -1}});
	}

	void publish(float remaining, uint8_t warning, bool connected = true, uint16_t faults = 0)
	{
		bs b{};
		b.timestamp = hrt_absolute_time();
		b.connected = connected;
		b.remaining = remaining;
		b.warning = warning;
		// Set explicitly because the zeroed record would otherwise claim 0 s of remaining time.
		b.time_remaining_s = NAN;
		b.faults = faults;
		_pub.publish(b);
	}

	Harness h;
	vEDO::PublicationMulti<bs> _pub{ORB_ID(battery_status)};
};

TEST_F(BatteryFixture, TheMinimumChargeForArmingTurnsALevelIntoABlock)
{
	struct Row {
		const char *name;
		float bat_min;
		float remaining;
		uint8_t warning;
		uint32_t event;
		bool blocks;
	};
	// A charge below the minimum blocks even without a warning: 0.4 is under 0.5, so the first row
	// expects the low event and no arming. Against a minimum of 0.2 the same charge passes, and a
	// critical warning is then reported without blocking. With no minimum, low still allows arming
	// but emergency does not.
	const Row rows[] = {
		{"40 % under a minimum of 50 %, no warning", 0.5f, 0.4f, bs::WARNING_NONE, events::ID("check_battery_low"), true},
		{"40 % over a minimum of 20 %, critical", 0.2f, 0.4f, bs::WARNING_CRITICAL, events::ID("check_battery_critical"), false},
		{"40 % under 50 %, critical", 0.5f, 0.4f, bs::WARNING_CRITICAL, events::ID("check_battery_critical"), true},
		{"no minimum, low", -1.f, 0.1f, bs::WARNING_LOW, events::ID("check_battery_low"), false},
		{"no minimum, emergency", -1.f, 0.1f, bs::WARNING_EMERGENCY, events::ID("check_battery_emergency"), true},
		{"60 % over 50 %, no warning", 0.5f, 0.6f, bs::WARNING_NONE, 0, false},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		vyr_test::set_params({{"COM_ARM_BAT_MIN", r.bat_min}});
		// Built after the parameter is set and anew for each row, so neither an old minimum nor an
		// earlier warning level carries over.
		BatteryChecks check;
		publish(r.remaining, r.warning);
		h.run(check);
		EXPECT_EQ(h.flags.battery_warning, r.warning);

		// An event of 0 marks the row that expects no report at all.
		if (r.event == 0) {
			EXPECT_TRUE(h.events().empty()) << h.allTexts();
			EXPECT_TRUE(h.canArmAll());
			continue;
		}

		ASSERT_EQ(h.events().size(), 1u) << h.allTexts();
		EXPECT_EQ(h.events()[0].id, r.event);
		EXPECT_EQ(h.results().arming_checks.can_arm, r.blocks ? NavModes::None : NavModes::All);
		// The battery error bit is expected in the rows that still allow arming too; only can_arm
		// tells a block from a mere report.
		EXPECT_NE(h.results().arming_checks.error & uint32_t(health_component_t::battery), 0u);
		EXPECT_EQ(h.results().health.is_present, uint32_t(health_component_t::battery));
	}
}

TEST_F(BatteryFixture, TheWarningOnlyRisesInFlightAndADisconnectedBatteryIsCritical)
{
	BatteryChecks check;
	publish(0.3f, bs::WARNING_CRITICAL);
	// Run once disarmed so that the next run sees the change to armed with the critical level
	// already in place.
	h.run(check);
	h.status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	h.run(check);

	publish(0.35f, bs::WARNING_LOW); // recovers under less load
	h.run(check);
	// The latest record says low, yet the flag keeps the higher level because the vehicle is
	// armed.
	EXPECT_EQ(h.flags.battery_warning, bs::WARNING_CRITICAL);
	EXPECT_TRUE(h.hasEvent(events::ID("check_battery_critical")));

	h.status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
	// No new record is published here; disarming alone lets the flag drop to the low level of the
	// last one.
	h.run(check);
	EXPECT_EQ(h.flags.battery_warning, bs::WARNING_LOW);

	// Connected at arming, gone in flight.
	publish(0.9f, bs::WARNING_NONE);
	h.run(check);
	EXPECT_EQ(h.flags.battery_warning, bs::WARNING_NONE);
	h.status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	// This run sees the vehicle armed with the battery still connected, which is what makes its
	// later absence a disconnection.
	h.run(check);
	publish(0.9f, bs::WARNING_NONE, false);
	h.run(check);
	// Accepts critical or any numerically higher level. The record itself carries no warning, so
	// the rise comes from the disconnection alone.
	EXPECT_GE(h.flags.battery_warning, bs::WARNING_CRITICAL);
	EXPECT_TRUE(h.hasText("Battery 1 disconnected\t")) << h.allTexts();
	EXPECT_NE(h.results().health.error & uint32_t(health_component_t::battery), 0u);
	h.status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;
}

TEST_F(BatteryFixture, FaultsAreNamedAndMakeTheBatteryUnhealthy)
{
	BatteryChecks check;
	// Sets fault bits 1 and 9. Each gives its own event, with the bit index as the second argument
	// and the battery number, counted from 1, as the first.
	publish(0.9f, bs::WARNING_NONE, true, (1u << 1) | (1u << 9));
	h.status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	h.run(check);
	const std::vector<checks_test::Event> faults = h.eventsWithId(events::ID("check_battery_fault"));
	ASSERT_EQ(faults.size(), 2u);
	EXPECT_EQ(faults[0].arg<uint8_t>(0), 1);
	EXPECT_EQ(faults[0].arg<uint8_t>(1), 1);
	EXPECT_EQ(faults[1].arg<uint8_t>(1), 9);
	EXPECT_EQ(faults[1].arg<uint8_t>(2), 1) << "land, while armed";
	EXPECT_TRUE(h.hasText("Battery 1: over voltage. Land now! \t")) << h.allTexts();
	EXPECT_TRUE(h.flags.battery_unhealthy);
	h.status.arming_state = vehicle_status_s::ARMING_STATE_DISARMED;

	// Old data make it unhealthy too, with its own text.
	publish(0.9f, bs::WARNING_NONE);
	// Makes the record just published 5 s and 1 µs old without publishing another.
	vyr_test_clock_advance(5'000'001);
	h.run(check);
	EXPECT_TRUE(h.flags.battery_unhealthy);
	EXPECT_TRUE(h.hasText("Preflight Fail: Battery unhealthy"));

	// The breaker switches all of it off.
	vyr_test::set_params({{"CBRK_SUPPLY_CHK", 671943}});
	// The check holds cached parameter values, so the breaker takes effect only after this call.
	// The old record is still the latest one, so the cleared flag comes from the breaker and not
	// from fresh data.
	check.updateParams();
	h.run(check);
	EXPECT_FALSE(h.flags.battery_unhealthy);
	EXPECT_TRUE(h.events().empty());
}

TEST(EscChecks, OfflineEscsAreNamedAndBlockOnlyWhenRequired)
{
	Harness h;
	vEDO::Publication<esc_status_s> pub{ORB_ID(esc_status)};
	esc_status_s esc{};
	esc.esc_count = 2;
	// Only bit 0 is set, so of the two ESCs the one at index 1 is offline, and it is reported as
	// number 2.
	esc.esc_online_flags = 0b01;
	esc.esc[0].actuator_function = 101;
	esc.esc[1].actuator_function = 102;
	// The constant is a bit position, hence the shift to build the mask.
	esc.esc[1].failures = 1u << esc_report_s::FAILURE_MOTOR_OVER_TEMPERATURE;

	for (const bool required : {false, true}) {
		SCOPED_TRACE(required);
		vyr_test::set_params({{"COM_ARM_CHK_ESCS", required ? 1.f : 0.f}});
		EscChecks check;
		esc.timestamp = hrt_absolute_time();
		pub.publish(esc);
		h.run(check);

		const std::vector<checks_test::Event> offline = h.eventsWithId(events::ID("check_escs_offline"));
		ASSERT_EQ(offline.size(), 1u);
		EXPECT_EQ(offline[0].arg<uint8_t>(0), 2);
		EXPECT_TRUE(h.hasText("ESC2 offline. \t")) << h.allTexts();
		EXPECT_TRUE(h.hasText("ESC2: motor over temperature.  \t")) << h.allTexts();
		EXPECT_EQ(h.eventsWithId(events::ID("check_escs_fault")).size(), 1u);
		// Both passes expect the same events and error bit; the parameter changes only whether
		// arming is allowed.
		EXPECT_EQ(h.canArmAll(), !required);
		EXPECT_EQ(h.results().health.error, uint32_t(health_component_t::motors_escs));
	}

	// Armed: the action is named.
	h.status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	// A new check reads the record published in the last pass, which is still fresh because the
	// clock has not been advanced.
	EscChecks check;
	h.run(check);
	EXPECT_TRUE(h.hasText("ESC2 offline. Land now!\t")) << h.allTexts();
	EXPECT_TRUE(h.hasText("ESC2: motor over temperature. Reduce throttle \t")) << h.allTexts();

	// Telemetry 0.7 s old is gone; missing only counts 5 s after start.
	vyr_test_clock_advance(700'000);
	h.run(check);
	EXPECT_TRUE(h.events().empty());
	// Together with the 700,000 µs above this makes 5,000,001 µs since the check was built, just
	// past the 5 s start period.
	vyr_test_clock_advance(4'300'001);
	h.run(check);
	EXPECT_TRUE(h.hasText("Preflight Fail: ESC telemetry missing")) << h.allTexts();
	vyr_test::set_params({{"COM_ARM_CHK_ESCS", 0}});
}

TEST(PowerChecks, AvionicsVoltageHoldsAFaultFor15Seconds)
{
	vyr_test::set_params({{"CBRK_SUPPLY_CHK", 0}, {"COM_POWER_COUNT", 1}});
	Harness h;
	PowerChecks check;
	h.run(check);
	EXPECT_TRUE(h.hasText("Preflight Fail: Power module not connected"));

	// Gets past the power module report, so the next run reaches the lack of any system_power
	// record.
	h.status.power_input_valid = true;
	h.run(check);
	EXPECT_TRUE(h.hasText("Preflight Fail: system power unavailable"));

	vEDO::Publication<system_power_s> pub{ORB_ID(system_power)};
	system_power_s power{};
	power.timestamp = hrt_absolute_time();
	power.voltage5v_v = 4.5f;
	power.brick_valid = 1;
	pub.publish(power);
	h.run(check);
	EXPECT_TRUE(h.hasText("Preflight Fail: Avionics Power low:   4.50 Volt")) << h.allTexts();

	power.voltage5v_v = 5.f;
	pub.publish(power);
	// This run has to see the good voltage before the clock moves, since the 15 s are counted from
	// here.
	h.run(check);
	EXPECT_TRUE(h.hasEvent(events::ID("check_avionics_power_low"))) << "just recovered";
	vyr_test_clock_advance(14'900'000);
	h.run(check);
	EXPECT_TRUE(h.hasEvent(events::ID("check_avionics_power_low"))) << "good for less than 15 s";
	// 14.9 s plus 0.2 s gives 15.1 s of good voltage, so the fault is released.
	vyr_test_clock_advance(200'000);
	h.run(check);
	EXPECT_TRUE(h.events().empty()) << h.allTexts();

	// Redundancy: two bricks required, one valid.
	vyr_test::set_params({{"COM_POWER_COUNT", 2}});
	check.updateParams();
	h.run(check);
	EXPECT_TRUE(h.hasText("Preflight Fail: Power redundancy not met: 1 of 2")) << h.allTexts();
	vyr_test::set_params({{"COM_POWER_COUNT", 1}});

	// On USB nothing further is tested.
	power.usb_connected = true;
	// 3 V is far below the 4.7 V limit, so an empty event list shows that the USB flag, not a good
	// voltage, keeps the check quiet.
	power.voltage5v_v = 3.f;
	pub.publish(power);
	// Also brings the required count back to 1 in the check, which until now still held 2.
	check.updateParams();
	h.run(check);
	EXPECT_TRUE(h.events().empty());
}

} // namespace
