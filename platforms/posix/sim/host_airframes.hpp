/*
 * The vehicles the host world can be: what a real vehicle is whatever its flight controller's
 * settings say. Each has its body (mass, inertia, wing and the air's hold on it), its rotors'
 * places, axes and spin, its control surfaces, the thrust of its motors (sized so that a hover
 * takes the hover command on every lifting motor), its wiring (which output pin of the board feeds
 * which ESC and which servo) and its servos' own travel. The world never learns any of it from the
 * firmware: a firmware configured for another vehicle, or with its outputs wired otherwise, flies
 * the vehicle as the real one would, badly.
 *
 *   "quad_x" (the default), body "multicopter": a quadcopter X of 1 kg with arms of 0.21 m (rotors
 *     at +-0.15 m on both axes): front right and rear left turning counter-clockwise, front left
 *     and rear right clockwise; motors 1 to 4 on outputs 1 to 4.
 *   "plane", body "plane": a small fixed-wing plane of 1.6 m span (0.22 m chord, 0.352 m^2) and
 *     1.8 kg; inertia 0.09, 0.07, 0.15 kg m^2; a tractor 0.3 m ahead of the centre of mass of 0.7
 *     of the weight at rest (12.4 N), whose pitch speed is 28 m/s. Lift at zero angle of attack
 *     0.45 (cambered wing set at an incidence: level flight at about 14 m/s with the fuselage
 *     level), 4.6 per rad, the greatest lift 1.07 at 9 degrees (stall at about 9 m/s; the flat
 *     plate takes over around 12 degrees), drag 0.030 plus the induced drag (e 0.8), so about
 *     10 m/s at 4.7 degrees of glide with the motor off and the fuselage level. The motor on
 *     output 1; left aileron, right aileron, elevator and rudder on outputs 2 to 5.
 *   "standard_vtol", body "standard VTOL": a quad-plane of 1.8 m span (0.25 m chord, 0.45 m^2) and
 *     2.5 kg; inertia 0.20, 0.16, 0.32 kg m^2 (booms and lift motors); lift 0.45 at zero angle of
 *     attack, 4.5 per rad, stall as the plane's (at about 9.5 m/s), drag 0.045 (booms and stopped
 *     lift rotors) plus the induced drag (e 0.8). Lift rotors in the quadcopter's pattern on booms
 *     0.3 m ahead and behind, 0.35 m out, on outputs 1 to 4; a pusher 0.4 m behind on output 5,
 *     sized like a lift rotor (11.7 N), of 30 m/s pitch speed (up to about 19 m/s); left aileron,
 *     right aileron, elevator and rudder on outputs 6 to 9.
 *
 * Every motor's ESC has the calibration of motor_commands.hpp; every servo travels from 1000 us
 * to 2000 us around its centre at 1500 us. Each hovers (or, without lifting rotors, sizes its
 * motors) at the command 0.5; each rotor has the thrust share 6.5 and a drag torque of 0.05 m per
 * thrust.
 *
 * Both winged bodies: surfaces of 20 degrees throw, aileron roll 0.20, elevator pitch 0.6, rudder
 * yaw 0.07 per rad; sideslip: side force -0.5 (plane -0.4), roll -0.06 (-0.08), yaw 0.08 (0.07)
 * per rad; damping: roll -0.45, pitch -12, yaw -0.12 per nondimensional rate, roll by yaw rate
 * 0.1, yaw by roll rate -0.03; pitch stiffness -0.5 per rad, no pitching moment at zero angle of
 * attack; rotational damping of the body itself 0.01 N m s (VTOL) and 0.002 N m s (plane).
 */
#pragma once

#include "motor_commands.hpp"
#include "vehicle_dynamics.hpp"

#include <stddef.h>

namespace vyr
{
namespace sim
{

struct HostVehicle {
	const char *name;
	Airframe airframe;
	OutputChannel outputs[MotorCommands::kMaxChannels]; // by output pin, 0-based
};

/* The vehicles, the default first. */
const HostVehicle *host_vehicles(size_t *count);

/* The vehicle of that name, or null. */
const HostVehicle *host_vehicle(const char *name);

/* The vehicle the world is unless told otherwise: the quadcopter. */
const HostVehicle &default_host_vehicle();

} // namespace sim
} // namespace vyr
