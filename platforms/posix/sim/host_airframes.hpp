/*
 * The bodies the host world flies, chosen by the control allocator's airframe (CA_AIRFRAME): what
 * the parameters do not say about an aircraft (mass, inertia, wing and the air's hold on it). The
 * rotors' places and the surfaces' types come from the parameters (motor_commands.hpp).
 *
 *   CA_AIRFRAME 1, "plane": a small fixed-wing plane of 1.6 m span (0.22 m chord, 0.352 m^2) and
 *     1.8 kg; inertia 0.09, 0.07, 0.15 kg m^2; a tractor or pusher of 0.7 of the weight at rest
 *     (12.4 N), whose pitch speed is 28 m/s. Lift at zero angle of attack 0.45 (cambered wing set
 *     at an incidence: level flight at about 14 m/s with the fuselage level), 4.6 per rad, the
 *     greatest lift 1.07 at 9 degrees (stall at about 9 m/s; the flat plate takes over around 12
 *     degrees), drag 0.030 plus the induced drag (e 0.8), so about 10 m/s at 4.7 degrees of glide
 *     with the motor off and the fuselage level.
 *   CA_AIRFRAME 2, "standard VTOL": a quad-plane of 1.8 m span (0.25 m chord, 0.45 m^2) and 2.5 kg;
 *     inertia 0.20, 0.16, 0.32 kg m^2 (booms and lift motors); lift 0.45 at zero angle of attack,
 *     4.5 per rad, stall as the plane's (at about 9.5 m/s), drag 0.045 (booms and stopped lift rotors)
 *     plus the induced drag (e 0.8); propellers of 30 m/s pitch speed (a pusher sized like a lift
 *     rotor, 11.7 N at MPC_THR_HOVER 0.5, flies it at up to about 19 m/s).
 *   Any other value: the multicopter of 1 kg, without a wing.
 *
 * Both winged bodies: surfaces of 20 degrees throw, aileron roll 0.20, elevator pitch 0.6, rudder
 * yaw 0.07 per rad; sideslip: side force -0.5 (plane -0.4), roll -0.06 (-0.08), yaw 0.08 (0.07)
 * per rad; damping: roll -0.45, pitch -12, yaw -0.12 per nondimensional rate, roll by yaw rate
 * 0.1, yaw by roll rate -0.03; pitch stiffness -0.5 per rad, no pitching moment at zero angle of
 * attack; rotational damping of the body itself 0.01 N m s (VTOL) and 0.002 N m s (plane).
 */
#pragma once

#include "vehicle_dynamics.hpp"

namespace vyr
{
namespace sim
{

/* The body of the host airframe for a CA_AIRFRAME value. */
Body host_body(int ca_airframe);

} // namespace sim
} // namespace vyr
