// Calibration slots: finding, loading, applying and saving the CAL_* parameters of a sensor.

#include "Accelerometer.hpp"
#include "Barometer.hpp"
#include "Gyroscope.hpp"
#include "Magnetometer.hpp"

#include <lib/parameters/param.h>
#include <vEDO/Publication.hpp>

#include <support/platform_environment.h>
#include <support/stdout_capture.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using matrix::Vector3f;

// Device ids: bus type in bits 0-2, bus in 3-7, address in 8-15, device type in 16-23.
constexpr uint32_t device_id(uint32_t bus_type, uint32_t bus, uint32_t address, uint32_t devtype)
{
	return bus_type | (bus << 3) | (address << 8) | (devtype << 16);
}

constexpr uint32_t kSpi1Imu = device_id(2, 1, 0, 0x37);   // on the board
constexpr uint32_t kSpi4Imu = device_id(2, 4, 0, 0x37);   // on the board
constexpr uint32_t kI2c1Mag = device_id(1, 1, 0x0c, 0x09); // external bus
constexpr uint32_t kI2c2Baro = device_id(1, 2, 0x76, 0x4c); // board bus

int32_t get_int(const char *name)
{
	int32_t v = 0;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

float get_float(const char *name)
{
	float v = NAN;
	EXPECT_EQ(param_get(param_find(name), &v), 0) << name;
	return v;
}

void set_int(const char *name, int32_t v)
{
	ASSERT_EQ(param_set(param_find(name), &v), 0) << name;
}

void set_float(const char *name, float v)
{
	ASSERT_EQ(param_set(param_find(name), &v), 0) << name;
}

void expect_vector(const Vector3f &v, float x, float y, float z, float tolerance = 1e-6f)
{
	EXPECT_NEAR(v(0), x, tolerance);
	EXPECT_NEAR(v(1), y, tolerance);
	EXPECT_NEAR(v(2), z, tolerance);
}

class CalibrationTest : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }
};

TEST_F(CalibrationTest, OffsetsScalesAndBoardRotationAreAppliedToRawSamples)
{
	// An internal accelerometer in slot 1 with offsets and scales, on a board turned yaw 90.
	set_int("SENS_BOARD_ROT", ROTATION_YAW_90);
	set_int("CAL_ACC1_ID", kSpi1Imu);
	set_float("CAL_ACC1_XOFF", 0.5f);
	set_float("CAL_ACC1_YOFF", -0.25f);
	set_float("CAL_ACC1_ZOFF", 1.f);
	set_float("CAL_ACC1_XSCALE", 2.f);
	set_float("CAL_ACC1_YSCALE", 0.5f);
	set_float("CAL_ACC1_ZSCALE", 1.f);

	calibration::Accelerometer accel{kSpi1Imu};
	EXPECT_EQ(accel.calibration_index(), 1);
	EXPECT_TRUE(accel.calibrated());
	EXPECT_FALSE(accel.external());
	EXPECT_EQ(accel.rotation_enum(), ROTATION_YAW_90);
	// Two accepted changes: the offset and the scale.
	EXPECT_EQ(accel.calibration_count(), 2);
	// ((0.6, -0.45, 1.3) - offset) .* scale = (0.2, -0.1, 0.3), then yaw 90: (0.1, 0.2, 0.3).
	expect_vector(accel.Correct(Vector3f{0.6f, -0.45f, 1.3f}), 0.1f, 0.2f, 0.3f);

	// A gyroscope without a slot follows the board rotation only: (0.1, -0.2, 0.3) -> (0.2, 0.1, 0.3).
	calibration::Gyroscope gyro{kSpi4Imu};
	EXPECT_EQ(gyro.calibration_index(), -1);
	EXPECT_FALSE(gyro.calibrated());
	EXPECT_EQ(gyro.priority(), 50);
	expect_vector(gyro.Correct(Vector3f{0.1f, -0.2f, 0.3f}), 0.2f, 0.1f, 0.3f);

	// The level adjustment comes in front of the mounting rotation: 10 degrees of roll.
	set_int("SENS_BOARD_ROT", ROTATION_NONE);
	set_float("SENS_BOARD_X_OFF", 10.f);
	calibration::Gyroscope levelled{kSpi4Imu};
	const float c = cosf(10.f * static_cast<float>(M_PI) / 180.f);
	const float s = sinf(10.f * static_cast<float>(M_PI) / 180.f);
	expect_vector(levelled.Correct(Vector3f{0.f, 1.f, 0.f}), 0.f, c, s);
}

TEST_F(CalibrationTest, ExternalSensorsUseTheSlotRotationAndInvalidValuesFallBack)
{
	struct Case {
		const char *name;
		uint32_t id;
		int32_t board_rot;
		int32_t slot_rot;
		enum Rotation expected;
		const char *log;
	};
	const Case cases[] = {
		{"internal: board rotation, ROT ignored", kSpi1Imu, ROTATION_ROLL_180, ROTATION_YAW_90, ROTATION_ROLL_180, ""},
		{"external: ROT", kI2c1Mag, ROTATION_ROLL_180, ROTATION_YAW_90, ROTATION_YAW_90, ""},
		{"external: ROT -1 is none", kI2c1Mag, ROTATION_NONE, -1, ROTATION_NONE, ""},
		{"external: ROT 41 is none", kI2c1Mag, ROTATION_NONE, 41, ROTATION_NONE, ""},
		{"internal: invalid board rotation", kSpi1Imu, 41, -1, ROTATION_NONE, "ERROR [sensor_calibration] invalid SENS_BOARD_ROT: 41\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		param_reset_all();
		set_int("SENS_BOARD_ROT", c.board_rot);
		set_int("CAL_GYRO0_ID", c.id);
		set_int("CAL_GYRO0_ROT", c.slot_rot);
		vyr_test::StdoutCapture out;
		calibration::Gyroscope gyro{c.id};
		const std::string text = out.text();
		EXPECT_EQ(gyro.rotation_enum(), c.expected);
		EXPECT_TRUE(gyro.Correct(Vector3f{1.f, 2.f, 3.f}).isAllFinite());

		if (c.log[0] != '\0') {
			EXPECT_NE(text.find(c.log), std::string::npos) << text;
		}
	}
}

TEST_F(CalibrationTest, DevicesAreExternalByTheirBus)
{
	struct Case {
		const char *name;
		uint32_t id;
		bool external;
	};
	const Case cases[] = {
		{"I2C bus 1 (connector)", kI2c1Mag, true},
		{"I2C bus 2 (board)", kI2c2Baro, false},
		{"SPI bus 1 (board)", kSpi1Imu, false},
		{"SPI bus 6 (not on the board)", device_id(2, 6, 0, 0x37), true},
		{"simulation", device_id(4, 0, 0, 0x01), false},
		{"DroneCAN", device_id(3, 1, 0x7d, 0x01), true},
		{"serial", device_id(5, 1, 0, 0x01), true},
		{"MAVLink", device_id(6, 1, 0, 0x01), true},
		{"unknown", device_id(0, 0, 0, 0x01), true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(calibration::DeviceExternal(c.id), c.external);
		// The priority without a slot follows: 75 external, 50 internal.
		calibration::Accelerometer accel{c.id};
		EXPECT_EQ(accel.priority(), c.external ? 75 : 50);
	}
}

TEST_F(CalibrationTest, SlotCases)
{
	// Two sensors with one device id share its slot.
	{
		SCOPED_TRACE("shared id");
		set_int("CAL_ACC2_ID", kSpi1Imu);
		calibration::Accelerometer a{kSpi1Imu};
		calibration::Accelerometer b{kSpi1Imu};
		EXPECT_EQ(a.calibration_index(), 2);
		EXPECT_EQ(b.calibration_index(), 2);
		EXPECT_EQ(calibration::FindCurrentCalibrationIndex("ACC", kSpi1Imu), 2);
		EXPECT_EQ(calibration::FindCurrentCalibrationIndex("ACC", 0), -1) << "id 0 never owns a slot";
	}

	// A fifth sensor finds no free slot: it runs on defaults and cannot save.
	{
		SCOPED_TRACE("fifth sensor");
		param_reset_all();

		for (uint32_t i = 0; i < 4; i++) {
			char name[20];
			snprintf(name, sizeof(name), "CAL_ACC%u_ID", i);
			set_int(name, static_cast<int32_t>(device_id(1, 1, 0x10 + i, 0x20)));
		}

		const uint32_t fifth = device_id(1, 1, 0x20, 0x20);
		calibration::Accelerometer accel{fifth};
		EXPECT_EQ(accel.calibration_index(), -1);
		EXPECT_EQ(accel.priority(), 75);
		expect_vector(accel.offset(), 0.f, 0.f, 0.f);
		ASSERT_TRUE(accel.set_offset(Vector3f{0.1f, 0.f, 0.f}));
		vyr_test::StdoutCapture out;
		EXPECT_FALSE(accel.ParametersSave());
		EXPECT_NE(out.text().find("ERROR [sensor_calibration] no ACC calibration slots available\n"), std::string::npos);

		for (int i = 0; i < 4; i++) {
			char name[20];
			snprintf(name, sizeof(name), "CAL_ACC%d_XOFF", i);
			EXPECT_EQ(get_float(name), 0.f) << "nothing written";
		}
	}

	// A forced save into slot 2 writes there even though the sensor owns slot 0.
	{
		SCOPED_TRACE("ParametersSave(2, true)");
		param_reset_all();
		set_int("CAL_ACC0_ID", kSpi1Imu);
		set_float("CAL_ACC0_XOFF", 0.3f);
		calibration::Accelerometer accel{kSpi1Imu};
		ASSERT_EQ(accel.calibration_index(), 0);
		ASSERT_TRUE(accel.set_offset(Vector3f{0.f, 0.5f, 0.f}));
		EXPECT_TRUE(accel.ParametersSave(2, true));
		EXPECT_EQ(accel.calibration_index(), 2);
		EXPECT_EQ(get_int("CAL_ACC2_ID"), static_cast<int32_t>(kSpi1Imu));
		EXPECT_EQ(get_float("CAL_ACC2_YOFF"), 0.5f);
		EXPECT_EQ(get_float("CAL_ACC2_XOFF"), 0.f);
		EXPECT_EQ(get_float("CAL_ACC0_XOFF"), 0.3f) << "slot 0 untouched";
		EXPECT_EQ(get_float("CAL_ACC0_YOFF"), 0.f);
	}

	// An unforced save prefers the desired slot when it is free, and reports a move.
	{
		SCOPED_TRACE("preferred slot");
		param_reset_all();
		set_int("CAL_GYRO0_ID", kSpi4Imu);
		calibration::Gyroscope gyro{kSpi1Imu};
		EXPECT_TRUE(gyro.ParametersSave(3));
		EXPECT_EQ(gyro.calibration_index(), 3);
		EXPECT_EQ(get_int("CAL_GYRO3_ID"), static_cast<int32_t>(kSpi1Imu));

		// Bound to slot 3 but the slot is given away: the next save finds slot 1 and says so.
		set_int("CAL_GYRO3_ID", 0);
		set_int("CAL_GYRO2_ID", 1234);
		set_int("CAL_GYRO3_ID", 5678);
		vyr_test::StdoutCapture out;
		EXPECT_TRUE(gyro.ParametersSave());
		EXPECT_EQ(get_int("CAL_GYRO1_ID"), static_cast<int32_t>(kSpi1Imu));
		EXPECT_NE(out.text().find("WARN  [sensor_calibration] GYRO " + std::to_string(kSpi1Imu) +
					  " calibration index changed 3 -> 1\n"), std::string::npos);
	}

	// A stored priority of 150 is reported, written back as -1 and replaced by the default.
	for (uint32_t id : {kSpi1Imu, kI2c1Mag}) {
		SCOPED_TRACE(id == kSpi1Imu ? "PRIO 150 internal" : "PRIO 150 external");
		param_reset_all();
		set_int("CAL_ACC0_ID", id);
		set_int("CAL_ACC0_PRIO", 150);
		vyr_test::StdoutCapture out;
		calibration::Accelerometer accel{id};
		EXPECT_NE(out.text().find("ERROR [sensor_calibration] ACC " + std::to_string(id) +
					  " (0) invalid priority 150, resetting\n"), std::string::npos);
		EXPECT_EQ(get_int("CAL_ACC0_PRIO"), -1);
		EXPECT_EQ(accel.priority(), id == kSpi1Imu ? 50 : 75);
		EXPECT_TRUE(accel.enabled());
	}

	// A stored priority of 0 disables the sensor silently.
	{
		SCOPED_TRACE("PRIO 0");
		param_reset_all();
		set_int("CAL_ACC0_ID", kSpi1Imu);
		set_int("CAL_ACC0_PRIO", 0);
		vyr_test::StdoutCapture out;
		calibration::Accelerometer accel{kSpi1Imu};
		EXPECT_EQ(out.text(), "");
		EXPECT_EQ(accel.priority(), 0);
		EXPECT_FALSE(accel.enabled());
		EXPECT_EQ(get_int("CAL_ACC0_PRIO"), 0);
	}

	// An external magnetometer with a table rotation and custom angles switches to the angles.
	{
		SCOPED_TRACE("mag ROT 4 and YAW 10");
		param_reset_all();
		set_int("CAL_MAG0_ID", kI2c1Mag);
		set_int("CAL_MAG0_ROT", ROTATION_YAW_180);
		set_float("CAL_MAG0_YAW", 10.f);
		calibration::Magnetometer mag{kI2c1Mag};
		EXPECT_EQ(mag.rotation_enum(), ROTATION_CUSTOM);
		EXPECT_EQ(get_int("CAL_MAG0_ROT"), 100);
		const float a = 10.f * static_cast<float>(M_PI) / 180.f;
		expect_vector(mag.Correct(Vector3f{1.f, 0.f, 0.f}), cosf(a), sinf(a), 0.f);
	}

	// The first gyro offset after a reset counts even when it equals the current one.
	{
		SCOPED_TRACE("first gyro offset");
		param_reset_all();
		calibration::Gyroscope gyro{kSpi1Imu};
		ASSERT_EQ(gyro.calibration_count(), 0);
		EXPECT_TRUE(gyro.set_offset(Vector3f{0.f, 0.f, 0.f}));
		EXPECT_EQ(gyro.calibration_count(), 1);
		EXPECT_FALSE(gyro.set_offset(Vector3f{0.f, 0.f, 0.001f})) << "below the threshold once counted";
		EXPECT_TRUE(gyro.set_offset(Vector3f{0.f, 0.f, 0.011f}));
		EXPECT_EQ(gyro.calibration_count(), 2);

		calibration::Accelerometer accel{kSpi1Imu};
		EXPECT_FALSE(accel.set_offset(Vector3f{0.f, 0.f, 0.f})) << "not for the accelerometer";
		EXPECT_FALSE(accel.set_offset(Vector3f{NAN, 0.f, 1.f}));
		EXPECT_EQ(accel.calibration_count(), 0);
	}

	// Scales with a zero or negative element, or unchanged, are refused and do not count.
	{
		SCOPED_TRACE("refused scales");
		calibration::Accelerometer accel{kSpi1Imu};
		calibration::Magnetometer mag{kI2c1Mag};
		const Vector3f refused[] = {{0.f, 1.f, 1.f}, {1.f, -1.f, 1.f}, {1.f, 1.f, 1.f}, {1.f, INFINITY, 1.f}, {1.f, 1.f, 1.005f}};

		for (const Vector3f &scale : refused) {
			EXPECT_FALSE(accel.set_scale(scale));
			EXPECT_FALSE(mag.set_scale(scale));
		}

		expect_vector(accel.scale(), 1.f, 1.f, 1.f);
		expect_vector(mag.scale().diag(), 1.f, 1.f, 1.f);
		EXPECT_EQ(accel.calibration_count(), 0);
		EXPECT_EQ(mag.calibration_count(), 0);
		EXPECT_TRUE(accel.set_scale(Vector3f{1.f, 1.f, 1.02f}));
		EXPECT_EQ(accel.calibration_count(), 1);
	}
}

TEST_F(CalibrationTest, SavedSlotsLoadBackIntoANewObject)
{
	// External magnetometer: every field of the slot, custom rotation in degrees.
	calibration::Magnetometer mag{kI2c1Mag};
	mag.set_custom_rotation(matrix::Eulerf{0.f, 0.f, 30.f * static_cast<float>(M_PI) / 180.f});
	ASSERT_TRUE(mag.set_offset(Vector3f{0.1f, 0.2f, 0.3f}));
	ASSERT_TRUE(mag.set_scale(Vector3f{1.1f, 0.9f, 1.2f}));
	ASSERT_TRUE(mag.set_offdiagonal(Vector3f{0.05f, -0.05f, 0.02f}));
	ASSERT_TRUE(mag.ParametersSave(1));
	EXPECT_EQ(get_int("CAL_MAG1_ID"), static_cast<int32_t>(kI2c1Mag));
	EXPECT_EQ(get_int("CAL_MAG1_PRIO"), 75);
	EXPECT_EQ(get_int("CAL_MAG1_ROT"), 100);
	EXPECT_NEAR(get_float("CAL_MAG1_YAW"), 30.f, 1e-4f);
	EXPECT_EQ(get_float("CAL_MAG1_ROLL"), 0.f);
	EXPECT_EQ(get_float("CAL_MAG1_YODIAG"), -0.05f);

	calibration::Magnetometer loaded{kI2c1Mag};
	EXPECT_EQ(loaded.calibration_index(), 1);
	EXPECT_EQ(loaded.rotation_enum(), ROTATION_CUSTOM);
	const Vector3f raw{0.5f, -0.3f, 0.4f};
	expect_vector(loaded.Correct(raw), mag.Correct(raw)(0), mag.Correct(raw)(1), mag.Correct(raw)(2), 1e-5f);

	// Internal accelerometer: ROT written as -1, scales and priority kept.
	calibration::Accelerometer accel{kSpi1Imu};
	ASSERT_TRUE(accel.set_scale(Vector3f{1.f, 1.1f, 1.f}));
	ASSERT_TRUE(accel.ParametersSave());
	EXPECT_EQ(get_int("CAL_ACC0_ROT"), -1);
	EXPECT_EQ(get_int("CAL_ACC0_PRIO"), 50);
	EXPECT_EQ(get_float("CAL_ACC0_YSCALE"), 1.1f);

	// Barometer: ID, PRIO and OFF.
	calibration::Barometer baro{kI2c2Baro};
	EXPECT_FALSE(baro.set_offset(0.005f)) << "within 0.01 Pa";
	ASSERT_TRUE(baro.set_offset(12.5f));
	ASSERT_TRUE(baro.ParametersSave());
	calibration::Barometer baro_loaded{kI2c2Baro};
	EXPECT_EQ(baro_loaded.offset(), 12.5f);
	EXPECT_EQ(baro_loaded.Correct(101325.f), 101312.5f);
}

TEST_F(CalibrationTest, ABiasOnCorrectedValuesBecomesARawOffset)
{
	calibration::Magnetometer mag{kI2c1Mag};
	mag.set_rotation(ROTATION_YAW_90);
	ASSERT_TRUE(mag.set_offset(Vector3f{0.1f, 0.f, 0.f}));
	ASSERT_TRUE(mag.set_scale(Vector3f{2.f, 1.f, 1.f}));
	ASSERT_TRUE(mag.set_offdiagonal(Vector3f{0.5f, 0.f, 0.f}));

	// Taking the new offset removes the bias from the corrected value.
	const Vector3f raw{0.3f, 0.2f, -0.4f};
	const Vector3f bias{0.02f, -0.01f, 0.03f};
	const Vector3f offset = mag.BiasCorrectedSensorOffset(bias);
	const Vector3f before = mag.Correct(raw);
	ASSERT_TRUE(mag.set_offset(offset));
	expect_vector(mag.Correct(raw), before(0) - bias(0), before(1) - bias(1), before(2) - bias(2), 1e-6f);

	// A soft-iron matrix that cannot be inverted leaves the offset as it is.
	ASSERT_TRUE(mag.set_scale(Vector3f{1.f, 1.f, 1.f}));
	ASSERT_TRUE(mag.set_offdiagonal(Vector3f{1.f, 0.f, 0.f})); // the xy block is all ones: determinant 0
	const Vector3f unchanged = mag.BiasCorrectedSensorOffset(bias);
	expect_vector(unchanged, mag.offset()(0), mag.offset()(1), mag.offset()(2));

	calibration::Accelerometer accel{kSpi1Imu};
	accel.set_rotation(ROTATION_YAW_90);
	ASSERT_TRUE(accel.set_scale(Vector3f{2.f, 1.f, 0.5f}));
	const Vector3f accel_before = accel.Correct(raw);
	ASSERT_TRUE(accel.set_offset(accel.BiasCorrectedSensorOffset(Vector3f{0.2f, 0.1f, 0.f})));
	expect_vector(accel.Correct(raw), accel_before(0) - 0.2f, accel_before(1) - 0.1f, accel_before(2), 1e-6f);
}

TEST_F(CalibrationTest, ThermalOffsetsComeFromTheSensorsEntryOfSensorCorrection)
{
	sensor_correction_s correction{};
	correction.gyro_device_ids[2] = kSpi1Imu;
	correction.gyro_offset_2[0] = 0.01f;
	correction.gyro_offset_2[2] = -0.02f;
	correction.baro_device_ids[1] = kI2c2Baro;
	correction.baro_offset_1 = 3.f;
	correction.timestamp = hrt_absolute_time();
	vEDO::Publication<sensor_correction_s> pub{ORB_ID(sensor_correction)};
	ASSERT_TRUE(pub.publish(correction));

	calibration::Gyroscope gyro{kSpi1Imu};
	expect_vector(gyro.thermal_offset(), 0.01f, 0.f, -0.02f);
	expect_vector(gyro.Correct(Vector3f{0.01f, 0.f, -0.02f}), 0.f, 0.f, 0.f);

	calibration::Gyroscope other{kSpi4Imu};
	expect_vector(other.thermal_offset(), 0.f, 0.f, 0.f);

	calibration::Barometer baro{kI2c2Baro};
	EXPECT_EQ(baro.thermal_offset(), 3.f);

	// A new record without the sensor's entry clears it at the next update.
	correction.gyro_device_ids[2] = 0;
	ASSERT_TRUE(pub.publish(correction));
	gyro.SensorCorrectionsUpdate();
	expect_vector(gyro.thermal_offset(), 0.f, 0.f, 0.f);
}

TEST_F(CalibrationTest, StatusLines)
{
	set_int("CAL_ACC0_ID", kI2c1Mag);
	set_int("CAL_ACC0_ROT", ROTATION_YAW_90);
	set_float("CAL_ACC0_XOFF", 0.125f);
	calibration::Accelerometer external{kI2c1Mag};
	calibration::Gyroscope internal{kSpi1Imu};
	internal.disable();

	vyr_test::StdoutCapture out;
	external.PrintStatus();
	internal.PrintStatus();
	EXPECT_EQ(out.text(), "ACC " + std::to_string(kI2c1Mag) +
		  " EN: 1, offset: [0.125 0.000 0.000], scale: [1.000 1.000 1.000], Ext ROT: 2\n"
		  "GYRO " + std::to_string(kSpi1Imu) + " EN: 0, offset: [0.000 0.000 0.000], Internal\n");
}

} // namespace
