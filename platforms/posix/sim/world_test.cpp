// The world's defaults and the relations between its quantities.
#include "world.hpp"
#include "chips/gnss_sky.hpp"
#include "chips/ublox_model.hpp"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using vyr::sim::World;
using vyr::sim::WorldState;
using vyr::sim::world;

// The tolerance is absolute and applies to each component on its own, so a caller comparing large
// values has to pass a wider one.
void expect_vec(const matrix::Vector3f &v, float x, float y, float z, float tol = 1e-4f)
{
	EXPECT_NEAR(v(0), x, tol);
	EXPECT_NEAR(v(1), y, tol);
	EXPECT_NEAR(v(2), z, tol);
}

// The tests reach one shared world through world(), so it is reset on both sides of each test:
// before, to start from the defaults, and after, so that a seed, wind or override set here does
// not reach whatever runs next in the process.
class WorldTest : public ::testing::Test
{
protected:
	void SetUp() override { world().reset(); }
	void TearDown() override { world().reset(); }
};

TEST_F(WorldTest, DefaultsAreAtRestLevelNorthAtTheSiteWithNoiseOn)
{
	const WorldState s = world().state();
	expect_vec(s.rate_rad_s, 0.f, 0.f, 0.f);
	// Body z points down, so a vehicle at rest feels the ground's support as -g on z, not zero.
	expect_vec(s.specific_force_m_s2, 0.f, 0.f, -9.80665f);
	EXPECT_DOUBLE_EQ(s.latitude_deg, 46.5);
	EXPECT_DOUBLE_EQ(s.longitude_deg, 6.6);
	EXPECT_FLOAT_EQ(s.altitude_m, 400.f);
	// Standard atmosphere at 400 m.
	EXPECT_NEAR(s.static_pressure_pa, 96611.f, 5.f);
	EXPECT_FLOAT_EQ(s.temperature_degc, 25.f);
	EXPECT_FLOAT_EQ(s.battery_v, 16.f);
	EXPECT_FLOAT_EQ(s.battery_a, 0.f);
	EXPECT_TRUE(s.noise);

	// Heading north, level: the field points north and down, a little east.
	EXPECT_GT(s.field_gauss(0), 0.2f);
	EXPECT_GT(s.field_gauss(1), 0.f);
	EXPECT_LT(s.field_gauss(1), 0.02f);
	EXPECT_GT(s.field_gauss(2), 0.4f);
	EXPECT_NEAR(s.field_gauss.norm(), 0.474f, 1e-4f);
}

TEST_F(WorldTest, AnAttitudeTurnsGravityAndTheFieldIntoTheBodyAndStopsTheRotation)
{
	// Taken before any turn, as the reference the cases below permute.
	const matrix::Vector3f level_field = world().state().field_gauss;
	// A rate that is not zero, so that the first case shows set_attitude() clearing it; with a
	// zero rate the check in the loop would prove nothing.
	world().set_rate(matrix::Vector3f(0.1f, 0.2f, 0.3f));

	struct Case {
		const char *name;
		float roll, pitch, yaw;
		float fx, fy, fz;          // specific force
		float bx, by, bz;          // field from the level field (x, y, z) as expected
	};
	const float n = level_field(0), e = level_field(1), d = level_field(2);
	const float g = 9.80665f;
	// Each case is a quarter or half turn, so the expected vectors are the level ones with axes
	// swapped or negated. Rolled right by 90 degrees, body y points down and body z west: the
	// force -g moves to y, and the field reads north on x, down on y and minus east on z.
	const Case cases[] = {
		{"roll right 90", 90.f, 0.f, 0.f, 0.f, -g, 0.f, n, d, -e},
		{"pitch up 90", 0.f, 90.f, 0.f, g, 0.f, 0.f, -d, e, n},
		{"heading east", 0.f, 0.f, 90.f, 0.f, 0.f, -g, e, -n, d},
		{"upside down", 180.f, 0.f, 0.f, 0.f, 0.f, g, n, -e, -d},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		world().set_attitude(c.roll, c.pitch, c.yaw);
		const WorldState s = world().state();
		expect_vec(s.rate_rad_s, 0.f, 0.f, 0.f);
		expect_vec(s.specific_force_m_s2, c.fx, c.fy, c.fz);
		expect_vec(s.field_gauss, c.bx, c.by, c.bz);
	}
}

TEST_F(WorldTest, ASetFieldHoldsUntilTheNextAttitude)
{
	world().set_field(matrix::Vector3f(0.1f, 0.2f, 0.3f));
	expect_vec(world().state().field_gauss, 0.1f, 0.2f, 0.3f);
	EXPECT_TRUE(world().state().field_overridden);

	// A move alone must not recompute the field while it is overridden.
	world().set_position(47.0, 8.0, 500.f);
	expect_vec(world().state().field_gauss, 0.1f, 0.2f, 0.3f);

	// The attitude is the one already in force, yet setting it still drops the override and brings
	// the computed field back.
	world().set_attitude(0.f, 0.f, 0.f);
	EXPECT_FALSE(world().state().field_overridden);
	EXPECT_NEAR(world().state().field_gauss.norm(), 0.474f, 1e-4f);
}

TEST_F(WorldTest, PressureFollowsTheAltitudeUntilSetAndAgainAfterTheNextPosition)
{
	// The last row lies below sea level, where the pressure has to rise above 101325 Pa instead of
	// being clamped.
	const struct {
		float altitude_m;
		float pressure_pa;
	} table[] = {{0.f, 101325.f}, {1000.f, 89875.f}, {-100.f, 102532.f}};

	for (const auto &row : table) {
		world().set_position(46.5, 6.6, row.altitude_m);
		EXPECT_NEAR(world().state().static_pressure_pa, row.pressure_pa, 5.f) << row.altitude_m;
	}

	world().set_static_pressure(90000.f);
	// A temperature change must leave the set pressure alone; only the position below ends it.
	world().set_temperature(-10.f);
	EXPECT_FLOAT_EQ(world().state().static_pressure_pa, 90000.f);

	world().set_position(46.5, 6.6, 0.f);
	EXPECT_NEAR(world().state().static_pressure_pa, 101325.f, 1.f);
}

TEST_F(WorldTest, VibrationAddsASineToEveryGyroAxisAtTheSampleTime)
{
	world().set_rate(matrix::Vector3f(0.1f, 0.f, -0.1f));
	// 100 Hz with an amplitude of 0.5 rad/s, in phase on the three axes. At 2500 us the sine is 1,
	// so the rates 0.1, 0 and -0.1 become 0.6, 0.5 and 0.4.
	world().set_vibration(100.f, 0.5f); // period 10 ms
	const WorldState s = world().state();

	expect_vec(World::rate_at(s, 0), 0.1f, 0.f, -0.1f);
	expect_vec(World::rate_at(s, 2500), 0.6f, 0.5f, 0.4f);      // quarter period: the peak
	expect_vec(World::rate_at(s, 7500), -0.4f, -0.5f, -0.6f);   // three quarters: the trough
	// Far into a run the phase is still exact.
	expect_vec(World::rate_at(s, 3600ull * 1000000ull + 2500), 0.6f, 0.5f, 0.4f, 1e-3f);

	world().set_vibration(0.f, 0.f);
	expect_vec(World::rate_at(world().state(), 2500), 0.1f, 0.f, -0.1f);
}

TEST_F(WorldTest, ANewSeedIsSeenByTheModelsAsANewGeneration)
{
	// Only a difference is required of the generation, not a particular step, as a reader needs no
	// more than that to notice a new seed.
	const uint32_t before = world().state().seed_generation;
	world().set_seed(42);
	EXPECT_EQ(world().state().seed, 42u);
	EXPECT_NE(world().state().seed_generation, before);
}

TEST_F(WorldTest, TheGroundLiesBelowTheVehicleAndARangeFollowsHeightAndTilt)
{
	// A copy: the set_range() below does not alter it, so later checks read the state afresh.
	WorldState s = world().state();
	EXPECT_NEAR(World::range_down(s), 0.10f, 1e-4f) << "the vehicle stands on the ground at reset";
	EXPECT_EQ(s.surface_quality, 150);
	EXPECT_FLOAT_EQ(s.surface_lux, 1000.f);

	// With the vehicle at 400 m this puts the ground at 394.5 m, where it stays while the cases
	// move the vehicle.
	world().set_range(5.5f);
	EXPECT_FLOAT_EQ(world().state().altitude_m, 400.f) << "set range moves the ground, not the vehicle";

	struct Case {
		const char *name;
		float roll, pitch, altitude;
		float range;               // negative: no return
	};
	// The range is the height above the ground divided by cos(roll) * cos(pitch). At 410 m the
	// height is 410 - 394.5 = 15.5 m; rolled by 30 degrees at 400 m the range is 5.5 / 0.866 =
	// 6.35 m. The 69 and 71 degree rows bracket the tilt beyond which there is no return, and 394
	// m is half a metre under the ground.
	const Case cases[] = {
		{"level", 0.f, 0.f, 400.f, 5.5f},
		{"rolled 30", 30.f, 0.f, 400.f, 5.5f / cosf(30.f * 0.017453292f)},
		{"rolled and pitched", 20.f, -25.f, 400.f, 5.5f / (cosf(20.f * 0.017453292f) * cosf(25.f * 0.017453292f))},
		{"10 m higher", 0.f, 0.f, 410.f, 15.5f},
		{"tilted 69", 69.f, 0.f, 400.f, 5.5f / cosf(69.f * 0.017453292f)},
		{"tilted 71: no return", 71.f, 0.f, 400.f, -1.f},
		{"below the ground", 0.f, 0.f, 394.f, -1.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		world().set_position(46.5, 6.6, c.altitude);
		world().set_attitude(c.roll, c.pitch, 0.f);
		const float range = World::range_down(world().state());

		// Only the sign means "no return", so the value itself is not compared.
		if (c.range < 0.f) {
			EXPECT_LT(range, 0.f);

		} else {
			EXPECT_NEAR(range, c.range, 1e-3f);
		}
	}
}

TEST_F(WorldTest, FlowIsTheRateLessTheVelocityOverTheDistanceUntilSetDirectly)
{
	world().set_range(2.f);
	struct Case {
		const char *name;
		float yaw;
		matrix::Vector3f rate, velocity_ned;
		float x, y;
	};
	// Level at 2 m, x is the roll rate minus the speed to the right over 2, and y is the pitch
	// rate plus the forward speed over 2. In "both", 2 m/s forward and 4 m/s right give x = 0.1 -
	// 4 / 2 = -1.9 and y = 0.2 + 2 / 2 = 1.2.
	const Case cases[] = {
		{"still", 0.f, {0.f, 0.f, 0.f}, {0.f, 0.f, 0.f}, 0.f, 0.f},
		{"pure rotation shows the rate", 0.f, {0.3f, -0.2f, 0.5f}, {0.f, 0.f, 0.f}, 0.3f, -0.2f},
		{"forward", 0.f, {0.f, 0.f, 0.f}, {1.f, 0.f, 0.f}, 0.f, 0.5f},
		{"right", 0.f, {0.f, 0.f, 0.f}, {0.f, 1.f, 0.f}, -0.5f, 0.f},
		{"north while heading east is to the left", 90.f, {0.f, 0.f, 0.f}, {1.f, 0.f, 0.f}, 0.5f, 0.f},
		{"both", 0.f, {0.1f, 0.2f, 0.f}, {2.f, 4.f, 0.f}, 0.1f - 2.f, 0.2f + 1.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The attitude goes first because setting it zeroes the rate; the other way round the
		// case's rate would be lost.
		world().set_attitude(0.f, 0.f, c.yaw);
		world().set_rate(c.rate);
		world().set_velocity(c.velocity_ned);
		const matrix::Vector2f flow = World::flow_rate(world().state());
		EXPECT_NEAR(flow(0), c.x, 1e-5f);
		EXPECT_NEAR(flow(1), c.y, 1e-5f);
	}

	// A set flow holds through a position change and gives way to each of the four setters.
	const struct {
		const char *name;
		void (*apply)();
	} undo[] = {
		{"rate", [] { world().set_rate(matrix::Vector3f(0.f, 0.f, 0.f)); }},
		{"velocity", [] { world().set_velocity(matrix::Vector3f(0.f, 0.f, 0.f)); }},
		{"attitude", [] { world().set_attitude(0.f, 0.f, 0.f); }},
		{"range", [] { world().set_range(3.f); }},
	};

	for (const auto &u : undo) {
		SCOPED_TRACE(u.name);
		// Attitude and velocity are zeroed before the flow is set, so the computed flow is zero
		// and cannot be mistaken for the set 0.7 and -0.4 once the override ends.
		world().set_attitude(0.f, 0.f, 0.f);
		world().set_velocity(matrix::Vector3f(0.f, 0.f, 0.f));
		world().set_flow(0.7f, -0.4f);
		world().set_position(46.5, 6.6, 405.f);
		matrix::Vector2f flow = World::flow_rate(world().state());
		EXPECT_FLOAT_EQ(flow(0), 0.7f);
		EXPECT_FLOAT_EQ(flow(1), -0.4f);
		u.apply();
		flow = World::flow_rate(world().state());
		EXPECT_FLOAT_EQ(flow(0), 0.f);
		EXPECT_FLOAT_EQ(flow(1), 0.f);
	}

	// Without a return there is no distance to see the ground move over.
	world().set_attitude(80.f, 0.f, 0.f);
	// The nose still points north after the roll, so with a return this speed would show up on y,
	// the component checked.
	world().set_velocity(matrix::Vector3f(1.f, 0.f, 0.f));
	const matrix::Vector2f none = World::flow_rate(world().state());
	EXPECT_FLOAT_EQ(none(1), 0.f);
}

TEST_F(WorldTest, AirDataAndThePitotFollowTheMotionThroughTheAirUntilTheDifferentialPressureIsSet)
{
	// The air's density at the site: 400 m of the standard atmosphere at 25 degC.
	const float rho = world().state().static_pressure_pa / (287.05f * 298.15f);
	EXPECT_NEAR(world().state().air_density_kg_m3, rho, 1e-4f);
	EXPECT_EQ(world().state().diff_pressure_pa, 0.f) << "at rest in still air";

	// The air data follow the velocity less the wind. Sinking at 1 m/s while flying at 10 gives an
	// airspeed of sqrt(101) = 10.05 m/s and an angle of attack of atan(1 / 10) = 5.71 degrees, but
	// the pitot sees only the 10 m/s along the nose.
	const struct {
		const char *name;
		float yaw_deg;
		matrix::Vector3f velocity, wind;
		float airspeed, alpha_deg, beta_deg, along_nose;
	} cases[] = {
		{"flying north", 0.f, {12.f, 0.f, 0.f}, {}, 12.f, 0.f, 0.f, 12.f},
		{"into a headwind", 0.f, {12.f, 0.f, 0.f}, {-3.f, 0.f, 0.f}, 15.f, 0.f, 0.f, 15.f},
		{"hovering in a wind from the north", 0.f, {}, {-4.f, 0.f, 0.f}, 4.f, 0.f, 0.f, 4.f},
		{"sinking", 0.f, {10.f, 0.f, 1.f}, {}, 10.05f, 5.71f, 0.f, 10.f},
		{"heading east, moving north: the air from the left", 90.f, {10.f, 0.f, 0.f}, {}, 10.f, 0.f, -90.f, 0.f},
		{"the wind from behind", 0.f, {}, {5.f, 0.f, 0.f}, 5.f, 180.f, 0.f, -5.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		world().set_attitude(0.f, 0.f, c.yaw_deg);
		world().set_velocity(c.velocity);
		world().set_wind(c.wind);
		const WorldState s = world().state();
		EXPECT_NEAR(s.airspeed_m_s, c.airspeed, 0.01f);
		EXPECT_NEAR(s.angle_of_attack_deg, c.alpha_deg, 0.05f);
		EXPECT_NEAR(s.sideslip_deg, c.beta_deg, 0.05f);
		// Multiplying by the absolute value keeps the sign, so air from behind at 5 m/s gives a
		// negative pressure, about -14 Pa.
		EXPECT_NEAR(s.diff_pressure_pa, 0.5f * rho * c.along_nose * fabsf(c.along_nose), 0.01f);
	}

	// Set directly, it holds through a turn and a new temperature, until the next velocity or
	// wind.
	world().set_attitude(0.f, 0.f, 0.f);
	world().set_velocity(matrix::Vector3f(10.f, 0.f, 0.f));
	world().set_diff_pressure(120.f);
	world().set_attitude(0.f, 0.f, 45.f);
	world().set_temperature(0.f);
	EXPECT_EQ(world().state().diff_pressure_pa, 120.f);
	// The last case's 5 m/s wind is still set up to here. Clearing it ends the override and leaves
	// 10 * cos(45) = 7.07 m/s along the nose, whose square is the 50 below. The density is read
	// from the state because the temperature has changed since rho was computed.
	world().set_wind(matrix::Vector3f());
	EXPECT_NEAR(world().state().diff_pressure_pa, 0.5f * world().state().air_density_kg_m3 * 50.f, 0.05f)
			<< "half the dynamic pressure at 45 degrees off the nose";
	world().set_diff_pressure(80.f);
	world().set_velocity(matrix::Vector3f());
	EXPECT_EQ(world().state().diff_pressure_pa, 0.f);
}

TEST_F(WorldTest, AGnssOffsetMovesTheReportedPositionButNotTheVelocity)
{
	// Without noise the two solutions differ by the offset alone.
	world().set_noise(false);
	world().set_velocity(matrix::Vector3f(1.f, 2.f, 0.f));
	vyr::sim::UbloxModel receiver;
	const vyr::sim::GnssSolution before = vyr::sim::gnss_solution(world().state(), 0, true, receiver);
	// North, east, down: the -3 is 3 m up, hence the rise in altitude expected below.
	world().set_gnss_offset(matrix::Vector3f(50.f, -20.f, -3.f));
	const vyr::sim::GnssSolution after = vyr::sim::gnss_solution(world().state(), 0, true, receiver);
	const double metres_per_degree = 6378137.0 * M_PI / 180.0;
	EXPECT_NEAR((after.latitude_deg - before.latitude_deg) * metres_per_degree, 50.0, 0.01);
	// A degree of longitude shrinks with the cosine of the latitude, so the difference is scaled
	// by it before it is compared in metres.
	EXPECT_NEAR((after.longitude_deg - before.longitude_deg) * metres_per_degree * cos(46.5 * M_PI / 180.0), -20.0, 0.01);
	EXPECT_NEAR(after.altitude_msl_m - before.altitude_msl_m, 3.0, 1e-3) << "3 m up";
	EXPECT_FLOAT_EQ(after.vel_n_m_s, before.vel_n_m_s);
	EXPECT_FLOAT_EQ(after.vel_e_m_s, before.vel_e_m_s);
	EXPECT_EQ(world().state().latitude_deg, 46.5) << "the truth stays";
}

// A receiver's solution is a tenth of a second old when it leaves it (the estimator expects that
// of a real one): a moving body of the dynamic world is reported where it was 0.11 s before, with
// the velocity it had then; a scripted world's state as it was set.
TEST_F(WorldTest, AMovingBodyIsReportedByTheReceiversAsItWasATenthOfASecondBefore)
{
	world().set_noise(false);
	vyr::sim::UbloxModel receiver;
	// Thrown north: 15 m/s, speeding up at 30 m/s^2, level.
	const float g = vyr::sim::World::kGravity_m_s2;
	// The -g on z cancels gravity, which leaves 30 m/s^2 north as the only acceleration.
	world().set_body(matrix::Vector3d(100.0, 0.0, -20.0), matrix::Vector3f(15.f, 0.f, 0.f), matrix::Quatf(1.f, 0.f, 0.f, 0.f),
			 matrix::Vector3f(), matrix::Vector3f(30.f, 0.f, -g), nullptr, 0);
	const double metres_per_degree = 6378137.0 * M_PI / 180.0;
	const double truth_lat = world().state().latitude_deg;

	struct Case {
		const char *name;
		bool dynamic;
		float vel_n_m_s;
		double behind_m;
	};

	// Looking back 0.11 s gives 15 - 3.3 = 11.7 m/s and a distance of 1.65 - 0.1815 = 1.4685 m
	// behind the truth.
	const Case cases[] = {
		{"dynamic", true, 15.f - 30.f * 0.11f, 15.0 * 0.11 - 0.5 * 30.0 * 0.11 * 0.11},
		{"scripted", false, 15.f, 0.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Only the flag changes between the cases; the body stays as set above, so truth_lat holds
		// for both.
		world().set_dynamic(c.dynamic);
		const vyr::sim::GnssSolution s = vyr::sim::gnss_solution(world().state(), 0, true, receiver);
		EXPECT_NEAR(s.vel_n_m_s, c.vel_n_m_s, 1e-4f);
		EXPECT_NEAR((truth_lat - s.latitude_deg) * metres_per_degree, c.behind_m, 0.01);
		EXPECT_NEAR(s.altitude_msl_m, static_cast<double>(world().state().altitude_m), 1e-3) << "level: no height change";
	}
}

} // namespace
