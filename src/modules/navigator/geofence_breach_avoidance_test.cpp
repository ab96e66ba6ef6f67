/*
 * Geofence breach avoidance with the position controller's default limits: braking distances,
 * the predicted test point, the hold points after a breach (fence bisection, the fixed-wing side
 * choice, the home-distance limit) and the hold altitudes. The fence is a stand-in whose inside
 * is every point south of a given latitude.
 */
#include "geofence_breach_avoidance.h"

#include <support/dataman_test_support.h>
#include <support/platform_environment.h>
#include <support/test_params.h>

#include <lib/geo/geo.h>
#include <vyr_common/log.h>

#include <math.h>
#include <memory>

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

using dataman_test::dataman;

namespace
{

constexpr double kLat = 47.0;
constexpr double kLon = 8.0;

struct NoNavigator : GeofenceNavigator {
	const home_position_s *get_home_position() override { return &home; }
	const vehicle_global_position_s *get_global_position() override { return &position; }
	const vehicle_land_detected_s *get_land_detected() override { return &land; }
	orb_advert_t *get_mavlink_log_pub() override { return &mavlink_log_pub; }

	home_position_s home{};
	vehicle_global_position_s position{};
	vehicle_land_detected_s land{};
	orb_advert_t mavlink_log_pub{nullptr};
};

/* Inside: every point less than north_limit_m north of (kLat, kLon); optionally also bounded
 * east and west by east_limit_m. Counts its tests. */
class LineFence : public Geofence
{
public:
	LineFence(ModuleParams *parent, GeofenceNavigator *navigator) : Geofence(parent, navigator) {}

	bool isInsidePolygonOrCircle(double lat, double lon, float altitude) override
	{
		(void)altitude;
		tests++;
		float north = 0.f;
		float east = 0.f;
		get_vector_to_next_waypoint(kLat, kLon, lat, lon, &north, &east);
		return north < north_limit_m && fabsf(east) < east_limit_m;
	}

	float north_limit_m{100.f};
	float east_limit_m{INFINITY};
	int tests{0};
};

/* North and east metres of a point from (kLat, kLon). */
matrix::Vector2f offset_of(const matrix::Vector2<double> &point)
{
	float north = 0.f;
	float east = 0.f;
	get_vector_to_next_waypoint(kLat, kLon, point(0), point(1), &north, &east);
	return matrix::Vector2f(north, east);
}

geofence_violation_type_u violation(bool home_dist, bool altitude, bool fence)
{
	geofence_violation_type_u v{};
	v.flags.dist_to_home_exceeded = home_dist;
	v.flags.max_altitude_exceeded = altitude;
	v.flags.fence_violation = fence;
	return v;
}

class BreachAvoidanceTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_log_initialize();
		vyr_test_clock_advance(1000);
		ASSERT_EQ(dataman("start").status, 0);
		vyr_test::set_params({{"MPC_ACC_HOR", 3.f}, {"MPC_ACC_HOR_MAX", 5.f}, {"MPC_JERK_AUTO", 4.f},
			{"MPC_ACC_UP_MAX", 4.f}, {"MPC_ACC_DOWN_MAX", 3.f}});
		_fence = std::make_unique<LineFence>(&_params, &_navigator);
		_avoidance = std::make_unique<GeofenceBreachAvoidance>(&_params);
		_avoidance->setCurrentPosition(kLat, kLon, 500.f);
	}

	void TearDown() override
	{
		_fence.reset();
		dataman_test::stop_store();
	}

	dataman_test::StoreRoot _root;
	ModuleParams _params{nullptr};
	NoNavigator _navigator;
	std::unique_ptr<LineFence> _fence;
	std::unique_ptr<GeofenceBreachAvoidance> _avoidance;
};

TEST_F(BreachAvoidanceTest, BrakingDistancesFollowThePlannedStop)
{
	EXPECT_NEAR(_avoidance->getMinHorDistToFenceMultirotor(), 10.8073f, 1e-3f);
	EXPECT_NEAR(_avoidance->getMinVertDistToFenceMultirotor(), 5.4951f, 1e-3f);

	struct Case {
		float speed;
		float distance;
	};

	for (const Case &c : {Case{0.f, 5.4036f}, Case{5.f, 23.9036f}, Case{10.f, 50.7370f}}) {
		SCOPED_TRACE(c.speed);
		_avoidance->setHorizontalVelocity(c.speed);
		EXPECT_NEAR(_avoidance->computeBrakingDistanceMultirotor(), c.distance, 2e-3f);
	}

	// At rest the stop is the same trajectory as the one behind the fence margin.
	_avoidance->setHorizontalVelocity(0.f);
	EXPECT_FLOAT_EQ(_avoidance->computeBrakingDistanceMultirotor(), _avoidance->getMinHorDistToFenceMultirotor() / 2.f);

	struct VerticalCase {
		float climb_rate;
		float distance;
	};

	for (const VerticalCase &c : {VerticalCase{3.f, 10.975f}, VerticalCase{-1.5f, -6.4073f}, VerticalCase{0.f, 0.f}}) {
		SCOPED_TRACE(c.climb_rate);
		_avoidance->setClimbRate(c.climb_rate);
		EXPECT_NEAR(_avoidance->computeVerticalBrakingDistanceMultirotor(), c.distance, 2e-3f);
	}
}

TEST_F(BreachAvoidanceTest, TestPointLiesAheadAlongTheCourseAndBackwardsForANegativeDistance)
{
	_avoidance->setTestPointBearing(static_cast<float>(M_PI_2));
	_avoidance->setTestPointDistance(40.f);
	matrix::Vector2f ahead = offset_of(_avoidance->getFenceViolationTestPoint());
	EXPECT_NEAR(ahead(0), 0.f, 0.01f);
	EXPECT_NEAR(ahead(1), 40.f, 0.01f);

	_avoidance->setTestPointDistance(-40.f);
	matrix::Vector2f behind = offset_of(_avoidance->getFenceViolationTestPoint());
	EXPECT_NEAR(behind(1), -40.f, 0.01f);
}

TEST_F(BreachAvoidanceTest, MulticopterHoldsItsMarginShortOfTheFenceFoundByBisection)
{
	// Flying north at 10 m/s, fence 30 m ahead: braking (50.7 m) overshoots the fence, so the
	// hold lies the margin (10.8 m) back from the fence, found to within 0.5 m.
	_avoidance->setTestPointBearing(0.f);
	_avoidance->setHorizontalVelocity(10.f);
	const float braking = _avoidance->computeBrakingDistanceMultirotor();
	_avoidance->setTestPointDistance(braking);
	_fence->north_limit_m = 30.f;

	matrix::Vector2f hold = offset_of(_avoidance->generateLoiterPointForMultirotor(violation(false, false, true),
					  _fence.get()));
	EXPECT_NEAR(hold(0), 30.f - _avoidance->getMinHorDistToFenceMultirotor(), 0.5f);
	EXPECT_NEAR(hold(1), 0.f, 0.01f);
	// log2(50.7 / 0.5) halvings, each one fence test.
	EXPECT_EQ(_fence->tests, 7);

	// Fence beyond the test distance, which leaves room for the margin behind the braking
	// point: the vehicle simply stops at its braking point.
	_avoidance->setTestPointDistance(80.f);
	_fence->north_limit_m = 200.f;
	hold = offset_of(_avoidance->generateLoiterPointForMultirotor(violation(false, false, true), _fence.get()));
	EXPECT_NEAR(hold(0), braking, 0.01f);
}

TEST_F(BreachAvoidanceTest, MulticopterTestDistanceBelowTheBisectionStepUsesItsMiddle)
{
	_avoidance->setTestPointBearing(0.f);
	_avoidance->setTestPointDistance(0.4f);
	_avoidance->setHorizontalVelocity(0.f);
	_avoidance->computeBrakingDistanceMultirotor();
	_fence->tests = 0;

	// Braking (5.4 m) > 0.2 - margin: the hold is the margin back from the middle point.
	matrix::Vector2f hold = offset_of(_avoidance->generateLoiterPointForMultirotor(violation(false, false, true),
					  _fence.get()));
	EXPECT_EQ(_fence->tests, 0);
	EXPECT_NEAR(hold(0), 0.2f - _avoidance->getMinHorDistToFenceMultirotor(), 0.01f);
}

TEST_F(BreachAvoidanceTest, WithoutAFenceBreachTheHoldDependsOnHomeDistanceAndSpeed)
{
	_avoidance->setTestPointBearing(0.f);
	_avoidance->setTestPointDistance(20.f);
	_avoidance->setHomePosition(kLat, kLon, 400.f);
	// The vehicle 100 m east of home, the test point ahead to the north-east of home.
	double lat = 0.0;
	double lon = 0.0;
	waypoint_from_heading_and_distance(kLat, kLon, static_cast<float>(M_PI_2), 100.f, &lat, &lon);
	_avoidance->setCurrentPosition(lat, lon, 500.f);

	// Home limit 60 m: 60 - 10.8 m from home towards the test point.
	_avoidance->setMaxHorDistHome(60.f);
	matrix::Vector2f hold = offset_of(_avoidance->generateLoiterPointForMultirotor(violation(true, false, false),
					  _fence.get()));
	const float expected = 60.f - _avoidance->getMinHorDistToFenceMultirotor();
	EXPECT_NEAR(hold.norm(), expected, 0.05f);
	EXPECT_NEAR(atan2f(hold(1), hold(0)), atan2f(100.f, 20.f), 1e-3f);

	// Fixed wing: twice the test distance short of the limit.
	hold = offset_of(_avoidance->generateLoiterPointForFixedWing(violation(true, false, false), _fence.get()));
	EXPECT_NEAR(hold.norm(), 20.f, 0.05f);

	// A limit smaller than the margin: home itself.
	_avoidance->setMaxHorDistHome(5.f);
	hold = offset_of(_avoidance->generateLoiterPointForMultirotor(violation(true, false, false), _fence.get()));
	EXPECT_NEAR(hold.norm(), 0.f, 0.01f);

	// No flag: at rest the current position, moving the braking point ahead.
	_avoidance->setHorizontalVelocity(0.4f);
	_avoidance->computeBrakingDistanceMultirotor();
	hold = offset_of(_avoidance->generateLoiterPointForMultirotor(violation(false, false, false), _fence.get()));
	EXPECT_NEAR(hold(0), 0.f, 0.01f);
	EXPECT_NEAR(hold(1), 100.f, 0.01f);

	_avoidance->setHorizontalVelocity(5.f);
	const float braking = _avoidance->computeBrakingDistanceMultirotor();
	hold = offset_of(_avoidance->generateLoiterPointForMultirotor(violation(false, false, false), _fence.get()));
	EXPECT_NEAR(hold(0), braking, 0.01f);
}

TEST_F(BreachAvoidanceTest, FixedWingTurnsTowardsTheSideThatIsInsideOrBack)
{
	// Flying north; the test point 50 m ahead.
	_avoidance->setTestPointBearing(0.f);
	_avoidance->setTestPointDistance(50.f);

	struct Case {
		const char *name;
		float north_limit;
		float east_limit;
		float expected_north;
		float expected_east;
	};

	// A fence with the vehicle at its east edge (inside only to the west) is modelled by moving
	// the current position; the simple cases use the line fence.
	const Case cases[] = {
		{"both sides inside: back along the reverse course", 100.f, INFINITY, -50.f, 0.f},
		{"both sides outside: back along the reverse course", -10.f, INFINITY, -50.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		_fence->north_limit_m = c.north_limit;
		_fence->east_limit_m = c.east_limit;
		matrix::Vector2f hold = offset_of(_avoidance->generateLoiterPointForFixedWing(violation(false, false, true),
						  _fence.get()));
		EXPECT_NEAR(hold(0), c.expected_north, 0.05f);
		EXPECT_NEAR(hold(1), c.expected_east, 0.05f);
	}

	// Vehicle 30 m east of the fence's centre line with the fence 40 m wide: left (west) is
	// inside, right (east, 80 m) is outside.
	double lat = 0.0;
	double lon = 0.0;
	waypoint_from_heading_and_distance(kLat, kLon, static_cast<float>(M_PI_2), 30.f, &lat, &lon);
	_avoidance->setCurrentPosition(lat, lon, 500.f);
	_fence->north_limit_m = 100.f;
	_fence->east_limit_m = 40.f;
	matrix::Vector2f hold = offset_of(_avoidance->generateLoiterPointForFixedWing(violation(false, false, true),
					  _fence.get()));
	EXPECT_NEAR(hold(1), -20.f, 0.05f);

	// Mirrored: right inside, left outside.
	waypoint_from_heading_and_distance(kLat, kLon, static_cast<float>(-M_PI_2), 30.f, &lat, &lon);
	_avoidance->setCurrentPosition(lat, lon, 500.f);
	hold = offset_of(_avoidance->generateLoiterPointForFixedWing(violation(false, false, true), _fence.get()));
	EXPECT_NEAR(hold(1), 20.f, 0.05f);

	// No breach flag: the current position.
	hold = offset_of(_avoidance->generateLoiterPointForFixedWing(violation(false, true, false), _fence.get()));
	EXPECT_NEAR(hold(1), -30.f, 0.05f);
}

TEST_F(BreachAvoidanceTest, HoldAltitudeDropsOnlyForAnAltitudeBreach)
{
	_avoidance->setClimbRate(3.f);
	const float vertical = _avoidance->computeVerticalBrakingDistanceMultirotor();
	_avoidance->setVerticalTestPointDistance(5.f);

	EXPECT_FLOAT_EQ(_avoidance->generateLoiterAltitudeForMulticopter(violation(true, false, true)), 500.f);
	EXPECT_FLOAT_EQ(_avoidance->generateLoiterAltitudeForFixedWing(violation(true, false, true)), 500.f);
	EXPECT_FLOAT_EQ(_avoidance->generateLoiterAltitudeForMulticopter(violation(false, true, false)),
			500.f + vertical - _avoidance->getMinVertDistToFenceMultirotor());
	EXPECT_FLOAT_EQ(_avoidance->generateLoiterAltitudeForFixedWing(violation(false, true, false)), 490.f);
}

} // namespace
