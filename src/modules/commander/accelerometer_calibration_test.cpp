/*
 * Checks the calibration arithmetic directly and runs both procedures against simulated sensors.
 * AccelWorld turns a true force into raw readings with a known gain and offset, and CalibrationRun
 * drives the procedure while a callback feeds the world at each step. The tests then compare the
 * result, the texts and the stored parameters with the model that produced the readings.
 * Parameters are shared between tests, so the fixture resets them before each one.
 */
#include "accelerometer_calibration.hpp"
#include "calibration_routines.hpp"
#include "calibration_test_support.h"

#include <lib/sensor_calibration/Utilities.hpp>
#include <support/platform_environment.h>
#include <support/test_params.h>
#include <support/topic_watch.h>
#include <vEDO/PublicationMulti.hpp>
#include <vEDO/topics/sensor_accel.h>
#include <vEDO/topics/tune_control.h>
#include <vEDO/topics/vehicle_acceleration.h>
#include <vEDO/topics/vehicle_attitude.h>

#include <gtest/gtest.h>

#include <math.h>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using calibration_test::CalibrationRun;
using calibration_test::kGravity;
using matrix::Vector3f;

namespace
{

// An accelerometer that reads gain .* truth + offset.
struct AccelModel {
	uint32_t device_id;
	Vector3f offset;
	Vector3f gain;
};

// The specific force at rest with the side's axis up: +g along the axis that points up.
Vector3f up_force(detect_orientation_return side)
{
	// Indexed by the side's enum value, so the rows must stay in the order of the worker's
	// gravity_axis table: X, Y, Z, with plus before minus.
	static const Vector3f up[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
	return up[side] * kGravity;
}

// Two accelerometers and the vehicle acceleration, on one world: the vehicle resting on one side
// after the other, moving on when the calibration says the side is done.
class AccelWorld
{
public:
	AccelWorld(const AccelModel &imu0, const AccelModel &imu1) : _models{imu0, imu1} {}

	// Publishes one time step. The two sensors get the force distorted by their models, while
	// vehicle_acceleration carries the true force, so sensor errors do not affect it.
	void feed(uint64_t now, const Vector3f &force)
	{
		for (int i = 0; i < 2; i++) {
			const AccelModel &m = _models[i];
			const Vector3f raw = force.emult(m.gain) + m.offset;
			sensor_accel_s accel{};
			accel.timestamp = now;
			accel.timestamp_sample = now;
			accel.device_id = m.device_id;
			accel.x = raw(0);
			accel.y = raw(1);
			accel.z = raw(2);
			// Publishing in index order matters: the tests expect the first model in slot 0 and
			// the second in slot 1.
			_accel_pubs[i].publish(accel);
		}

		vehicle_acceleration_s va{};
		va.timestamp = now;
		va.timestamp_sample = now;
		force.copyTo(va.xyz);
		_vehicle_acceleration_pub.publish(va);
	}

	// Public so that a test can compare the stored values with the model.
	AccelModel _models[2];

private:
	vEDO::PublicationMulti<sensor_accel_s> _accel_pubs[2] {vEDO::PublicationMulti<sensor_accel_s>{ORB_ID(sensor_accel)},
		vEDO::PublicationMulti<sensor_accel_s>{ORB_ID(sensor_accel)}};
	vEDO::Publication<vehicle_acceleration_s> _vehicle_acceleration_pub{ORB_ID(vehicle_acceleration)};
};

class AccelerometerCalibrationTest : public ::testing::Test
{
protected:
	// Without the reset, values stored by an earlier test could satisfy the checks, or break the
	// one that expects an empty slot.
	void SetUp() override { param_reset_all(); }

	Vector3f slot_vector(const char *field, int slot)
	{
		return calibration::GetCalibrationParamsVector3f("ACC", field, static_cast<uint8_t>(slot));
	}
};

// Builds six ideal sides from a known gain and offset. The solver must return that offset, and the
// inverse gain on the diagonal.
TEST(AccelCalibrationValues, OffsetAndGainOfTheReadingsGiveTheOffsetAndTheInverseGain)
{
	const Vector3f o{0.2f, -0.1f, 0.3f};
	const Vector3f s{1.02f, 0.98f, 1.01f};
	float ref[6][3];

	for (int side = 0; side < 6; side++) {
		const Vector3f raw = up_force(static_cast<detect_orientation_return>(side)).emult(s) + o;
		raw.copyTo(ref[side]);
	}

	Vector3f offset;
	matrix::SquareMatrix3f transform;
	accel_calibration_values(ref, offset, transform);

	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(offset(i), o(i), 1e-5f);
		EXPECT_NEAR(transform(i, i), 1.f / s(i), 1e-5f) << i;
	}

	// The inverse gains written out, 1 / 1.02, 1 / 0.98 and 1 / 1.01, check the result
	// independently of the loop above. The off-diagonal element must vanish because the model has
	// no cross-axis error.
	EXPECT_NEAR(transform(0, 0), 0.980392f, 1e-5f);
	EXPECT_NEAR(transform(1, 1), 1.020408f, 1e-5f);
	EXPECT_NEAR(transform(2, 2), 0.990099f, 1e-5f);
	EXPECT_NEAR(transform(0, 1), 0.f, 1e-6f);
}

// With all readings zero, the offset and every row of the matrix are zero, so there is no inverse.
// The comparison can be exact because a zero matrix times g stays exactly zero.
TEST(AccelCalibrationValues, ASingularSetOfSidesGivesAZeroTransform)
{
	float ref[6][3] {};
	Vector3f offset;
	matrix::SquareMatrix3f transform;
	accel_calibration_values(ref, offset, transform);
	for (int i = 0; i < 3; i++) {
		for (int j = 0; j < 3; j++) {
			EXPECT_EQ(transform(i, j), 0.f);
		}
	}
}

TEST_F(AccelerometerCalibrationTest, SixSidesCalibrateBothAccelerometers)
{
	AccelWorld world{{calibration_test::kImu0, {0.2f, -0.1f, 0.3f}, {1.02f, 0.98f, 1.01f}},
		{calibration_test::kImu1, {0.f, 0.f, 0.f}, {1.f, 1.f, 1.f}}};
	// The order an operator would take: down, up, back, front, right, left.
	const detect_orientation_return order[] = {ORIENTATION_RIGHTSIDE_UP, ORIENTATION_UPSIDE_DOWN,
						   ORIENTATION_TAIL_DOWN, ORIENTATION_NOSE_DOWN, ORIENTATION_RIGHT, ORIENTATION_LEFT
						  };
	size_t side = 0;
	CalibrationRun run{do_accel_calibration};
	ASSERT_TRUE(run.drive([&](uint64_t now) {
		// The vehicle turns only after the text for the present side has appeared, so each side is
		// held until it is measured. The index stops at 5, the last of the six entries, and that
		// side is held until the run ends.
		if (side < 5 && run.count(std::string("[cal] ") + detect_orientation_str(order[side])
					  + " side done, rotate to a different side") > 0) {
			side++;
		}

		world.feed(now, up_force(order[side]));
	}));

	EXPECT_EQ(run.result(), 0) << run.all_texts();
	EXPECT_EQ(run.index_of("[cal] calibration started: 2 accel"), 0);
	EXPECT_TRUE(run.saw("[cal] pending: back front left right up down"));
	// Left is the last entry of the order, so it must at some point be the only side pending.
	EXPECT_TRUE(run.saw("[cal] pending: left")) << run.all_texts();

	for (detect_orientation_return s : order) {
		const std::string name = detect_orientation_str(s);
		EXPECT_TRUE(run.saw("[cal] " + name + " orientation detected")) << name;
		EXPECT_TRUE(run.saw("[cal] " + name + " side done, rotate to a different side")) << name;
	}

	EXPECT_EQ(run.texts().back(), "[cal] calibration done: accel");

	EXPECT_EQ(calibration::GetCalibrationParamInt32("ACC", "ID", 0), static_cast<int32_t>(calibration_test::kImu0));
	EXPECT_EQ(calibration::GetCalibrationParamInt32("ACC", "ID", 1), static_cast<int32_t>(calibration_test::kImu1));
	const Vector3f off0 = slot_vector("OFF", 0);
	const Vector3f scale0 = slot_vector("SCALE", 0);
	const Vector3f off1 = slot_vector("OFF", 1);
	const Vector3f scale1 = slot_vector("SCALE", 1);

	// Sensor 0 must give back its model's offset and the inverse of its gain. Sensor 1 is ideal,
	// so an offset or scale leaking over from sensor 0 would show here.
	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(off0(i), world._models[0].offset(i), 1e-3f) << i;
		EXPECT_NEAR(scale0(i), 1.f / world._models[0].gain(i), 1e-4f) << i;
		EXPECT_NEAR(off1(i), 0.f, 1e-3f) << i;
		EXPECT_NEAR(scale1(i), 1.f, 1e-4f) << i;
	}
}

TEST_F(AccelerometerCalibrationTest, AnUpsideDownSecondAccelerometerFailsOnTheFirstSide)
{
	// The gain of -1 on Z makes the second sensor read +g right side up, where the worker needs a
	// negative value.
	AccelWorld world{{calibration_test::kImu0, {}, {1.f, 1.f, 1.f}}, {calibration_test::kImu1, {}, {1.f, 1.f, -1.f}}};
	CalibrationRun run{do_accel_calibration};
	ASSERT_TRUE(run.drive([&](uint64_t now) { world.feed(now, up_force(ORIENTATION_RIGHTSIDE_UP)); }));

	EXPECT_EQ(run.result(), -1);
	EXPECT_TRUE(run.saw("[cal] accel 1 invalid Z-axis, check rotation")) << run.all_texts();
	EXPECT_EQ(run.texts().back(), "[cal] calibration failed: accel");
	// The first sensor was fine, but an error on any sensor ends the run before the saving loop,
	// so its id keeps the reset value of 0.
	EXPECT_EQ(calibration::GetCalibrationParamInt32("ACC", "ID", 0), 0) << "nothing is saved";
}

TEST_F(AccelerometerCalibrationTest, StayingOnADoneSideFiveTimesEndsWithNoMotion)
{
	AccelWorld world{{calibration_test::kImu0, {}, {1.f, 1.f, 1.f}}, {calibration_test::kImu1, {}, {1.f, 1.f, 1.f}}};
	// Created before the run starts, so that the tunes played during it are recorded.
	vyr_test::TopicRecorder<tune_control_s> tunes{ORB_ID(tune_control)};
	CalibrationRun run{do_accel_calibration};
	// The vehicle is never turned: the down side is measured once, and later detections find it
	// already done until the procedure gives up.
	ASSERT_TRUE(run.drive([&](uint64_t now) { world.feed(now, up_force(ORIENTATION_RIGHTSIDE_UP)); }));

	EXPECT_EQ(run.result(), -1);
	EXPECT_EQ(run.count("[cal] down side already completed"), 5u) << run.all_texts();
	int negative = 0;

	for (const tune_control_s &tune : tunes.take()) {
		negative += tune.tune_id == tune_control_s::TUNE_ID_NOTIFY_NEGATIVE;
	}

	EXPECT_EQ(negative, 5) << "a negative tune for each side already done";
	EXPECT_TRUE(run.saw("[cal] calibration failed: timeout: no motion"));
	EXPECT_EQ(run.texts().back(), "[cal] calibration failed: accel");
}

TEST_F(AccelerometerCalibrationTest, ATiltBeyondEveryAxisIsNoOrientation)
{
	AccelWorld world{{calibration_test::kImu0, {}, {1.f, 1.f, 1.f}}, {calibration_test::kImu1, {}, {1.f, 1.f, 1.f}}};
	// 35 degrees of roll from level: 5.6 m/s^2 on y, beyond the 5 m/s^2 of every side.
	const float roll = 35.f * static_cast<float>(M_PI) / 180.f;
	// This gives about 5.6 on Y and -8.0 on Z. Z is only 1.8 away from -g, so it is Y alone that
	// keeps the pose from counting as right side up.
	const Vector3f tilted{0.f, kGravity * sinf(roll), -kGravity * cosf(roll)};
	CalibrationRun run{do_accel_calibration};
	ASSERT_TRUE(run.drive([&](uint64_t now) { world.feed(now, tilted); }));

	EXPECT_EQ(run.result(), -1);
	EXPECT_EQ(run.count("ERROR: invalid orientation"), 5u) << run.all_texts();
	EXPECT_TRUE(run.saw("[cal] calibration failed: timeout: no motion"));
}

// Quick calibration: the samples at hand against gravity from the attitude, or against their own
// direction when the attitude disagrees by more than 10 degrees. The two answers differ by far
// more than the tolerance in both cases.
TEST_F(AccelerometerCalibrationTest, QuickCalibrationUsesTheAttitudeOnlyWhenItAgrees)
{
	// About 0.27 m/s^2 long, which turns the mean by less than 2 degrees. In the first case the
	// angle to the attitude's gravity thus stays well inside the limit of 10.
	const Vector3f bias{0.1f, -0.2f, 0.15f};

	struct Case {
		const char *name;
		float tilt_deg;        // the vehicle's real roll
		float attitude_deg;    // the roll the estimator reports
		bool uses_attitude;
	};

	const Case cases[] = {
		{"tilted 5 degrees, the estimator agrees", 5.f, 5.f, true},
		{"tilted 20 degrees, the estimator says level", 20.f, 0.f, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Both cases read slot 0, so the second must not find the offset stored by the first.
		param_reset_all();
		AccelWorld world{{calibration_test::kImu0, bias, {1.f, 1.f, 1.f}}, {calibration_test::kImu1, bias, {1.f, 1.f, 1.f}}};
		const float roll = c.tilt_deg * static_cast<float>(M_PI) / 180.f;
		// Right wing down: the reaction to gravity leans to the left (-y).
		const Vector3f force{0.f, -kGravity * sinf(roll), -kGravity * cosf(roll)};

		vEDO::Publication<vehicle_attitude_s> attitude_pub{ORB_ID(vehicle_attitude)};
		vehicle_attitude_s attitude{};
		// The quick calibration ignores an attitude whose timestamp is zero, and the first case
		// would then take the fallback.
		attitude.timestamp = hrt_absolute_time();
		matrix::Quatf{matrix::Eulerf{c.attitude_deg * static_cast<float>(M_PI) / 180.f, 0.f, 0.f}}.copyTo(attitude.q);
		// One record before the run is enough, since the procedure reads the attitude a single
		// time.
		attitude_pub.publish(attitude);

		CalibrationRun run{do_accel_calibration_quick};
		ASSERT_TRUE(run.drive([&](uint64_t now) { world.feed(now, force); }));
		EXPECT_EQ(run.result(), 0);

		const Vector3f mean = force + bias;
		// When the attitude agrees, the full bias comes back. In the second case only the length
		// error remains, about 0.07 long, while trusting the level attitude would put about -3.55
		// on Y.
		const Vector3f expected = c.uses_attitude ? bias : mean - mean.unit() * kGravity;
		const Vector3f stored = slot_vector("OFF", 0);

		for (int i = 0; i < 3; i++) {
			EXPECT_NEAR(stored(i), expected(i), 1e-3f) << i;
		}
	}
}

TEST(AccelQuickMean, AKnockOfMoreThanOneMetrePerSecondSquaredIsLeftOut)
{
	const Vector3f level{0.1f, -0.2f, -9.7f};
	AccelQuickMean mean;
	EXPECT_TRUE(mean.add(level));
	EXPECT_TRUE(mean.add(level + Vector3f{0.5f, 0.f, 0.f}));
	EXPECT_FALSE(mean.add(level + Vector3f{1.5f, 0.f, 0.f})) << "1.25 m/s^2 from the mean";
	// The mean so far is level plus 0.25 on X, so this sample is sqrt(0.25^2 + 0.8^2), about 0.84,
	// away from it and joins.
	EXPECT_TRUE(mean.add(level + Vector3f{0.f, 0.f, -0.8f}));
	EXPECT_EQ(mean.count, 3u);
	// The three accepted samples add 0, 0.5 on X and -0.8 on Z to level, hence the division by
	// three; the refused 1.5 must not appear in it.
	const Vector3f expected = level + Vector3f{0.5f, 0.f, -0.8f} / 3.f;
	EXPECT_NEAR((mean.mean() - expected).norm(), 0.f, 1e-5f);
}

} // namespace
