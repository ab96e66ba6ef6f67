// The magnetometer aggregation on nav_and_controllers, fed with sensor_mag records on the test
// clock: averaging to the set rate, calibration, instance numbering, power compensation, the
// pre-flight disagreement, failover, and the offsets it stores from bias estimates.

#include "VehicleMagnetometer.hpp"

#include "../test_support/sensors_test_bench.hpp"

#include <lib/parameters/param.h>
#include <vEDO/topics/battery_status.h>
#include <vEDO/topics/magnetometer_bias_estimate.h>
#include <vEDO/topics/sensor_preflight_mag.h>
#include <vEDO/topics/sensors_status.h>
#include <vEDO/topics/vehicle_magnetometer.h>
#include <vEDO/topics/vehicle_thrust_setpoint.h>

#include <support/allocation_counter.h>
#include <support/topic_watch.h>
#include <support/wait_for.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>
#include <stdio.h>
#include <vector>

namespace
{

using matrix::Vector3f;
using sensors::VehicleMagnetometer;
using namespace vyr_test;

// The external compass (I2C bus 1, 0x0E, type 0x06) and an internal one (I2C bus 2).
constexpr uint32_t kExternalId = 396809;
constexpr uint32_t kInternalId = 1u | (2u << 3) | (0x0Cu << 8) | (0x09u << 16);

const auto &nav = vyr::wq_configurations::nav_and_controllers;

struct MagSource {
	uint32_t device_id;
	Vector3f field;
	bool stopped{false};
	bool dither{true};
	int count{0};
	std::unique_ptr<vEDO::PublicationMulti<sensor_mag_s>> pub{std::make_unique<vEDO::PublicationMulti<sensor_mag_s>>(ORB_ID(sensor_mag))};

	void publish()
	{
		if (stopped) {
			return;
		}

		sensor_mag_s mag{};
		mag.timestamp_sample = hrt_absolute_time();
		mag.device_id = device_id;
		// A dither far below the tolerances: a value repeated exactly would count as stale.
		mag.x = field(0) + (dither ? ((count++ % 2) ? 1e-6f : -1e-6f) : 0.f);
		mag.y = field(1);
		mag.z = field(2);
		mag.temperature = NAN;
		mag.timestamp = hrt_absolute_time();
		pub->publish(mag);
	}
};

class VehicleMagnetometerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		param_reset_all();
		publish_armed(false);
	}

	void TearDown() override
	{
		_vm.reset();
		settle(nav);
	}

	// A sensor publishing `field`; sources publish in the order they were added.
	MagSource &add_sensor(uint32_t device_id, const Vector3f &field)
	{
		_sources.push_back(std::make_unique<MagSource>(MagSource{device_id, field}));
		return *_sources.back();
	}

	// Gives slot `slot` to a sensor with the given priority.
	static void calibrate(int slot, uint32_t device_id, int32_t priority = -1)
	{
		char name[17];
		snprintf(name, sizeof(name), "CAL_MAG%d_ID", slot);
		change_param(name, static_cast<int32_t>(device_id));
		snprintf(name, sizeof(name), "CAL_MAG%d_PRIO", slot);
		change_param(name, priority);
	}

	void start()
	{
		// The sensors exist before the aggregation looks for them (a record of an earlier test
		// would otherwise still be the latest on a reused instance).
		for (auto &s : _sources) {
			s->pub->advertise();

			if (!s->stopped) {
				s->publish();
			}
		}

		_started_at = hrt_absolute_time();
		_vm = std::make_unique<VehicleMagnetometer>();
		ASSERT_TRUE(_vm->Start());
		settle(nav);
	}

	// Time passing in steps of `step_us`, every source publishing one record per step.
	void run(uint64_t duration_us, uint64_t step_us = 10000)
	{
		for (uint64_t t = 0; t < duration_us; t += step_us) {
			vyr_test_clock_advance(step_us);

			for (auto &s : _sources) {
				s->publish();
			}

			settle(nav);
			_messages.collect();
		}
	}

	// The latest record of a vehicle_magnetometer instance, when published since start().
	bool latest(int instance, vehicle_magnetometer_s &out)
	{
		vEDO::Subscription sub{ORB_ID(vehicle_magnetometer), static_cast<uint8_t>(instance)};
		return sub.copy(&out) && out.timestamp >= _started_at;
	}

	// The latest sensors_status_mag, when published since start().
	bool status(sensors_status_s &out)
	{
		vEDO::Subscription sub{ORB_ID(sensors_status_mag)};
		return sub.copy(&out) && out.timestamp >= _started_at;
	}

	std::vector<std::unique_ptr<MagSource>> _sources;
	std::unique_ptr<VehicleMagnetometer> _vm;
	hrt_abstime _started_at{0};
	MessageCollector _messages;
};

TEST_F(VehicleMagnetometerTest, A100HzSensorIsAveragedToTheSetRate)
{
	calibrate(0, kExternalId);
	MagSource &mag = add_sensor(kExternalId, Vector3f{0.2f, 0.f, 0.4f});
	start();
	run(200000);

	vEDO::Subscription sub{ORB_ID(vehicle_magnetometer), 0};
	vehicle_magnetometer_s r{};

	while (sub.update(&r)) {}

	// A field ramping by 0.001 G per sample: each mean is the field at the mean sample time.
	std::vector<vehicle_magnetometer_s> records;
	const uint64_t t0 = hrt_absolute_time();

	for (int k = 0; k < 100; k++) {
		vyr_test_clock_advance(10000);
		mag.field(0) = 0.2f + 0.001f * static_cast<float>((hrt_absolute_time() - t0) / 10000);
		mag.publish();
		settle(nav);

		while (sub.update(&r)) {
			records.push_back(r);
		}
	}

	ASSERT_GE(records.size(), 13u);

	for (size_t k = 1; k < records.size(); k++) {
		SCOPED_TRACE(k);
		// 15 Hz from 10 ms samples: a mean of 7 samples every 70 ms.
		EXPECT_EQ(records[k].timestamp_sample - records[k - 1].timestamp_sample, 70000u);
		const float expected = 0.2f + 0.001f * static_cast<float>((records[k].timestamp_sample - t0) / 10000);
		EXPECT_NEAR(records[k].magnetometer_ga[0], expected, 1e-5f);
		EXPECT_EQ(records[k].device_id, kExternalId);
	}
}

TEST_F(VehicleMagnetometerTest, TheSlotsCalibrationIsApplied)
{
	calibrate(0, kExternalId);
	change_param("CAL_MAG0_XOFF", 0.1f);
	change_param("CAL_MAG0_YOFF", -0.05f);
	change_param("CAL_MAG0_ZOFF", 0.02f);
	change_param("CAL_MAG0_XSCALE", 1.1f);
	change_param("CAL_MAG0_YSCALE", 0.9f);
	change_param("CAL_MAG0_ROT", 2);   // yaw 90: (x, y, z) -> (-y, x, z)
	add_sensor(kExternalId, Vector3f{0.3f, 0.1f, 0.4f});
	start();
	run(300000);

	vehicle_magnetometer_s r{};
	ASSERT_TRUE(latest(0, r));
	// (0.3, 0.1, 0.4) - offsets = (0.2, 0.15, 0.38); scaled (0.22, 0.135, 0.38); turned.
	EXPECT_NEAR(r.magnetometer_ga[0], -0.135f, 1e-5f);
	EXPECT_NEAR(r.magnetometer_ga[1], 0.22f, 1e-5f);
	EXPECT_NEAR(r.magnetometer_ga[2], 0.38f, 1e-5f);
}

TEST_F(VehicleMagnetometerTest, OneInstancePerSlotFollowsTheSlotsWhicheverReportsFirst)
{
	// Sensors without calibration slots (enabled by default); sensor 1 reports first.
	change_param("SENS_MAG_MODE", 0);
	MagSource &first = add_sensor(kInternalId, Vector3f{0.f, 0.1f, 0.5f});
	add_sensor(kExternalId, Vector3f{0.1f, 0.f, 0.5f});
	first.stopped = true;
	start();
	run(200000);
	first.stopped = false;
	run(1300000);

	for (int instance = 0; instance < 2; instance++) {
		SCOPED_TRACE(instance);
		vehicle_magnetometer_s r{};
		ASSERT_TRUE(latest(instance, r));
		EXPECT_EQ(r.device_id, instance == 0 ? kInternalId : kExternalId);
	}
}

TEST_F(VehicleMagnetometerTest, ADisabledSlotFeedsNothing)
{
	struct Case {
		const char *name;
		int32_t mode;
	};

	for (const Case &c : {Case{"selected only", 1}, Case{"one per slot", 0}}) {
		SCOPED_TRACE(c.name);
		change_param("SENS_MAG_MODE", c.mode);
		calibrate(0, kExternalId);
		calibrate(1, kInternalId, 0);
		_sources.clear();
		add_sensor(kExternalId, Vector3f{0.2f, 0.f, 0.4f});
		add_sensor(kInternalId, Vector3f{5.f, 5.f, 5.f});
		start();
		run(500000);

		sensors_status_s s{};
		ASSERT_TRUE(status(s));
		EXPECT_FALSE(s.enabled[1]);
		EXPECT_EQ(s.priority[1], 0);
		EXPECT_EQ(s.device_id_primary, kExternalId);

		for (int instance = 0; instance < 4; instance++) {
			vehicle_magnetometer_s r{};

			if (latest(instance, r)) {
				EXPECT_NE(r.device_id, kInternalId) << instance;
			}
		}

		_vm.reset();
		settle(nav);
	}
}

TEST_F(VehicleMagnetometerTest, TwoSensorsTenDegreesApartShowTheirDisagreementBeforeFlight)
{
	calibrate(0, kExternalId);
	calibrate(1, kInternalId);
	const float a = 10.f * static_cast<float>(M_PI) / 180.f;
	add_sensor(kExternalId, Vector3f{0.5f, 0.f, 0.f});
	add_sensor(kInternalId, Vector3f{0.5f * cosf(a), 0.5f * sinf(a), 0.f});
	start();
	run(3000000);

	vEDO::Subscription sub{ORB_ID(sensor_preflight_mag)};
	sensor_preflight_mag_s preflight{};
	ASSERT_TRUE(sub.copy(&preflight));
	EXPECT_NEAR(preflight.mag_inconsistency_angle, 0.1745f, 0.001f);
}

TEST_F(VehicleMagnetometerTest, PowerCompensationFollowsThrustWhileArmedOrTheBatteryCurrent)
{
	vEDO::Publication<vehicle_thrust_setpoint_s> thrust_pub{ORB_ID(vehicle_thrust_setpoint)};
	vEDO::PublicationMulti<battery_status_s> battery_pub{ORB_ID(battery_status)};

	struct Case {
		const char *name;
		int32_t type;
		bool armed;
		float shift_x;   // XCOMP 0.2 times the power
	};
	const Case cases[] = {
		{"throttle, disarmed", 1, false, 0.f},
		{"throttle 0.5, armed", 1, true, 0.1f},
		{"battery 20 A (0.02 kA)", 2, false, 0.004f},
		{"disabled", 0, true, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		change_param("CAL_MAG_COMP_TYP", c.type);
		calibrate(0, kExternalId);
		change_param("CAL_MAG0_XCOMP", 0.2f);
		_sources.clear();
		add_sensor(kExternalId, Vector3f{0.2f, 0.f, 0.4f});
		publish_armed(c.armed);
		start();

		for (int i = 0; i < 30; i++) {
			vehicle_thrust_setpoint_s thrust{};
			thrust.xyz[0] = 0.3f;
			thrust.xyz[2] = -0.4f;
			thrust.timestamp = hrt_absolute_time();
			thrust_pub.publish(thrust);
			battery_status_s battery{};
			battery.current_a = 20.f;
			battery.timestamp = hrt_absolute_time();
			battery_pub.publish(battery);
			run(10000);
		}

		vehicle_magnetometer_s r{};
		ASSERT_TRUE(latest(0, r));
		EXPECT_NEAR(r.magnetometer_ga[0], 0.2f + c.shift_x, 1e-5f);
		EXPECT_NEAR(r.magnetometer_ga[2], 0.4f, 1e-5f);
		_vm.reset();
		settle(nav);
	}
}

TEST_F(VehicleMagnetometerTest, AStoppedSensorFailsOverOnceAndKeepsTheLowestPriority)
{
	calibrate(0, kExternalId);
	calibrate(1, kInternalId);
	MagSource &external = add_sensor(kExternalId, Vector3f{0.2f, 0.f, 0.4f});
	add_sensor(kInternalId, Vector3f{0.21f, 0.f, 0.39f});
	start();
	run(500000);

	sensors_status_s s{};
	ASSERT_TRUE(status(s));
	ASSERT_EQ(s.device_id_primary, kExternalId);

	// The external compass stops: after the voter's 300 ms the internal one takes over.
	_messages.clear();
	external.stopped = true;
	run(600000);

	ASSERT_TRUE(status(s));
	EXPECT_EQ(s.device_id_primary, kInternalId);
	EXPECT_FALSE(s.healthy[0]);

	ASSERT_EQ(_messages.texts.size(), 1u);
	EXPECT_EQ(_messages.texts[0].text, "MAG #0 failed:  TIMEOUT!\t");
	EXPECT_EQ(_messages.texts[0].severity, 0);   // emergency

	ASSERT_EQ(_messages.events.size(), 1u);
	EXPECT_EQ(_messages.events[0].id, 0x0151F706u);
	EXPECT_EQ(_messages.events[0].arguments[0], 0);   // index
	EXPECT_EQ(_messages.events[0].arguments[1], 4);   // timeout
	EXPECT_EQ(_messages.events[0].arguments[2], 0);

	vehicle_magnetometer_s r{};
	ASSERT_TRUE(latest(0, r));
	EXPECT_EQ(r.device_id, kInternalId);

	// Cycles with two sensors, one of them failed, allocate nothing.
	vyr_test::allocation_counter_watch(queue_thread(nav));
	run(200000);
	vyr_test::allocation_counter_stop();
	EXPECT_EQ(vyr_test::allocation_counter_count(), 0u);

	// Back: it reports again with priority 1, below the other's 50.
	external.stopped = false;
	run(500000);
	ASSERT_TRUE(status(s));
	EXPECT_EQ(s.device_id_primary, kInternalId);
	EXPECT_TRUE(s.healthy[0]);
	EXPECT_EQ(s.priority[0], 1);
	EXPECT_EQ(s.priority[1], 50);
}

TEST_F(VehicleMagnetometerTest, EverySensorToleratesAThousandEqualValues)
{
	// A compass in a steady field repeats its readings far longer than an inertial sensor: 3 s of
	// identical values at 100 Hz make no sensor stale, the one that joined later included.
	calibrate(0, kExternalId);
	calibrate(1, kInternalId);
	add_sensor(kExternalId, Vector3f{0.2f, 0.f, 0.4f}).dither = false;
	add_sensor(kInternalId, Vector3f{0.21f, 0.f, 0.39f}).dither = false;
	start();
	run(3000000);

	sensors_status_s s{};
	ASSERT_TRUE(status(s));
	EXPECT_TRUE(s.healthy[0]);
	EXPECT_TRUE(s.healthy[1]);
	EXPECT_TRUE(_messages.texts.empty()) << _messages.texts[0].text;

	// Past 1000 they are.
	run(8000000);
	ASSERT_TRUE(status(s));
	EXPECT_FALSE(s.healthy[0]);
	EXPECT_FALSE(s.healthy[1]);
}

TEST_F(VehicleMagnetometerTest, AStableBiasEstimateBecomesTheOffsetsOfUncalibratedSensors)
{
	vEDO::Publication<magnetometer_bias_estimate_s> estimate_pub{ORB_ID(magnetometer_bias_estimate)};
	LogLines log;
	add_sensor(kExternalId, Vector3f{0.3f, -0.1f, 0.55f});
	add_sensor(kInternalId, Vector3f{0.25f, 0.05f, 0.45f});
	start();
	run(500000);

	// Valid, not yet stable: subtracted, not stored.
	magnetometer_bias_estimate_s estimate{};
	estimate.bias_x[0] = 0.1f;
	estimate.bias_y[0] = -0.1f;
	estimate.bias_z[0] = 0.15f;
	estimate.bias_x[1] = 0.05f;
	estimate.bias_y[1] = 0.05f;
	estimate.bias_z[1] = 0.05f;
	estimate.valid[0] = estimate.valid[1] = true;
	estimate.timestamp = hrt_absolute_time();
	estimate_pub.publish(estimate);
	run(300000);

	vehicle_magnetometer_s r{};
	ASSERT_TRUE(latest(0, r));
	EXPECT_EQ(r.device_id, kExternalId);
	EXPECT_NEAR(r.magnetometer_ga[0], 0.2f, 1e-5f);
	EXPECT_NEAR(r.magnetometer_ga[2], 0.4f, 1e-5f);
	EXPECT_EQ(param_int("CAL_MAG0_ID"), 0);

	// Stable: stored; the internal sensor is disabled beside a stable external one.
	estimate.stable[0] = estimate.stable[1] = true;
	estimate.timestamp = hrt_absolute_time();
	estimate_pub.publish(estimate);
	run(300000);

	char line[128];
	snprintf(line, sizeof(line), "mag 0 (%lu) setting offsets [0.000, 0.000, 0.000]->[0.100, -0.100, 0.150]",
		 static_cast<unsigned long>(kExternalId));
	EXPECT_TRUE(log.contains(line)) << log.text();

	for (int slot = 0; slot < 2; slot++) {
		char name[17];
		snprintf(name, sizeof(name), "CAL_MAG%d_ID", slot);

		if (static_cast<uint32_t>(param_int(name)) == kExternalId) {
			snprintf(name, sizeof(name), "CAL_MAG%d_XOFF", slot);
			EXPECT_NEAR(param_float(name), 0.1f, 1e-6f);

		} else {
			EXPECT_EQ(static_cast<uint32_t>(param_int(name)), kInternalId);
			snprintf(name, sizeof(name), "CAL_MAG%d_PRIO", slot);
			EXPECT_EQ(param_int(name), 0);
		}
	}

	// The stored offsets replace the subtracted bias: the field stays.
	run(1500000);
	ASSERT_TRUE(latest(0, r));
	EXPECT_NEAR(r.magnetometer_ga[0], 0.2f, 1e-5f);
	EXPECT_NEAR(r.magnetometer_ga[1], 0.f, 1e-5f);
}

TEST_F(VehicleMagnetometerTest, InFlightEstimatesAreCommittedAfterDisarming)
{
	struct Case {
		const char *name;
		float variance;
		bool stable;
		float moved_fraction;   // of the way from the old offset to the learned one
	};
	const Case cases[] = {
		{"uncertain", 1e-4f, true, 2.5e-6f / (2.5e-6f + 1e-4f)},
		{"certain", 2.6e-8f, true, 2.5e-6f / (2.5e-6f + 2.6e-8f)},
		{"too uncertain", 0.002f, true, 0.f},
		{"not stable", 1e-5f, false, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogLines log;
		calibrate(0, kExternalId);
		change_param("CAL_MAG0_XOFF", 0.05f);
		_sources.clear();
		add_sensor(kExternalId, Vector3f{0.3f, 0.f, 0.4f});
		publish_armed(false);
		start();
		run(300000);

		publish_armed(true);
		run(100000);
		vEDO::PublicationMulti<estimator_sensor_bias_s> bias_pub{ORB_ID(estimator_sensor_bias)};
		estimator_sensor_bias_s bias{};
		bias.mag_device_id = kExternalId;
		bias.mag_bias[0] = 0.5f;   // learned offset 0.05 + 0.5
		bias.mag_bias_variance[0] = bias.mag_bias_variance[1] = bias.mag_bias_variance[2] = c.variance;
		bias.mag_bias_valid = true;
		bias.mag_bias_stable = c.stable;
		bias.timestamp = hrt_absolute_time();
		bias_pub.publish(bias);
		run(100000);
		EXPECT_NEAR(param_float("CAL_MAG0_XOFF"), 0.05f, 1e-6f) << "nothing stored while armed";

		publish_armed(false);
		run(100000);
		EXPECT_NEAR(param_float("CAL_MAG0_XOFF"), 0.05f + 0.5f * c.moved_fraction, 1e-4f);
		EXPECT_EQ(log.contains("(396809) EST:0 offset: [0.050, 0.000, 0.000]->"), c.moved_fraction > 0.f) << log.text();
		_vm.reset();
		settle(nav);
	}
}

} // namespace
