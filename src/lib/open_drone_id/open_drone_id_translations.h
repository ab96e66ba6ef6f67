/*
 * Conversions from this system's accuracies, ages and vehicle types to the codes of the Open
 * Drone ID (Remote ID) messages. Pure functions, callable from any thread; used by the Remote ID
 * output of the MAVLink links and of the DroneCAN node.
 */
#pragma once

#include <stdint.h>

namespace open_drone_id_translations
{

/* Aircraft type code of a MAV_TYPE: 15 (other) for 0 and for values above 42, 0 (none) for the
 * types without a counterpart. */
uint8_t odidTypeForMavType(uint8_t mav_type);

/* Speed accuracy code of a speed variance (m/s): 4 below 0.3, 3 below 1, 2 below 3, 1 below 10,
 * else 0 (unknown). */
uint8_t odidSpeedAccForVariance(float s_variance_m_s);

/* Horizontal accuracy code of an eph (m): 12 below 1, 11 below 3, 10 below 10, 9 below 30, else 0. */
uint8_t odidHorAccForEph(float eph);

/* Vertical accuracy code of an epv (m): 6 below 1, 5 below 3, 4 below 10, 3 below 25, 2 below 45,
 * 1 below 150, else 0. */
uint8_t odidVerAccForEpv(float epv);

/* Timestamp accuracy code of an age (us): 1 for each started tenth of a second up to 15; 0 (unknown)
 * from 1.5 s on. */
uint8_t odidTimeForElapsed(uint64_t elapsed_us);

} // namespace open_drone_id_translations
