// Collision prevention fed through its topics on the test clock: the obstacle map from range
// sensors and scans, the constrained acceleration, and holding without data.

#include "CollisionPrevention.hpp"

#include <lib/mathlib/math/Functions.hpp>
#include <vEDO/PublicationMulti.hpp>
#include <vyr/clock.h>
#include <vyr_common/log.h>

#include <support/platform_environment.h>
#include <support/test_params.h>
#include <support/topic_watch.h>

#include <gtest/gtest.h>

#include <math.h>

using matrix::Vector2f;

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

constexpr uint16_t kNone = CollisionPrevention::NO_OBSTACLE;

class CollisionPreventionTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		static bool started = false;

		if (!started) {
			vyr_log_initialize();
			started = true;
		}
	}

	void SetUp() override
	{
		param_reset_all();
		// Records of earlier tests are stale by now.
		vyr_test_clock_advance(2000000);
		level_attitude(0.f);
	}

	void TearDown() override { param_reset_all(); }

	static distance_sensor_s range(float current_m, float max_m, uint8_t orientation = 0, int8_t quality = 100)
	{
		distance_sensor_s sensor{};
		sensor.timestamp = hrt_absolute_time();
		sensor.min_distance = 0.2f;
		sensor.max_distance = max_m;
		sensor.current_distance = current_m;
		sensor.signal_quality = quality;
		sensor.h_fov = 0.5f;
		sensor.q[0] = 1.f;
		sensor.orientation = orientation;
		return sensor;
	}

	// A body-frame scan: bin 0 (straight ahead) at front_cm, every other bin at rest_cm.
	static obstacle_distance_s scan(uint16_t front_cm, uint16_t rest_cm, uint8_t frame = obstacle_distance_s::MAV_FRAME_BODY_FRD)
	{
		obstacle_distance_s obstacle{};
		obstacle.timestamp = hrt_absolute_time();
		obstacle.frame = frame;
		obstacle.increment = 5.f;
		obstacle.min_distance = 20;
		obstacle.max_distance = 3000;

		for (uint16_t &d : obstacle.distances) {
			d = rest_cm;
		}

		obstacle.distances[0] = front_cm;
		return obstacle;
	}

	void level_attitude(float yaw)
	{
		vehicle_attitude_s attitude{};
		attitude.timestamp = hrt_absolute_time();
		matrix::Quatf(matrix::Eulerf(0.f, 0.f, yaw)).copyTo(attitude.q);
		_attitude_pub.publish(attitude);
	}

	static vEDO::PublicationMulti<distance_sensor_s> &sensor_pub(int i)
	{
		static vEDO::PublicationMulti<distance_sensor_s> pubs[2] {
			vEDO::PublicationMulti<distance_sensor_s>{ORB_ID(distance_sensor)},
			vEDO::PublicationMulti<distance_sensor_s>{ORB_ID(distance_sensor)},
		};
		return pubs[i];
	}

	vEDO::Publication<vehicle_attitude_s> _attitude_pub{ORB_ID(vehicle_attitude)};
	vEDO::Publication<obstacle_distance_s> _scan_pub{ORB_ID(obstacle_distance)};
};

TEST_F(CollisionPreventionTest, IsActiveOnlyWithAPositiveDistanceToKeep)
{
	const struct {
		float cp_dist;
		bool active;
	} cases[] = {{-1.f, false}, {0.f, false}, {2.f, true}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.cp_dist);
		vyr_test::set_param("CP_DIST", c.cp_dist);
		CollisionPrevention cp{nullptr};
		EXPECT_EQ(cp.is_active(), c.active);
	}
}

TEST_F(CollisionPreventionTest, ForwardSensorFillsItsFieldOfViewAndOnlyItClearsIt)
{
	vyr_test::set_param("CP_DIST", 2.f);
	CollisionPrevention cp{nullptr};
	ASSERT_TRUE(cp.is_active());
	Vector2f accel{0.f, 0.f};
	const Vector2f vel{0.f, 0.f};

	// Half of 0.5 rad is 14.3 deg: the bins whose centres round to within it, -3 to 3.
	sensor_pub(0).publish(range(3.f, 10.f));
	cp.modifySetpoint(accel, vel);

	for (int bin = 0; bin < CollisionPrevention::BIN_COUNT; bin++) {
		const bool inside = bin <= 3 || bin >= 69;
		SCOPED_TRACE(bin);
		EXPECT_EQ(cp.obstacleMap().distances[bin], inside ? 300 : kNone);
	}

	// A longer-range sensor that sees nothing in range does not clear the obstacle.
	sensor_pub(1).publish(range(-1.f, 20.f, 0, 0));
	cp.modifySetpoint(accel, vel);
	EXPECT_EQ(cp.obstacleMap().distances[0], 300);
	EXPECT_EQ(cp.obstacleMap().distances[70], 300);

	// The sensor that saw it does: its bins read its maximum range, no obstacle.
	sensor_pub(0).publish(range(10.f, 10.f));
	cp.modifySetpoint(accel, vel);
	EXPECT_EQ(cp.obstacleMap().distances[0], 1000);
	EXPECT_EQ(cp.obstacleMap().distances[70], 1000);
	EXPECT_EQ(cp.obstacleMap().min_distance, 20);
	EXPECT_EQ(cp.obstacleMap().max_distance, 2000);

	// Ground-facing sensors are not obstacles; bins expire 0.5 s after their data.
	vyr_test_clock_advance(600000);
	sensor_pub(0).publish(range(1.f, 10.f, distance_sensor_s::ROTATION_DOWNWARD_FACING));
	cp.modifySetpoint(accel, vel);
	EXPECT_EQ(cp.obstacleMap().distances[0], kNone);
}

TEST_F(CollisionPreventionTest, ScalesTowardsTheClosestObstacleAndBrakesFromTheVelocitySetpoint)
{
	// Obstacle 4 m ahead, 20 m everywhere else; no change of direction.
	vyr_test::set_params({{"CP_DIST", 2.f}, {"CP_GUIDE_ANG", 0.f}});
	const float scale = powf((4.f - 2.f) / (10.f / 0.95f), 2.f);

	const struct {
		const char *name;
		Vector2f accel;
		Vector2f vel;
		Vector2f expected;
	} cases[] = {
		// Only the squared scale of the remaining distance.
		{"towards, at rest", {3.f, 0.f}, {0.f, 0.f}, {3.f * scale, 0.f}},
		// 5 m/s covers the 2 m margin within the 0.4 s delay: stopping speed 0, brake 1.8 * 5.
		{"towards, fast", {3.f, 0.f}, {5.f, 0.f}, {3.f * scale - 9.f, 0.f}},
		{"away", {-3.f, 0.f}, {-2.f, 0.f}, {-3.f, 0.f}},
		// Sideways the tangential direction is 20 m free: unchanged.
		{"sideways", {0.f, 3.f}, {0.f, 0.f}, {0.f, 3.f}},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		CollisionPrevention cp{nullptr};
		ASSERT_TRUE(cp.is_active());
		_scan_pub.publish(scan(400, 2000));
		Vector2f accel = c.accel;
		cp.modifySetpoint(accel, c.vel);
		EXPECT_NEAR(accel(0), c.expected(0), 1e-3f);
		EXPECT_NEAR(accel(1), c.expected(1), 1e-3f);
	}
}

TEST_F(CollisionPreventionTest, GuidanceTurnsTheRequestTowardsOpenBins)
{
	vyr_test::set_params({{"CP_DIST", 2.f}, {"CP_GUIDE_ANG", 30.f}});
	CollisionPrevention cp{nullptr};
	ASSERT_TRUE(cp.is_active());
	_scan_pub.publish(scan(400, 2000));
	Vector2f accel{3.f, 0.f};
	cp.modifySetpoint(accel, Vector2f(0.f, 0.f));

	// Two bins (10 deg) to the left beat the blocked bin ahead: the tangential part is free,
	// the part towards the obstacle keeps its small scale.
	const float angle = math::radians(-10.f);
	const float scale = powf((4.f - 2.f) / (10.f / 0.95f), 2.f);
	EXPECT_NEAR(accel(0), 3.f * cosf(angle) * scale, 1e-3f);
	EXPECT_NEAR(accel(1), 3.f * sinf(angle), 1e-3f);
}

TEST_F(CollisionPreventionTest, HoldsWithoutDataAndAsksToLoiterAfterFiveSeconds)
{
	vyr_test::set_param("CP_DIST", 2.f);
	vyr_test::LogLines log;
	vyr_test::TopicRecorder<vehicle_command_s> commands{ORB_ID(vehicle_command)};
	CollisionPrevention cp{nullptr};
	ASSERT_TRUE(cp.is_active());
	const hrt_abstime activated = hrt_absolute_time();

	hrt_abstime first_command = 0;
	int warnings = 0;

	for (int i = 0; i < 70; i++) {
		Vector2f accel{2.f, 1.f};
		cp.modifySetpoint(accel, Vector2f(1.f, 0.f));
		EXPECT_FLOAT_EQ(accel(0), 0.f);
		EXPECT_FLOAT_EQ(accel(1), 0.f);

		if (log.contains("No obstacle data, not moving...")) {
			warnings++;
			log.clear();
		}

		for (const vehicle_command_s &command : commands.take()) {
			if (first_command == 0) {
				first_command = hrt_absolute_time();
			}

			EXPECT_EQ(command.command, vehicle_command_s::VEHICLE_CMD_DO_SET_MODE);
			EXPECT_FLOAT_EQ(command.param1, 1.f);
			EXPECT_FLOAT_EQ(command.param2, 4.f);
			EXPECT_FLOAT_EQ(command.param3, 3.f);
			EXPECT_EQ(command.target_system, 1);
			EXPECT_EQ(command.target_component, 1);
		}

		vyr_test_clock_advance(100000);
	}

	// 7 s: one warning per started second after the first.
	EXPECT_GE(warnings, 5);
	EXPECT_LE(warnings, 6);
	ASSERT_NE(first_command, 0u);
	EXPECT_GT(first_command - activated, CollisionPrevention::TIMEOUT_HOLD_US);
	EXPECT_LT(first_command - activated, CollisionPrevention::TIMEOUT_HOLD_US + 1200000);
}

TEST_F(CollisionPreventionTest, NorthAlignedScanTurnsWithTheHeading)
{
	vyr_test::set_param("CP_DIST", 2.f);
	CollisionPrevention cp{nullptr};
	ASSERT_TRUE(cp.is_active());
	level_attitude(math::radians(90.f));
	_scan_pub.publish(scan(500, kNone, obstacle_distance_s::MAV_FRAME_LOCAL_NED));
	Vector2f accel{0.f, 0.f};
	cp.modifySetpoint(accel, Vector2f(0.f, 0.f));

	// Facing east, north is 90 deg to the left: bin 54 of the body map.
	EXPECT_EQ(cp.obstacleMap().distances[54], 500);
	EXPECT_EQ(cp.obstacleMap().distances[0], kNone);
}

// The overlap rule of a scan bin [a, b) and a map bin [c, d), the lower edge of one that wraps
// through 0 taken below 0: an edge of the scan bin strictly inside, or one containing the other.
bool scan_bin_overlaps(int map_bin, int scan_bin, float increment, float offset)
{
	using namespace ObstacleMath;
	float c = get_lower_bound_angle(map_bin, 5.f, 0.f);
	const float d = get_lower_bound_angle(map_bin + 1, 5.f, 0.f);
	float a = get_lower_bound_angle(scan_bin, increment, offset);
	const float b = get_lower_bound_angle(scan_bin + 1, increment, offset);

	if (c > d) { c -= 360.f; }

	if (a > b) { a -= 360.f; }

	return (a > c && a < d) || (b > c && b < d) || (a <= c && b >= d) || (c <= a && d >= b);
}

TEST_F(CollisionPreventionTest, ScanBinLandsInEveryMapBinItOverlaps)
{
	vyr_test::set_param("CP_DIST", 2.f);
	const struct {
		float increment;
		float offset;
		int bin;
	} cases[] = {
		{5.f, 0.f, 0}, {5.f, 2.f, 10}, {10.f, 3.f, 4}, {10.f, 0.f, 35}, {20.f, -7.f, 0}, {7.5f, 1.f, 47}, {90.f, 10.f, 3},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.increment << " deg from " << c.offset << ", bin " << c.bin);
		CollisionPrevention cp{nullptr};
		ASSERT_TRUE(cp.is_active());
		obstacle_distance_s obstacle = scan(kNone, kNone);
		obstacle.increment = c.increment;
		obstacle.angle_offset = c.offset;
		obstacle.distances[c.bin] = 700;
		_scan_pub.publish(obstacle);
		Vector2f accel{0.f, 0.f};
		cp.modifySetpoint(accel, Vector2f(0.f, 0.f));
		int filled = 0;

		for (int i = 0; i < CollisionPrevention::BIN_COUNT; i++) {
			SCOPED_TRACE(i);
			const bool expected = scan_bin_overlaps(i, c.bin, c.increment, c.offset);
			EXPECT_EQ(cp.obstacleMap().distances[i], expected ? 700 : kNone);
			filled += expected ? 1 : 0;
		}

		EXPECT_GT(filled, 0);
		vyr_test_clock_advance(1000000);
	}
}

TEST_F(CollisionPreventionTest, UnsupportedScanFrameIsReportedAndIgnored)
{
	vyr_test::set_param("CP_DIST", 2.f);
	vyr_test::LogLines log;
	CollisionPrevention cp{nullptr};
	ASSERT_TRUE(cp.is_active());
	_scan_pub.publish(scan(500, 500, 7));
	Vector2f accel{0.f, 0.f};
	cp.modifySetpoint(accel, Vector2f(0.f, 0.f));
	EXPECT_TRUE(log.contains("Obstacle message received in unsupported frame 7")) << log.text();
	EXPECT_EQ(cp.obstacleMap().distances[0], kNone);
}

TEST_F(CollisionPreventionTest, NeverSeenSectorIsEnteredOnlyWhenAllowed)
{
	for (const bool go_no_data : {false, true}) {
		SCOPED_TRACE(go_no_data);
		vyr_test::set_params({{"CP_DIST", 2.f}, {"CP_GO_NO_DATA", go_no_data ? 1.f : 0.f}});
		CollisionPrevention cp{nullptr};
		ASSERT_TRUE(cp.is_active());
		sensor_pub(0).publish(range(5.f, 10.f));

		// East: no sensor ever looked there.
		Vector2f accel{0.f, 3.f};
		cp.modifySetpoint(accel, Vector2f(0.f, 0.f));
		EXPECT_FLOAT_EQ(accel(0), 0.f);
		EXPECT_FLOAT_EQ(accel(1), go_no_data ? 3.f : 0.f);
		vyr_test_clock_advance(1000000);
	}
}

} // namespace
