/*
 * The air's forces on a winged body, as plain functions of plain values (no platform calls): the
 * host world's dynamics add them to the rotors' thrust, the world shows the air data they work from.
 *
 * Air velocity: the body's velocity through the air (its velocity minus the wind), in body axes
 * (FRD): (u, v, w). Airspeed is its length; the angle of attack alpha = atan2(w, u) (positive with
 * the air coming from below the nose); the sideslip beta = asin(v / airspeed) (positive with the
 * air coming from the right).
 *
 * The wing: lift and drag act in the body's x-z plane and come from the flow in that plane (the
 * x-z part of the air velocity): lift coefficient cl0 + cl_alpha * alpha, drag coefficient
 * cd0 + cl^2 / (pi e AR), blended past the stall angle into a flat plate's (normal force
 * coefficient 1.2 sin(alpha)) by a sigmoid of the given sharpness, so that lift falls off above
 * the critical angle, in a flow from below or from behind. Side force, rolling and yawing moments
 * come from the whole airspeed: side force cy_beta sin(beta); roll cl_beta sin(beta) plus the roll
 * and yaw rates' damping (per p b / 2V, r b / 2V) plus the ailerons; pitch cm0 + cm_alpha
 * sin(alpha) plus the pitch rate's damping (per q c / 2V) plus the elevator; yaw cn_beta sin(beta)
 * plus the rates' damping plus the rudder. Moments about the centre of mass, body axes.
 *
 * Control surfaces: a deflection of 1 is the full throw (max_deflection_rad) in the direction
 * that gives a positive moment about its axis: ailerons roll right, the elevator pitches up, the
 * rudder yaws right (the sense the control allocator's torque columns of a standard tail assume:
 * left aileron -roll, right aileron +roll, elevator +pitch, rudder +yaw).
 */
#pragma once

#include <matrix/math.hpp>

namespace vyr
{
namespace sim
{

struct Wing {
	float area_m2;
	float span_m;
	float chord_m;              // mean aerodynamic chord
	float cl0;                  // lift coefficient at zero angle of attack (camber and incidence)
	float cl_alpha;             // per rad
	float alpha_stall_rad;      // critical angle: the linear lift curve hands over to the plate's
	float stall_sharpness;      // of the sigmoid blend, per rad
	float cd0;                  // parasitic drag of the whole body
	float oswald;               // span efficiency
	float cy_beta;              // side force per rad of sideslip
	float cl_beta, cl_p, cl_r;  // roll
	float cm0, cm_alpha, cm_q;  // pitch
	float cn_beta, cn_p, cn_r;  // yaw
	float cl_aileron;           // roll per rad of aileron (the pair)
	float cm_elevator;          // pitch per rad of elevator
	float cn_rudder;            // yaw per rad of rudder
	float max_deflection_rad;   // full throw of every surface
};

/* Surface deflections, -1..1 of the full throw, each in the sense of a positive moment. */
struct SurfaceControls {
	float aileron;
	float elevator;
	float rudder;
};

struct AirData {
	float airspeed_m_s;
	float alpha_rad;
	float beta_rad;
};

/* Airspeed, angle of attack and sideslip of an air velocity in body axes; zero angles below
 * 1 mm/s of airspeed. */
AirData air_data(const matrix::Vector3f &air_velocity_body);

/* Air density (kg/m^3) of dry air at a pressure and temperature. */
float air_density(float pressure_pa, float temperature_degc);

/* Lift and drag coefficients of the wing at an angle of attack (any angle, -pi..pi). */
void lift_drag_coefficients(const Wing &wing, float alpha_rad, float *cl, float *cd);

/* The wing's force and moment on the body (body axes, N and N m) at an air velocity (body axes),
 * body rate (rad/s), air density and surface deflections. */
void wing_force_and_moment(const Wing &wing, const matrix::Vector3f &air_velocity_body,
			   const matrix::Vector3f &rate_rad_s, float density_kg_m3, const SurfaceControls &surfaces,
			   matrix::Vector3f *force_n, matrix::Vector3f *moment_n_m);

/* The control surface types of the control allocator (CA_SV_CSn_TYPE) the world gives an
 * aerodynamic effect; other types (flaps, spoilers, V- and A-tails, air brakes, steering) move
 * nothing. */
enum class SurfaceType : int {
	LeftAileron = 1,
	RightAileron = 2,
	Elevator = 3,
	Rudder = 4,
	LeftElevon = 5,
	RightElevon = 6,
	SingleChannelAileron = 15,
};

/* Adds a surface of the given type (CA_SV_CSn_TYPE value) commanded to deflection (-1..1, the
 * servo's command) to the controls: an aileron of a pair and an elevon carry half the roll, a
 * left aileron or elevon rolls left when positive; elevons carry half the pitch. Deflections
 * beyond the full throw are clipped; a NaN moves nothing. */
void add_surface(int type, float deflection, SurfaceControls *controls);

} // namespace sim
} // namespace vyr
