/*
 * The true motion of a vehicle for the filter accuracy harness, from analytic segments with
 * continuous position, velocity and acceleration: rest on the ground, a climb, a circuit flown
 * at 5 to 10 m/s (a circle whose speed swings, banked up to about 30 degrees, the heading turning
 * with it), a hover with heading spins, a descent and the landed vehicle. The attitude follows
 * the thrust direction (the specific force) with the commanded heading, as a multicopter flies.
 *
 * Local north-east-down frame around the take-off point; pure functions of time, no state.
 */
#pragma once

#include <matrix/math.hpp>

namespace estimator
{
namespace accuracy
{

struct TruthSample {
	double t{0.0};                  // s since the start
	matrix::Vector3<double> pos{};         // NED, m
	matrix::Vector3f vel{};         // NED, m/s
	matrix::Vector3f acc{};         // NED, m/s^2 (the local acceleration, without gravity)
	matrix::Quatf q{1.f, 0.f, 0.f, 0.f}; // body to earth
	float yaw{0.f};                 // commanded heading, rad
	bool in_air{false};
	bool at_rest{true};
};

struct FlightPlan {
	double rest_s{60.0};            // on the ground before take-off
	float heading{0.5f};            // rad, on the ground and at the start of the circuit
	float climb_height{20.f};       // m
	float climb_speed{2.f};         // m/s, the peak of the smooth climb
	float radius{20.f};             // m, of the circuit
	float speed_min{5.f};           // m/s
	float speed_max{10.f};          // m/s
	double speed_period_s{20.0};    // of the speed swing
	int speed_periods{2};           // the circuit's duration in swings
	double ramp_s{5.0};             // speeding up into and slowing down out of the circuit
	double spin_s{10.0};            // one full heading turn in the hover (one each way)
	double landed_s{10.0};          // on the ground after the landing

	// The air: a steady wind and, for a multicopter, the drag it feels: bluff-body drag (quadratic
	// in the air-relative speed, the ballistic coefficient in kg/m^2) and rotor momentum drag
	// (linear, 1/s) along the body x and y axes. The thrust then holds the drag too, which tilts
	// the attitude, and the accelerometer measures the drag in body x and y. Off at 0.
	matrix::Vector2f wind{};        // north, east, m/s
	float drag_bcoef{0.f};          // kg/m^2
	float drag_mcoef{0.f};          // 1/s
	float air_density{1.225f};      // kg/m^3
};

class FlightTruth
{
public:
	explicit FlightTruth(const FlightPlan &plan);

	TruthSample at(double t) const;

	const FlightPlan &plan() const { return _plan; }

	double duration() const { return _t_end; }
	double takeOffTime() const { return _t_climb; }
	double circuitStart() const { return _t_circuit; }
	double circuitEnd() const { return _t_hover; }
	double landingTime() const { return _t_landed; }

private:
	// Kinematics along the circle: angle, rate and angular acceleration at time t in the circuit.
	void circle(double t, double &theta, double &rate, double &accel) const;

	FlightPlan _plan;
	double _t_climb, _t_circuit, _t_cruise, _t_slow, _t_hover, _t_descent, _t_landed, _t_end;
	double _climb_duration, _descent_duration;
	double _theta_cruise{0.0};    // circle angle at the end of the ramp-up
	double _theta_slow{0.0};      // at the start of the slow-down
	double _theta_end{0.0};       // at the end of the circuit
};

/* Attitude of a body whose thrust carries the specific force `specific_force` (NED) at `yaw`. */
matrix::Quatf attitudeFromThrust(const matrix::Vector3f &specific_force, float yaw);

/* Drag specific force in body axes (z zero) of the plan's drag model for the air-relative
 * velocity `air_vel_body` (body axes, m/s). */
matrix::Vector3f dragSpecificForce(const FlightPlan &plan, const matrix::Vector3f &air_vel_body);

} // namespace accuracy
} // namespace estimator
