/*
 * The host world's rigid body: a multicopter driven by its motors, with gravity, air drag, wind
 * and the ground. Plain physics, no platform calls: the world's stepper feeds it the motor
 * commands it read from the output pins and copies the result into the world.
 *
 * Frames: position and velocity NED from the start point (m, m/s; down positive), attitude the
 * rotation from the body's FRD frame into NED, body rate FRD (rad/s).
 *
 * Motors: each takes a command in [0, 1] (the pulse's place between the output's minimum and
 * maximum), or kMotorOff (below the minimum: the ESC holds the motor still). A running motor's
 * thrust follows its command linearly from an idle thrust (kIdleThrust of the maximum) to its
 * maximum, through the motor speed, which reaches its target with a first-order lag of
 * kSpinUpTau_s. Thrust acts along the rotor's axis at its position; the propeller's drag torque
 * is -axis * km * thrust, km's sign giving the spin direction (positive: counter-clockwise seen
 * from above for an upward axis), the geometry the control allocator assumes.
 *
 * The maximum thrust is chosen so that hover takes the airframe's hover command on every motor.
 *
 * Ground: a flat plane through the start point (down = 0). The body cannot go below it; a body
 * moving down into it stops within a few milliseconds (contact deceleration at most
 * kContactDecel_m_s2), friction stops it sliding and holds it against small horizontal forces,
 * and while the motors do not lift it the ground holds it level and keeps it from turning.
 */
#pragma once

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

struct Airframe {
	static constexpr int kMaxRotors = 12;
	Rotor rotors[kMaxRotors];
	int rotor_count;
	float hover_command;          // command that hovers on every motor (0..1)
};

struct BodyState {
	matrix::Vector3f position_ned_m;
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
	static constexpr float kMass_kg = 1.0f;
	static constexpr float kGravity_m_s2 = 9.80665f;
	static constexpr float kIdleThrust = 0.05f;        // of the maximum, at command 0
	static constexpr float kSpinUpTau_s = 0.03f;
	static constexpr float kMaxMotorSpeed_rad_s = 1000.f;
	static constexpr float kContactDecel_m_s2 = 100.f;
	static constexpr float kFriction = 0.5f;

	VehicleDynamics();

	/* A new airframe: rotor geometry and hover command; the motors' maximum thrust follows.
	 * Rotors beyond kMaxRotors are ignored; a hover command outside (0, 1] counts as 0.5. */
	void set_airframe(const Airframe &airframe);
	const Airframe &airframe() const { return _airframe; }

	/* Maximum thrust of rotor i (N). */
	float max_thrust_n(int i) const { return _max_thrust_n[i]; }

	/* Places the body (motors keep their speeds). A position below the ground is lifted onto it. */
	void set_state(const matrix::Vector3f &position_ned_m, const matrix::Vector3f &velocity_ned_m_s,
		       const matrix::Quatf &attitude, const matrix::Vector3f &rate_rad_s);

	/* Motors stopped, at rest level on the ground at the start point, heading north. */
	void reset();

	/* Advances by dt_s. commands: one per rotor of the airframe, [0, 1] or kMotorOff (values
	 * outside are clamped, NaN counts as off). wind_ned_m_s: the air's velocity. */
	void step(float dt_s, const float *commands, const matrix::Vector3f &wind_ned_m_s);

	/* Turns the body by an extra body rate for this step on top of its own motion (a gust's
	 * push), before the next step(). */
	void add_rotation(const matrix::Vector3f &angle_rad);

	const BodyState &state() const { return _s; }

	/* Thrust of rotor i now (N). */
	float thrust_n(int i) const;

private:
	Airframe _airframe{};
	float _max_thrust_n[Airframe::kMaxRotors] {};
	float _thrust_per_speed2{0.f};       // N / (rad/s)^2 of a rotor of relative thrust 1
	float _ct_mean{1.f};
	BodyState _s{};
};

} // namespace sim
} // namespace vyr
