/*
 * Runs the full and the quick magnetometer calibration against a simulated vehicle and checks the
 * result, the texts and the stored CAL_MAG values. MagWorld turns one earth field into gyro,
 * acceleration and magnetometer samples for a given side, with known offsets as the truth to
 * compare with. CalibrationRun calls a feeding function with the current time; in the full
 * procedure the texts seen so far choose the next side, so control runs in a circle between the
 * two. The quick tests feed a motionless level vehicle instead, after publishing the receiver's
 * position once.
 */
#include "mag_calibration.hpp"
#include "calibration_test_support.h"

#include <lib/sensor_calibration/Utilities.hpp>
#include <lib/world_magnetic_model/geo_mag_declination.h>
#include <support/platform_environment.h>
#include <support/test_params.h>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_gps.h>
#include <vEDO/topics/sensor_gyro.h>
#include <vEDO/topics/sensor_mag.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_attitude.h>

#include <gtest/gtest.h>

#include <math.h>
#include <memory>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using calibration_test::CalibrationRun;
using calibration_test::kGravity;
using matrix::Dcmf;
using matrix::Eulerf;
using matrix::Vector3f;

namespace
{

constexpr float kDeg = static_cast<float>(M_PI) / 180.f;

// The attitude (body to NED) that puts the side's axis up.
Dcmf side_attitude(detect_orientation_return side)
{
	// Indexed by the orientation value, so the rows must keep the order of that enumeration. Yaw
	// stays zero because feed() adds the heading itself.
	static const Eulerf eulers[] = {
		{0.f, 90.f * kDeg, 0.f},   // back: nose up
		{0.f, -90.f * kDeg, 0.f},  // front: nose down
		{-90.f * kDeg, 0.f, 0.f},  // left: left wing up
		{90.f * kDeg, 0.f, 0.f},   // right
		{180.f * kDeg, 0.f, 0.f},  // up: upside down
		{0.f, 0.f, 0.f},           // down: level
	};
	return Dcmf{eulers[side]};
}

// A vehicle turned about the vertical on one side after the other, with an internal
// magnetometer (hard-iron offset) and an external one mounted turned by half a turn about z.
class MagWorld
{
public:
	void feed(uint64_t now, detect_orientation_return side)
	{
		if (side != _side) {
			_side = side;
			_heading = 0.f;
		}

		// The first call has no earlier time and gets a step of zero; otherwise the whole clock
		// value would count as one step of the turn.
		const float dt = _last_us != 0 ? static_cast<float>(now - _last_us) * 1e-6f : 0.f;
		_last_us = now;
		_heading += rate_rad_s * dt;
		// The heading is multiplied on the left, so the vehicle turns about the earth's vertical
		// whichever side is up, not about its own z axis.
		const Dcmf attitude = Dcmf{Eulerf{0.f, 0.f, _heading}} * side_attitude(side);
		// The heading does not move the vertical turn axis, so the side's attitude alone brings it
		// into body axes. Nose up, 90 deg/s about down becomes -90 deg/s about body x; level, it
		// is +90 deg/s about z.
		const Vector3f body_rate = side_attitude(side).transpose() * Vector3f{0.f, 0.f, rate_rad_s};
		const Vector3f force = attitude.transpose() * Vector3f{0.f, 0.f, -kGravity};
		const Vector3f field = attitude.transpose() * earth_field;

		sensor_gyro_s gyro{};
		gyro.timestamp = gyro.timestamp_sample = now;
		gyro.device_id = calibration_test::kImu0;
		gyro.x = body_rate(0);
		gyro.y = body_rate(1);
		gyro.z = body_rate(2);
		_gyro_pub.publish(gyro);

		vehicle_acceleration_s accel{};
		accel.timestamp = accel.timestamp_sample = now;
		force.copyTo(accel.xyz);
		_accel_pub.publish(accel);

		if (++_steps % 4 == 0) { // 100 Hz
			// The distortion is the inverse of the correction (raw - offset) * scale. With a scale
			// of 1.1 and an offset of 0.05 a field of 0.21 reads 0.21 / 1.1 + 0.05 = 0.241, and
			// (0.241 - 0.05) * 1.1 gives 0.21 again.
			const Vector3f internal = Vector3f{field(0) / internal_soft_iron(0), field(1) / internal_soft_iron(1), field(2) / internal_soft_iron(2)} + internal_offset;
			// Half a turn about z flips x and y and leaves z. The offset is added after the turn,
			// so it is in the sensor's own axes.
			const Vector3f external = Vector3f{-field(0), -field(1), field(2)} + external_offset;
			publish_mag(0, now, calibration_test::kMagInternal, internal);
			publish_mag(1, now, calibration_test::kMagExternal, external);
		}
	}

	Vector3f earth_field{0.21f, 0.01f, 0.42f};
	Vector3f internal_offset{0.05f, -0.03f, 0.1f};
	Vector3f internal_soft_iron{1.f, 1.f, 1.f}; // the scale that undoes it
	Vector3f external_offset{-0.02f, 0.04f, 0.03f};
	float rate_rad_s{90.f * kDeg};

private:
	void publish_mag(int i, uint64_t now, uint32_t id, const Vector3f &v)
	{
		sensor_mag_s mag{};
		mag.timestamp = mag.timestamp_sample = now;
		mag.device_id = id;
		mag.x = v(0);
		mag.y = v(1);
		mag.z = v(2);
		_mag_pubs[i].publish(mag);
	}

	detect_orientation_return _side{ORIENTATION_ERROR};
	float _heading{0.f};
	uint64_t _last_us{0};
	unsigned _steps{0};
	vEDO::PublicationMulti<sensor_gyro_s> _gyro_pub{ORB_ID(sensor_gyro)};
	vEDO::Publication<vehicle_acceleration_s> _accel_pub{ORB_ID(vehicle_acceleration)};
	vEDO::PublicationMulti<sensor_mag_s> _mag_pubs[2] {vEDO::PublicationMulti<sensor_mag_s>{ORB_ID(sensor_mag)},
		vEDO::PublicationMulti<sensor_mag_s>{ORB_ID(sensor_mag)}};
};

class MagCalibrationTest : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }

	// Plays the sides in the operator's order, moving on when the calibration says a side is done;
	// sides it does not ask for are skipped.
	static void run_sides(CalibrationRun &run, MagWorld &world)
	{
		const detect_orientation_return order[] = {ORIENTATION_RIGHTSIDE_UP, ORIENTATION_UPSIDE_DOWN,
							   ORIENTATION_TAIL_DOWN, ORIENTATION_NOSE_DOWN, ORIENTATION_RIGHT, ORIENTATION_LEFT
							  };
		ASSERT_TRUE(run.drive([&](uint64_t now) {
			size_t side = 0;

			// The side is worked out afresh from the texts at each step. With down and up reported
			// done, side becomes 2 and the vehicle goes nose up. The limit of 5 keeps the index
			// inside the array when the last side is done too.
			while (side < 5 && run.saw(std::string("[cal] ") + detect_orientation_str(order[side])
						   + " side done, rotate to a different side")) {
				side++;
			}

			world.feed(now, order[side]);
		}));
	}

	static Vector3f slot(const char *field, int index)
	{
		return calibration::GetCalibrationParamsVector3f("MAG", field, static_cast<uint8_t>(index));
	}
};

TEST_F(MagCalibrationTest, SixTurnedSidesCalibrateBothMagnetometersAndFindTheExternalOnesRotation)
{
	MagWorld world;
	CalibrationRun run{do_mag_calibration};
	run_sides(run, world);

	EXPECT_EQ(run.result(), 0) << run.all_texts();
	EXPECT_EQ(run.index_of("[cal] calibration started: 2 mag"), 0);
	EXPECT_TRUE(run.saw("[cal] Rotate vehicle"));
	EXPECT_TRUE(run.saw("[cal] down side calibration: progress <", false));
	EXPECT_TRUE(run.saw("[cal] External Mag: 1 (", false)) << "the rotation found is told";
	EXPECT_EQ(run.texts().back(), "[cal] calibration done: mag");

	EXPECT_EQ(calibration::GetCalibrationParamInt32("MAG", "ID", 0), static_cast<int32_t>(calibration_test::kMagInternal));
	EXPECT_EQ(calibration::GetCalibrationParamInt32("MAG", "ID", 1), static_cast<int32_t>(calibration_test::kMagExternal));
	// Half a turn is its own inverse, so the expected value is the same whether the rotation is
	// read as sensor to vehicle or the other way.
	EXPECT_EQ(calibration::GetCalibrationParamInt32("MAG", "ROT", 1), ROTATION_YAW_180);
	EXPECT_EQ(calibration::GetCalibrationParamInt32("MAG", "PRIO", 0), 0) << "an enabled external one wins";

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(slot("OFF", 0)(i), world.internal_offset(i), 0.01f) << i;
		// Compared in the sensor's own axes: turned into the vehicle's, the x offset would be
		// +0.02 instead of -0.02 and miss the tolerance.
		EXPECT_NEAR(slot("OFF", 1)(i), world.external_offset(i), 0.01f) << i;
	}

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(slot("SCALE", 0)(i), 1.f, 0.02f) << i;
	}
}

TEST_F(MagCalibrationTest, WithoutRotationASideFails)
{
	MagWorld world;
	// The gyro then reads zero while the acceleration still shows which side is up, so it is the
	// missing turn that fails the side.
	world.rate_rad_s = 0.f;
	CalibrationRun run{do_mag_calibration};
	run_sides(run, world);

	EXPECT_EQ(run.result(), -1);
	EXPECT_TRUE(run.saw("Failed: This calibration requires rotation.")) << run.all_texts();
	EXPECT_EQ(run.texts().back(), "[cal] calibration failed: mag");
	EXPECT_EQ(calibration::GetCalibrationParamInt32("MAG", "ID", 0), 0);
}

TEST_F(MagCalibrationTest, TwoSidesChangeOnlyTheOffsets)
{
	// 34 is 32 + 2, bits 5 and 1: the down and front sides. The ID ties slot 0 and its scales to
	// the internal magnetometer.
	vyr_test::set_params({{"SENS_MAG_SIDES", 34}, {"CAL_MAG0_ID", static_cast<float>(calibration_test::kMagInternal)},
		{"CAL_MAG0_XSCALE", 1.1f}, {"CAL_MAG0_YSCALE", 0.95f}, {"CAL_MAG0_ZSCALE", 1.f}});
	MagWorld world;
	world.internal_soft_iron = Vector3f{1.1f, 0.95f, 1.f}; // what the slot holds already
	CalibrationRun run{do_mag_calibration};
	run_sides(run, world);

	EXPECT_EQ(run.result(), 0) << run.all_texts();
	EXPECT_TRUE(run.saw("[cal] back side done, rotate to a different side")) << "sides not asked for are done";
	EXPECT_FALSE(run.saw("[cal] External Mag: 1 (", false)) << "no rotation search with two sides";
	// Exact equality instead of a tolerance: a new fit, however good, would move the stored scales
	// a little.
	EXPECT_FLOAT_EQ(slot("SCALE", 0)(0), 1.1f);
	EXPECT_FLOAT_EQ(slot("SCALE", 0)(1), 0.95f);

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(slot("OFF", 0)(i), world.internal_offset(i), 0.01f) << i;
	}
}

// Quick calibration: offsets from the world magnetic model at the receiver's position, the
// attitude and the given heading.
class MagQuickCalibrationTest : public MagCalibrationTest
{
protected:
	static constexpr double kLat = 46.5;
	static constexpr double kLon = 6.6;

	// The level vehicle heading 30 degrees, its internal magnetometer reading the model's field
	// plus the bias.
	int calibrate(const Vector3f &bias, bool with_gps, uint8_t fix_type = 3, float eph = 0.8f)
	{
		vEDO::Publication<sensor_gps_s> gps_pub{ORB_ID(vehicle_gps_position)};

		if (with_gps) {
			sensor_gps_s gps{};
			gps.timestamp = hrt_absolute_time();
			gps.latitude_deg = kLat;
			gps.longitude_deg = kLon;
			gps.fix_type = fix_type;
			gps.eph = eph;
			gps_pub.publish(gps);
		}

		const float heading = 30.f * kDeg;
		const float decl = get_mag_declination_degrees(kLat, kLon) * kDeg;
		const float incl = get_mag_inclination_degrees(kLat, kLon) * kDeg;
		// The field starts along north at full strength; the pitch of -incl tips it down for a
		// positive inclination, then the yaw of decl turns it towards east. For 0.5 gauss at 60
		// degrees that is 0.25 level and 0.433 down.
		const Vector3f earth = Dcmf{Eulerf{0.f, -incl, decl}} * Vector3f{get_mag_strength_gauss(kLat, kLon), 0.f, 0.f};
		const Dcmf attitude{Eulerf{0.f, 0.f, heading}};
		const Vector3f raw = attitude.transpose() * earth + bias;

		vEDO::Publication<vehicle_attitude_s> attitude_pub{ORB_ID(vehicle_attitude)};
		vEDO::PublicationMulti<sensor_mag_s> mag_pub{ORB_ID(sensor_mag)};
		// NaN for both coordinates makes the calibration take the position from the receiver's
		// message. The heading is captured by value, since the run outlives this function in _run.
		_run = std::make_unique<CalibrationRun>([heading](orb_advert_t *pub) {
			return do_mag_calibration_quick(pub, heading, NAN, NAN);
		});
		_run->drive([&](uint64_t now) {
			vehicle_attitude_s att{};
			att.timestamp = now;
			matrix::Quatf{attitude}.copyTo(att.q);
			attitude_pub.publish(att);
			sensor_mag_s mag{};
			mag.timestamp = mag.timestamp_sample = now;
			mag.device_id = calibration_test::kMagInternal;
			mag.x = raw(0);
			mag.y = raw(1);
			mag.z = raw(2);
			mag_pub.publish(mag);
		});
		return _run->result();
	}

	std::unique_ptr<CalibrationRun> _run;
};

TEST_F(MagQuickCalibrationTest, TheOffsetsFollowABiasAddedToTheField)
{
	const Vector3f plain{0.f, 0.f, 0.f};
	const Vector3f biased{0.08f, -0.05f, 0.12f};

	ASSERT_EQ(calibrate(plain, true), 0) << _run->all_texts();
	EXPECT_TRUE(_run->saw("Assuming vehicle is facing heading 30.0 degrees"));
	EXPECT_EQ(_run->texts().back(), "Mag quick calibration finished");
	const Vector3f first = slot("OFF", 0);

	// Parameters are not reset in between, so this run meets the offsets the first one stored;
	// those are already copied to first.
	ASSERT_EQ(calibrate(biased, true), 0) << _run->all_texts();
	const Vector3f second = slot("OFF", 0);

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(first(i), 0.f, 0.01f) << i;
		EXPECT_NEAR(second(i) - first(i), biased(i), 0.01f) << i;
	}
}

TEST_F(MagQuickCalibrationTest, AUsableGnssPositionIsRequired)
{
	struct Case {
		const char *name;
		bool with_gps;
		float eph;
	};
	const Case cases[] = {{"no receiver", false, 0.f}, {"eph of 1500 m", true, 1500.f}};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(calibrate(Vector3f{}, c.with_gps, 0, c.eph), -1);
		EXPECT_EQ(_run->texts().back(), "GPS required for mag quick cal") << _run->all_texts();
	}
}

} // namespace
