/*
 * The chip maker's published compensation of the BMM150 in single-precision floating point:
 * one raw axis and the hall resistance, with the chip's trim coefficients, to microtesla.
 * An axis at its overflow value, a hall resistance of 0 or trim coefficients that would divide by
 * 0 give 0.
 */
#pragma once

#include "Bosch_BMM150_registers.hpp"

namespace Bosch_BMM150
{

float compensate_x(const trim_registers &trim, int16_t x, uint16_t rhall);
float compensate_y(const trim_registers &trim, int16_t y, uint16_t rhall);
float compensate_z(const trim_registers &trim, int16_t z, uint16_t rhall);

} // namespace Bosch_BMM150
