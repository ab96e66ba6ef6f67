// The raw-sensor checks on records the test publishes: instances that are missing, stale,
// uncalibrated or faulty, which instances are examined at all, and the airframe's range, flow and
// airspeed sensors.
#include "sensorChecks.hpp"

#include "../checks_test_support.h"

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <vEDO/PublicationMulti.hpp>
#include <vyr/clock.h>

#include <gtest/gtest.h>

#include <memory>

VYR_TEST_PLATFORM_ENVIRONMENT(10'000'000, true);

namespace
{

using checks_test::Harness;
using checks_test::indexOf;

// The calibration parameters are set as floats, which hold integers exactly up to 2^24
// (0x1000000). These ids lie below that; a larger one could be rounded and then no longer match
// its sensor.
constexpr uint32_t kAccel0 = 0x2a0011;
constexpr uint32_t kAccel1 = 0x2a0112;
constexpr uint32_t kGyro0 = 0x2a0021;
constexpr uint32_t kMag0 = 0x0c0141;

template<typename T>
T sample(uint32_t device_id, hrt_abstime age_us = 0)
{
	T s{};
	// The age must not exceed the current clock value, or the subtraction gives no valid time
	// stamp.
	s.timestamp = hrt_absolute_time() - age_us;
	s.device_id = device_id;
	return s;
}

// Topic instances exist for the whole program; the tests take them in order.
class SensorChecks : public ::testing::Test
{
protected:
	// Runs once for the suite, not before each test, so parameters changed by one test are still
	// set in the next. That is why several tests restore theirs at the end.
	static void SetUpTestSuite()
	{
		vyr_test::set_params({{"CAL_ACC0_ID", 0}, {"CAL_ACC1_ID", 0}, {"CAL_GYRO0_ID", 0}, {"CAL_MAG0_ID", 0},
			{"SYS_HAS_MAG", 1}, {"COM_ARM_MAG_ANG", 60}});
	}

	// GoogleTest builds a new fixture for each test, so vehicle status set through h, such as the
	// armed state, does not carry over, unlike parameters and topics.
	Harness h;
};

TEST_F(SensorChecks, InertialSensorsMissingStaleOrUncalibrated)
{
	AccelerometerChecks accel;
	GyroChecks gyro;

	// This run has to come before the publishers exist: once a topic has an instance, the failure
	// becomes "No valid data" instead of "missing".
	h.run(accel, gyro);
	EXPECT_TRUE(h.hasText("Preflight Fail: Accel Sensor 0 missing")) << h.allTexts();
	EXPECT_TRUE(h.hasText("Preflight Fail: Gyro Sensor 0 missing"));
	// Two events in all, one per sensor kind, show that the empty instances 1 to 3 are not
	// reported.
	ASSERT_EQ(h.events().size(), 2u);
	EXPECT_EQ(h.events()[0].id, events::ID("check_accel_missing"));
	EXPECT_EQ(h.events()[0].component, indexOf(health_component_t::accel));
	EXPECT_EQ(h.results().health.error, uint32_t(health_component_t::accel) | uint32_t(health_component_t::gyro));
	EXPECT_EQ(h.results().health.is_present, 0u);

	vEDO::PublicationMulti<sensor_accel_s> accel_pub{ORB_ID(sensor_accel)};
	vEDO::PublicationMulti<sensor_gyro_s> gyro_pub{ORB_ID(sensor_gyro)};

	struct Row {
		const char *name;
		hrt_abstime age_us;
		uint32_t device_id;
		bool calibrated;
		bool hil;
		const char *accel_text; // null: no failure
		const char *gyro_text;
	};
	// The first and third rows sit on either side of the freshness limit: 1'000'000 us is stale,
	// while 999'999 us is still valid, so that row's failure can come only from the calibration.
	const Row rows[] = {
		{"stale", 1'000'000, kAccel0, true, false, "Preflight Fail: No valid data from Accel 0", "Preflight Fail: No valid data from Gyro 0"},
		{"no device", 0, 0, true, false, "Preflight Fail: No valid data from Accel 0", "Preflight Fail: No valid data from Gyro 0"},
		{"uncalibrated", 999'999, kAccel0, false, false, "Preflight Fail: Accel 0 uncalibrated", "Preflight Fail: Gyro 0 uncalibrated"},
		{"uncalibrated with HIL", 0, kAccel0, false, true, nullptr, nullptr},
		{"calibrated", 0, kAccel0, true, false, nullptr, nullptr},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		// The rows give an accelerometer id, so the gyro gets its own here, but an id of 0 is
		// passed on to make both records name no device.
		const uint32_t gyro_id = r.device_id == 0 ? 0 : kGyro0;
		accel_pub.publish(sample<sensor_accel_s>(r.device_id, r.age_us));
		gyro_pub.publish(sample<sensor_gyro_s>(gyro_id, r.age_us));
		vyr_test::set_params({{"CAL_ACC0_ID", r.calibrated ? float(kAccel0) : 0.f},
			{"CAL_GYRO0_ID", r.calibrated ? float(kGyro0) : 0.f}});
		h.status.hil_state = r.hil ? vehicle_status_s::HIL_STATE_ON : 0;

		h.run(accel, gyro);
		// Presence does not depend on valid data: the bits are set for the stale row and for the
		// row without a device id too.
		EXPECT_EQ(h.results().health.is_present, uint32_t(health_component_t::accel) | uint32_t(health_component_t::gyro));

		if (r.accel_text == nullptr) {
			EXPECT_TRUE(h.events().empty()) << h.allTexts();
			EXPECT_TRUE(h.canArmAll());
			continue;
		}

		EXPECT_TRUE(h.hasText(r.accel_text)) << h.allTexts();
		EXPECT_TRUE(h.hasText(r.gyro_text)) << h.allTexts();
		EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
		// Missing data is a health error; a missing calibration only an arming error.
		const bool calibration = !r.calibrated;
		const uint32_t both = uint32_t(health_component_t::accel) | uint32_t(health_component_t::gyro);
		EXPECT_EQ(h.results().arming_checks.error, calibration ? both : 0u);
		EXPECT_EQ(h.results().health.error, calibration ? 0u : both);
	}

	h.status.hil_state = 0;

	// A second accelerometer no estimator uses is not looked at, stale or not; once an estimator
	// instance uses it, it is.
	vEDO::PublicationMulti<sensor_accel_s> accel1_pub{ORB_ID(sensor_accel)};
	// This sample is 5 s old and CAL_ACC1_ID is 0, so it would fail on both counts if examined;
	// the empty event list therefore proves it is skipped.
	accel1_pub.publish(sample<sensor_accel_s>(kAccel1, 5'000'000));
	h.run(accel);
	EXPECT_TRUE(h.events().empty()) << h.allTexts();

	vEDO::PublicationMulti<estimator_status_s> estimator_pub{ORB_ID(estimator_status)};
	estimator_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.accel_device_id = kAccel1;
	estimator_pub.publish(status);
	h.run(accel);
	EXPECT_TRUE(h.hasText("Preflight Fail: No valid data from Accel 1")) << h.allTexts();
	// Device kAccel1 is uncalibrated as well, yet one event comes out: invalid data ends the
	// examination of an instance before its calibration is judged.
	ASSERT_EQ(h.events().size(), 1u);
	EXPECT_EQ(h.events()[0].arg<uint8_t>(0), 1);
}

TEST_F(SensorChecks, MagnetometerCalibrationPriorityFaultAndCount)
{
	MagnetometerChecks mag;
	vEDO::PublicationMulti<sensor_mag_s> mag_pub{ORB_ID(sensor_mag)};
	mag_pub.publish(sample<sensor_mag_s>(kMag0));
	vEDO::PublicationMulti<estimator_status_s> estimator_pub{ORB_ID(estimator_status)};

	struct Row {
		const char *name;
		bool used_by_estimator;
		float cal_id;
		float prio;
		bool fault;
		int32_t sys_has_mag;
		const char *text; // null: passes
	};
	// A compass counts as usable when it is calibrated and its priority is not 0. So the
	// calibrated row with priority 0 finds 0 of 1, while priority -1 passes. With SYS_HAS_MAG at 0
	// even an uncalibrated compass that an estimator uses raises nothing.
	const Row rows[] = {
		// Uncalibrated but not used by an estimator: only the count tells.
		{"unused and uncalibrated", false, 0, 50, false, 1, "Preflight Fail: Found 0 compass (required: 1)"},
		{"used and uncalibrated", true, 0, 50, false, 1, "Preflight Fail: Compass 0 uncalibrated"},
		{"calibrated, priority 0", true, kMag0, 0, false, 1, "Preflight Fail: Found 0 compass (required: 1)"},
		{"calibrated, default priority", true, kMag0, -1, false, 1, nullptr},
		{"calibrated", true, kMag0, 50, false, 1, nullptr},
		{"two required", true, kMag0, 50, false, 2, "Preflight Fail: Found 1 compass (required: 2)"},
		{"estimator fault", true, kMag0, 50, true, 1, "Preflight Fail: Compass 0 fault"},
		{"not required at all", true, 0, 50, false, 0, nullptr},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		vyr_test::set_params({{"CAL_MAG0_ID", r.cal_id}, {"CAL_MAG0_PRIO", r.prio}, {"SYS_HAS_MAG", float(r.sys_has_mag)}});
		// The check object already exists and keeps its own parameter values, so without this call
		// each row would be judged by the settings of an earlier one.
		mag.updateParams();
		estimator_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.mag_device_id = r.used_by_estimator ? kMag0 : 0;
		// Bit 18 of the flags marks the compass fault; it is cleared again in the other rows
		// because the status is rebuilt each time.
		status.control_mode_flags = r.fault ? (1ull << 18) : 0;
		estimator_pub.publish(status);
		mag_pub.publish(sample<sensor_mag_s>(kMag0));

		h.run(mag);

		if (r.text == nullptr) {
			EXPECT_TRUE(h.events().empty()) << h.allTexts();
			continue;
		}

		// Comparing the whole text list catches a second message. In the uncalibrated row no
		// compass is usable either, yet the "Found 0 compass" failure must not follow.
		EXPECT_EQ(h.allTexts(), std::string("[") + r.text + "]") << "one failure, the first that applies";
		EXPECT_EQ(h.results().arming_checks.error, uint32_t(health_component_t::magnetometer));
		EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None);
	}

	// The consistency test: 61 degrees at a limit of 60 fails, with the angle; -1 skips it.
	vyr_test::set_params({{"CAL_MAG0_ID", float(kMag0)}, {"CAL_MAG0_PRIO", 50}, {"SYS_HAS_MAG", 1}, {"COM_ARM_MAG_ANG", 60}});
	// The last row left CAL_MAG0_ID and SYS_HAS_MAG at 0, which would switch the check off, so a
	// passing setup is loaded before the angle is tested.
	mag.updateParams();
	vEDO::Publication<sensor_preflight_mag_s> preflight_pub{ORB_ID(sensor_preflight_mag)};
	sensor_preflight_mag_s preflight{};
	preflight.timestamp = hrt_absolute_time();
	// The topic carries radians: 61 * 0.0174533 is about 1.0647. The factor is a touch above
	// pi/180, so converting back gives slightly more than 61 and the reported whole degree is not
	// cut to 60.
	preflight.mag_inconsistency_angle = 61.f * 0.0174533f;
	preflight_pub.publish(preflight);
	h.run(mag);
	ASSERT_EQ(h.events().size(), 1u);
	EXPECT_EQ(h.events()[0].id, events::ID("check_mag_consistency"));
	EXPECT_EQ(h.events()[0].arg<int16_t>(0), 61);

	vyr_test::set_params({{"COM_ARM_MAG_ANG", -1}});
	mag.updateParams();
	h.run(mag);
	EXPECT_TRUE(h.events().empty());

	// Nothing of this while armed.
	vyr_test::set_params({{"COM_ARM_MAG_ANG", 60}, {"SYS_HAS_MAG", 2}});
	mag.updateParams();
	// Two failures are waiting at this point, 61 degrees against 60 and one compass where two are
	// required, so the silence below is due to the armed state alone.
	h.status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	h.run(mag);
	EXPECT_TRUE(h.events().empty());
	vyr_test::set_params({{"SYS_HAS_MAG", 1}});
}

TEST_F(SensorChecks, OnlyTheFirstInconsistentImuOfEachKindAndNeverWhileArmed)
{
	ImuConsistencyChecks imu;
	vEDO::Publication<sensors_status_imu_s> pub{ORB_ID(sensors_status_imu)};
	sensors_status_imu_s status{};
	status.timestamp = hrt_absolute_time();

	for (int i = 0; i < 4; i++) {
		// Entry 0 gets the same 1.0 inconsistency as the others but no id, so the report must
		// start at accelerometer 1.
		status.accel_device_ids[i] = i == 0 ? 0 : 100 + i; // the first entry names no device
		status.gyro_device_ids[i] = 200 + i;
		status.accel_inconsistency_m_s_s[i] = 1.f;
		// Gyros 2 and 3 are both over the limit, and only 2 may be reported; 0 and 1 stay under
		// it.
		status.gyro_inconsistency_rad_s[i] = i < 2 ? 0.1f : 0.3f;
	}

	pub.publish(status);
	h.run(imu);
	ASSERT_EQ(h.events().size(), 2u);
	EXPECT_EQ(h.events()[0].id, events::ID("check_imu_accel_inconsistent"));
	EXPECT_EQ(h.events()[0].arg<uint8_t>(0), 1);
	EXPECT_EQ(h.events()[0].arg<float>(1), 1.f);
	// The number given to arg is a byte offset into the packed arguments: the uint8_t index at 0,
	// the first float at 1, the next at 1 + 4 = 5. The 0.7 is not in the published record; it is
	// the accelerometer limit.
	EXPECT_FLOAT_EQ(h.events()[0].arg<float>(5), 0.7f);
	EXPECT_EQ(h.events()[1].id, events::ID("check_imu_gyro_inconsistent"));
	EXPECT_EQ(h.events()[1].arg<uint8_t>(0), 2);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: Accel 1 inconsistent - check cal][Preflight Fail: Gyro 2 inconsistent - check cal]");
	EXPECT_EQ(h.results().arming_checks.warning, uint32_t(health_component_t::accel) | uint32_t(health_component_t::gyro));
	EXPECT_EQ(h.results().arming_checks.can_arm, NavModes::None) << "a warning that still blocks arming";

	h.status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	h.run(imu);
	EXPECT_TRUE(h.events().empty());
}

TEST_F(SensorChecks, AirspeedOnFixedWingsOnly)
{
	// Set before the check is constructed, since this test never calls updateParams() on it.
	vyr_test::set_params({{"SYS_HAS_NUM_ASPD", 1}, {"FW_AIRSPD_MAX", 20}});
	AirspeedChecks airspeed;
	// No airspeed has been published yet, which fails for a fixed wing just below, so here the
	// vehicle type alone keeps the check quiet.
	h.status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
	h.run(airspeed);
	EXPECT_TRUE(h.events().empty()) << "a multicopter has no airspeed to check";

	h.status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	h.run(airspeed);
	EXPECT_TRUE(h.hasText("Preflight Fail: Airspeed selector module down"));

	vEDO::Publication<airspeed_validated_s> pub{ORB_ID(airspeed_validated)};
	struct Row {
		const char *name;
		int8_t source;
		float cas;
		uint32_t event; // 0: none
		bool can_arm;
	};
	// Three rows share the speed 3 and differ in source, so the source alone makes the last two
	// invalid and blocks arming. A reading of 25 against FW_AIRSPD_MAX 20 raises an event but
	// leaves arming allowed.
	const Row rows[] = {
		{"good", airspeed_validated_s::SOURCE_SENSOR_2, 3.f, 0, true},
		{"too high on the ground", airspeed_validated_s::SOURCE_SENSOR_1, 25.f, events::ID("check_airspeed_too_high"), true},
		{"synthetic", airspeed_validated_s::SOURCE_SYNTHETIC, 3.f, events::ID("check_airspeed_invalid"), false},
		{"ground minus wind", airspeed_validated_s::SOURCE_GROUND_MINUS_WIND, 3.f, events::ID("check_airspeed_invalid"), false},
	};

	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		airspeed_validated_s a{};
		a.timestamp = hrt_absolute_time();
		a.airspeed_source = r.source;
		a.calibrated_airspeed_m_s = r.cas;
		pub.publish(a);
		h.run(airspeed);
		EXPECT_EQ(h.events().size(), r.event == 0 ? 0u : 1u);

		if (r.event != 0) {
			ASSERT_FALSE(h.events().empty());
			EXPECT_EQ(h.events()[0].id, r.event);
			// Accepts the error in either mask, so the test does not fix which of the two a given
			// failure belongs to.
			EXPECT_NE(h.results().health.error | h.results().arming_checks.error, 0u);
		}

		EXPECT_EQ(h.canArmAll(), r.can_arm);
	}

	// Older than 2 s: the selector is taken as down.
	vyr_test_clock_advance(2'000'000);
	h.run(airspeed);
	EXPECT_TRUE(h.hasEvent(events::ID("check_airspeed_no_data")));
	vyr_test::set_params({{"SYS_HAS_NUM_ASPD", 0}});
}

TEST_F(SensorChecks, DistanceSensorsTheAirframeDeclares)
{
	vyr_test::set_params({{"SYS_HAS_NUM_DIST", 1}});
	DistanceSensorChecks distance;
	h.run(distance);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: Distance Sensor 0 missing]") << "instance 1 is not required";

	vEDO::PublicationMulti<distance_sensor_s> pub0{ORB_ID(distance_sensor)};
	vEDO::PublicationMulti<distance_sensor_s> pub1{ORB_ID(distance_sensor)};
	distance_sensor_s d{};
	d.timestamp = hrt_absolute_time();
	d.mode = distance_sensor_s::MODE_UNKNOWN; // what the drivers publish
	// pub0 publishes ahead of pub1 and so stands for instance 0, the one that is required;
	// swapping the two would make the stale record count.
	pub0.publish(d);
	d.timestamp = hrt_absolute_time() - 2'000'000; // stale, but not required
	pub1.publish(d);
	h.run(distance);
	EXPECT_TRUE(h.events().empty()) << h.allTexts();
	EXPECT_EQ(h.results().health.is_present, uint32_t(health_component_t::distance_sensor));

	d.timestamp = hrt_absolute_time();
	// The time stamp is fresh again, so the mode is the sole reason for the failure that follows.
	d.mode = distance_sensor_s::MODE_DISABLED;
	pub0.publish(d);
	h.run(distance);
	EXPECT_EQ(h.allTexts(), "[Preflight Fail: No valid distance sensor 0 data]");
	vyr_test::set_params({{"SYS_HAS_NUM_DIST", 0}});
}

TEST_F(SensorChecks, OpticalFlowWithoutTexts)
{
	vyr_test::set_params({{"SYS_HAS_NUM_OF", 1}});
	OpticalFlowCheck flow;
	h.run(flow);
	EXPECT_TRUE(h.hasEvent(events::ID("check_optical_sensor_missing")));
	// The optical flow check reports through events alone, so the test looks for event ids instead
	// of message texts.
	EXPECT_TRUE(h.texts().empty());

	vEDO::Publication<vehicle_optical_flow_s> pub{ORB_ID(vehicle_optical_flow)};
	vehicle_optical_flow_s f{};
	// An age of exactly 1'000'000 us already counts as invalid. As a record now exists, the event
	// changes from missing to invalid.
	f.timestamp = hrt_absolute_time() - 1'000'000;
	pub.publish(f);
	h.run(flow);
	EXPECT_TRUE(h.hasEvent(events::ID("check_optical_flow_sensor_invalid")));

	f.timestamp = hrt_absolute_time();
	pub.publish(f);
	h.run(flow);
	EXPECT_TRUE(h.events().empty());
	EXPECT_EQ(h.results().health.is_present, uint32_t(health_component_t::optical_flow));
	// Parameters outlive the test, so the requirement is withdrawn for whatever runs next.
	vyr_test::set_params({{"SYS_HAS_NUM_OF", 0}});
}

} // namespace
