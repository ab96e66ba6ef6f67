/*
 * The host world's rigid body: a multicopter, a plane or a VTOL driven by its motors and control
 * surfaces, with gravity, the air's forces, wind and the ground. Plain physics, no platform calls:
 * the world's stepper feeds it the motor and servo commands it read from the output pins and copies
 * the result into the world.
 *
 * Frames: position and velocity NED from the start point (m, m/s; down positive), attitude the
 * rotation from the body's FRD frame into NED, body rate FRD (rad/s). The position is kept in
 * double precision: kilometres out, a float's resolution is coarser than a slow body's motion in
 * one step.
 *
 * The body (mass, inertia, drag, wing), rotors and surfaces are the world's vehicle's
 * (host_airframes.hpp).
 *
 * Motors: each takes a command in [0, 1] (what its ESC makes of the pulse, motor_commands.hpp), or
 * kMotorOff (the ESC holds the motor still). A running motor's
 * thrust follows its command linearly from an idle thrust (kIdleThrust of the maximum) to its
 * maximum, through the motor speed, which reaches its target with a first-order lag of
 * kSpinUpTau_s. Thrust acts along the rotor's axis at its position; the propeller's drag torque
 * is -axis * km * thrust, km's sign giving the spin direction (positive: counter-clockwise seen
 * from above for an upward axis), the geometry the control allocator assumes. On a body with a
 * propeller pitch speed, the air flowing into a propeller along its axis takes thrust away:
 * thrust = maximum * (w^2 - w * v_in / v_pitch) with w the speed's share of the maximum, never
 * below zero (a propeller at full speed gives no thrust at its pitch speed).
 *
 * The maximum thrust is chosen so that hover takes the airframe's hover command on every motor
 * that lifts (axis upwards); the others (a pusher) get the thrust of a lifting one times their
 * share of thrust (CT). An airframe without lifting rotors gives every rotor the body's
 * unlifted_thrust_to_weight times the weight (scaled by CT).
 *
 * Surfaces: servo i (a command in -1..1) moves surface i; its type decides what it moves
 * (aerodynamics.hpp). Only a winged body feels the air on its surfaces and wing; a body without a
 * wing has the drag of a small frame (linear plus quadratic in the airspeed).
 *
 * Ground: a flat plane through the start point (down = 0). The body cannot go below it; a body
 * moving down into it stops within a few milliseconds (contact deceleration at most
 * kContactDecel_m_s2), friction stops it sliding and holds it against small horizontal forces,
 * and while the motors and the wing do not lift it the ground holds it level and keeps it from
 * turning.
 *
 * Launch: launch() puts the body on a level rail along its heading that accelerates it at
 * kLaunchAccel_m_s2, whatever else pushes it, until it moves at the launch speed, and lets it go
 * (a catapult): the accelerometers feel the push, the body leaves the rail level.
 */
#pragma once

#include "aerodynamics.hpp"

#include <matrix/math.hpp>

namespace vyr
{
namespace sim
{

struct Rotor {
	matrix::Vector3f position_m;  // FRD from the centre of mass
	matrix::Vector3f axis;        // direction of the thrust, FRD (normalised on use)
	float km;                     // drag torque per thrust (m), sign = spin direction
	float ct;                     // relative thrust coefficient (the rotors' share of thrust)
};

struct Surface {
	int type;                     // CA_SV_CSn_TYPE (aerodynamics.hpp)
};

/* What the rotors and surfaces do not say about an airframe: its mass, inertia and the air's hold
 * on it. The defaults are the multicopter's: a frame of about 0.4 m across with 1 kg. */
struct Body {
	const char *name = "multicopter";
	float mass_kg = 1.f;
	matrix::Vector3f inertia_kg_m2{0.008f, 0.008f, 0.014f};
	float linear_drag_n_s_m = 0.1f;        // without a wing: N per m/s
	float quadratic_drag_n_s2_m2 = 0.05f;  // without a wing: N per (m/s)^2
	float rotation_damping_n_m_s = 0.002f;
	float unlifted_thrust_to_weight = 1.f; // a rotor's maximum thrust when none lifts, in weights
	float prop_pitch_speed_m_s = 0.f;      // 0: the inflow takes no thrust away
	bool winged = false;
	Wing wing{};
};

struct Airframe {
	static constexpr int kMaxRotors = 12;
	static constexpr int kMaxSurfaces = 8;
	Rotor rotors[kMaxRotors];
	int rotor_count;
	float hover_command;          // command that hovers on every motor (0..1)
	Surface surfaces[kMaxSurfaces];
	int surface_count;
	Body body;
};

struct BodyState {
	matrix::Vector3d position_ned_m;
	matrix::Vector3f velocity_ned_m_s;
	matrix::Quatf attitude;                 // FRD -> NED
	matrix::Vector3f rate_rad_s;            // FRD
	matrix::Vector3f specific_force_m_s2;   // FRD, what an accelerometer feels
	bool on_ground;
	float motor_rad_s[Airframe::kMaxRotors];
};

class VehicleDynamics
{
public:
	static constexpr float kMotorOff = -1.f;
	static constexpr float kGravity_m_s2 = 9.80665f;
	static constexpr float kStandardDensity_kg_m3 = 1.225f;
	static constexpr float kIdleThrust = 0.05f;        // of the maximum, at command 0
	static constexpr float kSpinUpTau_s = 0.03f;
	static constexpr float kMaxMotorSpeed_rad_s = 1000.f;
	static constexpr float kContactDecel_m_s2 = 100.f;
	static constexpr float kFriction = 0.5f;
	static constexpr float kLaunchAccel_m_s2 = 30.f;

	VehicleDynamics();

	/* A new airframe: body, rotor geometry, surfaces and hover command; the motors' maximum
	 * thrust follows. Rotors and surfaces beyond their maximum are ignored; a hover command
	 * outside (0, 1] counts as 0.5. */
	void set_airframe(const Airframe &airframe);
	const Airframe &airframe() const { return _airframe; }

	/* Maximum thrust of rotor i (N). */
	float max_thrust_n(int i) const { return _max_thrust_n[i]; }

	/* Places the body (motors keep their speeds). A position below the ground is lifted onto it. */
	void set_state(const matrix::Vector3d &position_ned_m, const matrix::Vector3f &velocity_ned_m_s,
		       const matrix::Quatf &attitude, const matrix::Vector3f &rate_rad_s);

	/* Motors stopped, at rest level on the ground at the start point, heading north. */
	void reset();

	/* Advances by dt_s. commands: one per rotor of the airframe, [0, 1] or kMotorOff (values
	 * outside are clamped, NaN counts as off). servos: one per surface of the airframe, -1..1
	 * (nullptr: all centred). wind_ned_m_s: the air's velocity; density_kg_m3: the air's. */
	void step(float dt_s, const float *commands, const float *servos, const matrix::Vector3f &wind_ned_m_s,
		  float density_kg_m3);
	/* The same without surfaces, in the standard atmosphere's sea-level density. */
	void step(float dt_s, const float *commands, const matrix::Vector3f &wind_ned_m_s)
	{
		step(dt_s, commands, nullptr, wind_ned_m_s, kStandardDensity_kg_m3);
	}

	/* Puts the body on the launch rail (see above); a speed not above 0 takes it off. */
	void launch(float speed_m_s);
	bool launching() const { return _launch_speed_m_s > 0.f; }

	/* Turns the body by an extra body rate for this step on top of its own motion (a gust's
	 * push), before the next step(). */
	void add_rotation(const matrix::Vector3f &angle_rad);

	const BodyState &state() const { return _s; }

	/* Thrust of rotor i in the last step (N). */
	float thrust_n(int i) const { return i >= 0 && i < _airframe.rotor_count ? _thrust_n[i] : 0.f; }

private:
	void spin_rotors(float dt_s, const float *commands, const matrix::Vector3f &air_body, matrix::Vector3f *force_body,
			 matrix::Vector3f *torque_body);
	void air_forces(const float *servos, const matrix::Vector3f &air_body, float density_kg_m3,
			matrix::Vector3f *force_body, matrix::Vector3f *torque_body) const;
	void ride_rail(float dt_s);

	Airframe _airframe{};
	float _max_thrust_n[Airframe::kMaxRotors] {};
	float _thrust_n[Airframe::kMaxRotors] {};
	float _ct_mean{1.f};
	float _launch_speed_m_s{0.f};
	BodyState _s{};
};

} // namespace sim
} // namespace vyr
