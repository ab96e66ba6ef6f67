/*
 * The chip maker's published BMM350 compensation, in single-precision floating point: decoding
 * the one-time-programmable words into compensation values, and compensating one sample.
 */
#pragma once

#include "Bosch_BMM350_registers.hpp"

namespace Bosch_BMM350
{

/* The compensation values of the 32 words of the one-time-programmable memory. */
mag_compensate_vals decode_otp(const uint16_t words[32]);

/*
 * One sample: raw x, y, z (microtesla) and temperature (degC) as read, to the compensated field
 * (microtesla) in out[0..2] and the compensated temperature in out[3].
 */
void compensate(const mag_compensate_vals &c, const float raw[4], float out[4]);

} // namespace Bosch_BMM350
