// The battery model on the test clock: voltage model, connection and initialisation, discharge
// counting, warnings, faults, the resistance estimator and the remaining time.

#include "battery.h"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>
#include <vEDO/Subscription.hpp>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/flight_phase_estimation.h>
#include <vEDO/topics/vehicle_status.h>
#include <vyr/clock.h>

#include <support/platform_environment.h>

#include <gtest/gtest.h>

#include <math.h>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

constexpr uint64_t kStepUs = 10000;

void set_battery_param(const char *name, int32_t value) { ASSERT_EQ(param_set(param_find(name), &value), 0) << name; }
void set_battery_param(const char *name, float value) { ASSERT_EQ(param_set(param_find(name), &value), 0) << name; }

void publish_vehicle_status(uint8_t arming_state, uint8_t vehicle_type)
{
	static vEDO::Publication<vehicle_status_s> pub{ORB_ID(vehicle_status)};
	vehicle_status_s status{};
	status.arming_state = arming_state;
	status.vehicle_type = vehicle_type;
	status.timestamp = hrt_absolute_time();
	pub.publish(status);
}

class BatteryTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		set_battery_param("BAT1_N_CELLS", 4);
		publish_vehicle_status(vehicle_status_s::ARMING_STATE_DISARMED, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING);
	}

	// One sample per 10 ms of the test clock for `duration_us`; the record of the last one.
	battery_status_s feed(Battery &battery, float voltage_v, float current_a, uint64_t duration_us = kStepUs)
	{
		battery_status_s status{};

		for (uint64_t t = 0; t < duration_us; t += kStepUs) {
			vyr_test_clock_advance(kStepUs);
			battery.setConnected(voltage_v > 1.5f);
			battery.updateVoltage(voltage_v);
			battery.updateCurrent(current_a);
			battery.updateBatteryStatus(hrt_absolute_time());
			status = battery.getBatteryStatus();
		}

		return status;
	}
};

TEST_F(BatteryTest, VoltageModelGivesChargeScaleAndWarningOnceInitialised)
{
	struct Case {
		const char *name;
		float pack_v;
		float remaining;
		float scale;
		uint8_t warning;
	};
	const Case cases[] = {
		{"charged 4.0 V/cell", 16.0002f, 0.8890f, 1.0125f, battery_status_s::WARNING_NONE},
		{"low 3.66 V/cell", 14.64f, 0.1333f, 1.1066f, battery_status_s::WARNING_LOW},
		{"critical", 14.5079f, 0.0600f, 1.1166f, battery_status_s::WARNING_CRITICAL},
		{"emergency", 14.4656f, 0.0365f, 1.1199f, battery_status_s::WARNING_EMERGENCY},
		{"over full", 16.6f, 1.f, 1.f, battery_status_s::WARNING_NONE},
		{"below empty", 14.f, 0.f, 1.1571f, battery_status_s::WARNING_EMERGENCY},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);

		// Before 2 s of connection there is no warning yet.
		battery_status_s status = feed(battery, c.pack_v, 0.f, 1'990'000);
		EXPECT_EQ(status.warning, battery_status_s::WARNING_NONE);

		status = feed(battery, c.pack_v, 0.f, 50'000);
		EXPECT_NEAR(status.remaining, c.remaining, 2e-4f);
		EXPECT_NEAR(status.volt_based_soc_estimate, c.remaining, 2e-4f);
		EXPECT_NEAR(status.scale, c.scale, 2e-4f);
		EXPECT_EQ(status.warning, c.warning);
		EXPECT_TRUE(isnan(status.time_remaining_s));
		EXPECT_TRUE(status.connected);
		EXPECT_EQ(status.cell_count, 4);
		EXPECT_EQ(status.id, 1);
		EXPECT_EQ(status.faults, 0);
	}
}

TEST_F(BatteryTest, WithoutCellCountThereIsNoEstimate)
{
	set_battery_param("BAT1_N_CELLS", 0);
	Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
	const battery_status_s status = feed(battery, 20.f, 8.f, 3'000'000);

	EXPECT_FLOAT_EQ(status.remaining, -1.f);
	EXPECT_FLOAT_EQ(status.volt_based_soc_estimate, -1.f);
	EXPECT_EQ(status.faults, 0);
	EXPECT_EQ(status.warning, battery_status_s::WARNING_NONE);
	// The resistance estimator never ran.
	EXPECT_FLOAT_EQ(status.internal_resistance_estimate, 0.005f);
	EXPECT_FLOAT_EQ(status.estimation_covariance_norm, 0.f);
	EXPECT_FLOAT_EQ(status.voltage_prediction, 0.f);
}

TEST_F(BatteryTest, ACellCountSetWhileConnectedEstimatesAtOnce)
{
	// A pack connected for seconds before its cell count is set: the cell voltage is taken as it
	// is, not ramped up from nothing through an empty battery's emergency.
	set_battery_param("BAT1_N_CELLS", 0);
	Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
	feed(battery, 16.0002f, 5.f, 3'000'000);

	set_battery_param("BAT1_N_CELLS", 4);
	battery.updateParams();
	// From the first sample on: at least the terminal voltage's 0.889, at most that with the
	// default resistance's drop added back (0.945).
	for (int sample = 0; sample < 100; sample++) {
		const battery_status_s status = feed(battery, 16.0002f, 5.f);
		ASSERT_EQ(status.warning, battery_status_s::WARNING_NONE) << sample;
		ASSERT_GE(status.remaining, 0.887f) << sample;
		ASSERT_LE(status.remaining, 0.946f) << sample;
	}
}

TEST_F(BatteryTest, OverVoltageIsASpikeFault)
{
	struct Case {
		float pack_v;
		uint16_t faults;
	};

	for (const Case &c : {Case{17.0f, 0}, Case{17.02f, 1u << battery_status_s::FAULT_SPIKES}}) {
		SCOPED_TRACE(c.pack_v);
		Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
		EXPECT_EQ(feed(battery, c.pack_v, 0.f).faults, c.faults);
	}
}

TEST_F(BatteryTest, DischargeCountsAtMostTwoSecondsPerStep)
{
	Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
	feed(battery, 16.f, 10.f);
	const float before = battery.getDischargedMah();

	vyr_test_clock_advance(3'000'000 - kStepUs);
	const battery_status_s status = feed(battery, 16.f, 10.f);

	EXPECT_FLOAT_EQ(battery.getDt(), 2.f);
	EXPECT_NEAR(status.discharged_mah - before, 10.f * 1000.f * 2.f / 3600.f, 1e-3f);

	// The public pieces: the time step is kept, the sum returns the total.
	battery.updateDt(hrt_absolute_time() + 500'000);
	EXPECT_NEAR(battery.getDt(), 0.5f, 1e-6f);
	EXPECT_NEAR(battery.sumDischarged(36.f), status.discharged_mah + 5.f, 1e-3f);
}

TEST_F(BatteryTest, CapacityBlendsCoulombCountingIntoTheCharge)
{
	set_battery_param("BAT1_CAPACITY", 1000.f);
	Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
	feed(battery, 16.6f, 0.f, 2'100'000);   // full by voltage, initialised

	// 36 A for 10 s draws 100 mAh: a tenth of the capacity.
	const battery_status_s status = feed(battery, 16.6f, 36.f, 10'000'000);
	EXPECT_NEAR(status.discharged_mah, 100.f, 0.5f);
	EXPECT_LE(status.remaining, 1.f - status.discharged_mah / 1000.f + 1e-5f);
	EXPECT_GT(status.remaining, 0.85f);
	EXPECT_EQ(status.capacity, 1000);
}

TEST_F(BatteryTest, WarningFallsBackWhenTheChargeRises)
{
	Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
	EXPECT_EQ(feed(battery, 14.45f, 0.f, 2'100'000).warning, battery_status_s::WARNING_EMERGENCY);

	// A fresh pack: the filtered cell voltage climbs within a few seconds.
	EXPECT_EQ(feed(battery, 16.4f, 0.f, 8'000'000).warning, battery_status_s::WARNING_NONE);

	struct Case {
		float soc;
		uint8_t warning;
	};

	for (const Case &c : {Case{0.2f, 0}, Case{0.149f, 1}, Case{0.069f, 2}, Case{0.049f, 3}}) {
		EXPECT_EQ(battery.determineWarning(c.soc), c.warning) << c.soc;
	}
}

TEST_F(BatteryTest, ResistanceEstimatorLearnsFromVaryingCurrentAndRefusesAGrowingCovariance)
{
	struct Case {
		const char *name;
		float currents[2];   // alternated every step
		bool learns;
	};
	const Case cases[] = {
		{"excited by a varying load", {5.f, 25.f}, true},
		{"a constant load", {10.f, 10.f}, false},
	};
	const float ocv_v = 16.4f;
	const float r_pack = 0.04f;   // 0.01 Ohm per cell

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
		feed(battery, ocv_v, 0.f, 2'100'000);

		battery_status_s status{};
		float previous_norm = INFINITY;
		int refused = 0;

		for (int i = 0; i < 400; i++) {
			const float current = c.currents[i % 2];
			status = feed(battery, ocv_v - r_pack * current, current);

			if (status.estimation_covariance_norm >= previous_norm) {
				refused++;
			}

			EXPECT_LE(status.estimation_covariance_norm, previous_norm);
			previous_norm = status.estimation_covariance_norm;
		}

		if (c.learns) {
			EXPECT_NEAR(status.internal_resistance_estimate, r_pack / 4.f, 5e-4f);
			EXPECT_NEAR(status.voltage_prediction, ocv_v - r_pack * 25.f, 0.01f);

		} else {
			// One direction of the covariance grows without excitation: those steps are refused.
			EXPECT_GT(refused, 0);
		}

		// Once refused, a jump of the voltage under the same load leaves resistance and
		// covariance as they were; the open-circuit voltage follows the measurement.
		if (!c.learns) {
			const float r_before = status.internal_resistance_estimate;
			const float norm_before = status.estimation_covariance_norm;
			feed(battery, 15.f, 10.f);
			status = feed(battery, 15.f, 10.f);
			EXPECT_FLOAT_EQ(status.internal_resistance_estimate, r_before);
			EXPECT_FLOAT_EQ(status.estimation_covariance_norm, norm_before);
			EXPECT_NEAR(status.voltage_prediction, 15.f, 1e-3f);
		}
	}
}

TEST_F(BatteryTest, RemainingTimeFollowsTheAverageCurrentWhileArmed)
{
	static vEDO::Publication<flight_phase_estimation_s> phase_pub{ORB_ID(flight_phase_estimation)};

	struct Case {
		const char *name;
		float capacity_mah;
		uint8_t arming_state;
		uint8_t vehicle_type;
		bool level_flight;      // a fresh flight phase record says level flight
		int moving_steps;       // steps in which the average moves from BAT_AVRG_CURRENT to the current
	};
	const Case cases[] = {
		{"multicopter armed", 5000.f, vehicle_status_s::ARMING_STATE_ARMED, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false, 310},
		{"multicopter disarmed", 5000.f, vehicle_status_s::ARMING_STATE_DISARMED, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false, 0},
		{"fixed wing, no flight phase", 5000.f, vehicle_status_s::ARMING_STATE_ARMED, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false, 0},
		{"fixed wing in level flight", 5000.f, vehicle_status_s::ARMING_STATE_ARMED, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true, 100},
		{"no capacity", 0.f, vehicle_status_s::ARMING_STATE_ARMED, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false, 310},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_battery_param("BAT1_CAPACITY", c.capacity_mah);
		publish_vehicle_status(c.arming_state, c.vehicle_type);
		Battery battery(1, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
		feed(battery, 16.f, 5.f, 2'100'000);

		battery_status_s status{};

		for (int i = 0; i < 100; i++) {
			if (c.level_flight) {
				flight_phase_estimation_s phase{};
				phase.flight_phase = flight_phase_estimation_s::FLIGHT_PHASE_LEVEL;
				phase.timestamp = hrt_absolute_time();
				phase_pub.publish(phase);
			}

			status = feed(battery, 16.f, 5.f);
		}

		// Steps of 10 ms with a 50 s time constant from 15 A towards 5 A (the level flight
		// records come only in the last 100 steps).
		EXPECT_NEAR(status.current_average_a, 5.f + 10.f * powf(1.f - 0.01f / 50.01f, static_cast<float>(c.moving_steps)),
			    0.01f);

		if (c.capacity_mah > 0.f) {
			EXPECT_NEAR(status.time_remaining_s,
				    c.capacity_mah * status.remaining / (status.current_average_a * 1000.f) * 3600.f, 1.f);

		} else {
			EXPECT_TRUE(isnan(status.time_remaining_s));
		}
	}

	set_battery_param("BAT1_CAPACITY", -1.f);
}

TEST_F(BatteryTest, PublishesOnlyForTheSelectedSourceAndFixesABadIndex)
{
	// BAT1_SOURCE is the power module: an external source's record stays unpublished (had it
	// been published, it would own instance 0 and be read below).
	vEDO::Subscription sub{ORB_ID(battery_status), 0};
	Battery external(1, nullptr, 10000, battery_status_s::SOURCE_EXTERNAL);
	external.updateAndPublishBatteryStatus(hrt_absolute_time());
	EXPECT_FALSE(sub.updated());

	Battery bad_index(12, nullptr, 10000, battery_status_s::SOURCE_POWER_MODULE);
	feed(bad_index, 16.f, 1.f);
	bad_index.publishBatteryStatus(bad_index.getBatteryStatus());

	battery_status_s status{};
	ASSERT_TRUE(sub.update(&status));
	EXPECT_EQ(status.id, 1);
	EXPECT_EQ(status.source, battery_status_s::SOURCE_POWER_MODULE);
	EXPECT_FLOAT_EQ(status.voltage_v, 16.f);
}

} // namespace
