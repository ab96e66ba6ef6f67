/*
 * BMM150 compensation (see the header).
 */
#include "bmm150_compensation.hpp"

namespace Bosch_BMM150
{
namespace
{

// x and y share their form, with their own pair of trim coefficients.
float compensate_xy(const trim_registers &trim, int16_t value, uint16_t rhall, int8_t dig_1, int8_t dig_2)
{
	if (value == OVERFLOW_XYAXES || rhall == 0 || trim.dig_xyz1 == 0) {
		return 0.f;
	}

	// 0 at the reference resistance, where p vanishes too. With dig_xyz1 6615 and rhall 7000 it is
	// 15482.88 - 16384 = -901.12.
	const float r = static_cast<float>(trim.dig_xyz1) * 16384.f / static_cast<float>(rhall) - 16384.f;
	const float p = static_cast<float>(trim.dig_xy2) * (r * r / 268435456.f) + r * static_cast<float>(trim.dig_xy1) / 16384.f;
	// For x = 1000 at the reference resistance, with dig_x1 3 and dig_x2 26: 1000 * 256 * 186 /
	// 8192 = 5812.5, plus 24, over 16 = 364.78125 uT.
	return ((static_cast<float>(value) * ((p + 256.f) * (static_cast<float>(dig_2) + 160.f))) / 8192.f
		+ static_cast<float>(dig_1) * 8.f) / 16.f;
}

} // namespace

float compensate_x(const trim_registers &trim, int16_t x, uint16_t rhall)
{
	return compensate_xy(trim, x, rhall, trim.dig_x1, trim.dig_x2);
}

float compensate_y(const trim_registers &trim, int16_t y, uint16_t rhall)
{
	return compensate_xy(trim, y, rhall, trim.dig_y1, trim.dig_y2);
}

float compensate_z(const trim_registers &trim, int16_t z, uint16_t rhall)
{
	if (z == OVERFLOW_ZAXIS || trim.dig_z2 == 0 || trim.dig_z1 == 0 || trim.dig_xyz1 == 0 || rhall == 0) {
		return 0.f;
	}

	// The second term vanishes at the reference resistance: z = 500 with dig_z4 12 then leaves 488
	// * 131072.
	const float numerator = (static_cast<float>(z) - static_cast<float>(trim.dig_z4)) * 131072.f
				- static_cast<float>(trim.dig_z3) * (static_cast<float>(rhall) - static_cast<float>(trim.dig_xyz1));
	const float denominator = (static_cast<float>(trim.dig_z2)
				   + static_cast<float>(trim.dig_z1) * static_cast<float>(rhall) / 32768.f) * 4.f;
	return numerator / denominator / 16.f;
}

} // namespace Bosch_BMM150
