/**
 * Mathematical constants of the firmware's own. The board's C library does not declare the
 * M_PI family under strict C++17 (it is an extension of some host libraries), so code that
 * builds for both uses these instead.
 */
#pragma once

namespace matrix
{

constexpr double kPi = 3.14159265358979323846;
constexpr double kHalfPi = kPi / 2.0;
constexpr double kQuarterPi = kPi / 4.0;
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kInvSqrt2 = 0.70710678118654752440;

} // namespace matrix
