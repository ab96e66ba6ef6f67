// The air's forces on a winged body: air data, the lift curve with its stall, the surfaces in the
// control allocator's sense, and the wing's stability and damping, on the host plane's wing.
#include "aerodynamics.hpp"
#include "host_airframes.hpp"

#include <gtest/gtest.h>

#include <math.h>

namespace
{

using matrix::Vector3f;
using vyr::sim::add_surface;
using vyr::sim::AirData;
using vyr::sim::SurfaceControls;
using vyr::sim::Wing;

constexpr float kDeg = static_cast<float>(M_PI / 180.0);
constexpr float kRho = 1.13f;

const Wing &plane_wing()
{
	static const Wing wing = vyr::sim::host_vehicle("plane")->airframe.body.wing;
	return wing;
}

float lift_coefficient(float alpha_rad)
{
	float cl = 0.f;
	float cd = 0.f;
	vyr::sim::lift_drag_coefficients(plane_wing(), alpha_rad, &cl, &cd);
	return cl;
}

float drag_coefficient(float alpha_rad)
{
	float cl = 0.f;
	float cd = 0.f;
	vyr::sim::lift_drag_coefficients(plane_wing(), alpha_rad, &cl, &cd);
	return cd;
}

// Force and moment of the plane's wing at an air velocity, body rate and surfaces.
void wing(const Vector3f &air, const Vector3f &rate, const SurfaceControls &surfaces, Vector3f *force, Vector3f *moment)
{
	vyr::sim::wing_force_and_moment(plane_wing(), air, rate, kRho, surfaces, force, moment);
}

TEST(Aerodynamics, AirDataAreTheAnglesOfTheMotionThroughTheAir)
{
	const struct {
		const char *name;
		Vector3f air;
		float airspeed, alpha_deg, beta_deg;
	} cases[] = {
		{"still", Vector3f(0.f, 0.f, 0.f), 0.f, 0.f, 0.f},
		{"straight ahead", Vector3f(15.f, 0.f, 0.f), 15.f, 0.f, 0.f},
		{"sinking: the air from below", Vector3f(10.f, 0.f, 1.f), 10.05f, 5.71f, 0.f},
		{"drifting right: the air from the right", Vector3f(10.f, 1.f, 0.f), 10.05f, 0.f, 5.71f},
		{"climbing straight up", Vector3f(0.f, 0.f, -2.f), 2.f, -90.f, 0.f},
		{"backwards", Vector3f(-5.f, 0.f, 0.f), 5.f, 180.f, 0.f},
		{"sideways to the left", Vector3f(0.f, -3.f, 0.f), 3.f, 0.f, -90.f},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const AirData d = vyr::sim::air_data(c.air);
		EXPECT_NEAR(d.airspeed_m_s, c.airspeed, 0.01f);
		EXPECT_NEAR(d.alpha_rad / kDeg, c.alpha_deg, 0.01f);
		EXPECT_NEAR(d.beta_rad / kDeg, c.beta_deg, 0.01f);
	}

	// Dry air at the host world's site: 400 m of the standard atmosphere, 25 degC.
	EXPECT_NEAR(vyr::sim::air_density(96611.f, 25.f), 1.129f, 0.001f);
	EXPECT_NEAR(vyr::sim::air_density(101325.f, 15.f), 1.225f, 0.001f);
}

TEST(Aerodynamics, LiftRisesWithTheAngleOfAttackUntilTheStallAndThenFallsToAFlatPlatesOwn)
{
	const Wing &w = plane_wing();
	EXPECT_NEAR(lift_coefficient(0.f), w.cl0, 0.01f);
	EXPECT_NEAR((lift_coefficient(6.f * kDeg) - lift_coefficient(2.f * kDeg)) / (4.f * kDeg), w.cl_alpha, 0.05f * w.cl_alpha);

	// The greatest lift stands a little below the critical angle, where the blend begins; well
	// past it the lift is gone.
	float best = -1.f;
	float best_alpha_deg = 0.f;

	for (float a = 0.f; a <= 40.f; a += 0.5f) {
		if (lift_coefficient(a * kDeg) > best) {
			best = lift_coefficient(a * kDeg);
			best_alpha_deg = a;
		}
	}

	EXPECT_LT(best_alpha_deg, w.alpha_stall_rad / kDeg);
	EXPECT_GT(best_alpha_deg, w.alpha_stall_rad / kDeg - 5.f);
	EXPECT_GT(best, 1.f);
	EXPECT_LT(lift_coefficient(25.f * kDeg), 0.7f * best) << "stalled";
	EXPECT_GT(lift_coefficient(-25.f * kDeg), w.cl0 + w.cl_alpha * -25.f * kDeg + 0.5f) << "stalled the other way too";

	// Across the flow a flat plate: no lift, all drag; drag grows with the angle.
	EXPECT_NEAR(lift_coefficient(90.f * kDeg), 0.f, 0.01f);
	EXPECT_NEAR(drag_coefficient(90.f * kDeg), w.cd0 + 1.2f, 0.01f);
	EXPECT_NEAR(drag_coefficient(-90.f * kDeg), w.cd0 + 1.2f, 0.01f);
	EXPECT_LT(drag_coefficient(0.f), drag_coefficient(5.f * kDeg));
	EXPECT_LT(drag_coefficient(5.f * kDeg), drag_coefficient(20.f * kDeg));

	// Lift is across the flow (up in level flight), drag against it.
	Vector3f force;
	Vector3f moment;
	wing(Vector3f(15.f, 0.f, 0.f), Vector3f(), SurfaceControls{}, &force, &moment);
	const float q_s = 0.5f * kRho * 225.f * w.area_m2;
	EXPECT_NEAR(force(2), -q_s * w.cl0, 0.01f * q_s);
	EXPECT_NEAR(force(0), -q_s * drag_coefficient(0.f), 0.01f * q_s);
	EXPECT_NEAR(force(1), 0.f, 1e-4f);

	// Nothing without an airspeed, and a wing flown sideways lifts nothing.
	wing(Vector3f(), Vector3f(1.f, 1.f, 1.f), SurfaceControls{1.f, 1.f, 1.f}, &force, &moment);
	EXPECT_EQ(force.norm(), 0.f);
	EXPECT_EQ(moment.norm(), 0.f);
	wing(Vector3f(0.f, 10.f, 0.f), Vector3f(), SurfaceControls{}, &force, &moment);
	EXPECT_NEAR(force(2), 0.f, 1e-4f);
	EXPECT_LT(force(1), 0.f) << "only the side force";
}

TEST(Aerodynamics, EachSurfaceTypeTurnsTheBodyAsTheAllocatorsTorqueColumnsSay)
{
	const struct {
		int type;
		int roll, pitch, yaw; // sign of the moment of a positive command
	} cases[] = {
		{1, -1, 0, 0}, // left aileron
		{2, 1, 0, 0},  // right aileron
		{3, 0, 1, 0},  // elevator
		{4, 0, 0, 1},  // rudder
		{5, -1, 1, 0}, // left elevon
		{6, 1, 1, 0},  // right elevon
		{15, 1, 0, 0}, // single-channel aileron
		{9, 0, 0, 0},  // left flap: no moment
		{0, 0, 0, 0},  // no type
	};

	const Vector3f air(15.f, 0.f, 0.f);
	Vector3f force;
	Vector3f neutral;
	wing(air, Vector3f(), SurfaceControls{}, &force, &neutral);

	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		SurfaceControls controls{};
		add_surface(c.type, 1.f, &controls);
		Vector3f moment;
		wing(air, Vector3f(), controls, &force, &moment);
		const Vector3f change = moment - neutral;
		const int signs[3] = {c.roll, c.pitch, c.yaw};

		for (int axis = 0; axis < 3; axis++) {
			if (signs[axis] == 0) {
				EXPECT_NEAR(change(axis), 0.f, 1e-5f) << axis;

			} else {
				EXPECT_GT(change(axis) * static_cast<float>(signs[axis]), 0.1f) << axis;
			}
		}
	}

	// Commands beyond the throw are the full throw; a NaN moves nothing; the two ailerons of a pair
	// together give the full roll.
	SurfaceControls full{};
	add_surface(2, 1.f, &full);
	SurfaceControls beyond{};
	add_surface(2, 3.f, &beyond);
	add_surface(4, NAN, &beyond);
	EXPECT_EQ(beyond.aileron, full.aileron);
	EXPECT_EQ(beyond.rudder, 0.f);
	SurfaceControls pair{};
	add_surface(1, -1.f, &pair);
	add_surface(2, 1.f, &pair);
	EXPECT_FLOAT_EQ(pair.aileron, 1.f);
}

TEST(Aerodynamics, TheWingIsStableAndDampsItsRates)
{
	const float v = 15.f;
	Vector3f force;
	Vector3f level;
	wing(Vector3f(v, 0.f, 0.f), Vector3f(), SurfaceControls{}, &force, &level);

	// Nose up pitches it down again.
	Vector3f moment;
	const float a = 5.f * kDeg;
	wing(Vector3f(v * cosf(a), 0.f, v * sinf(a)), Vector3f(), SurfaceControls{}, &force, &moment);
	EXPECT_LT(moment(1), level(1) - 0.05f);

	// Air from the right: pushed left, the nose turned into it, the right wing lifted.
	const float b = 5.f * kDeg;
	wing(Vector3f(v * cosf(b), v * sinf(b), 0.f), Vector3f(), SurfaceControls{}, &force, &moment);
	EXPECT_LT(force(1), -0.5f);
	EXPECT_GT(moment(2), 0.05f);
	EXPECT_LT(moment(0), -0.05f);

	// Each rate meets a moment against it.
	for (int axis = 0; axis < 3; axis++) {
		SCOPED_TRACE(axis);
		Vector3f rate;
		rate(axis) = 1.f;
		wing(Vector3f(v, 0.f, 0.f), rate, SurfaceControls{}, &force, &moment);
		EXPECT_LT(moment(axis) - level(axis), -0.1f);
	}
}

} // namespace
