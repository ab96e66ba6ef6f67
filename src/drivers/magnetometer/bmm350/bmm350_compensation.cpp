/*
 * BMM350 calibration decoding and compensation (see the header).
 */
#include "bmm350_compensation.hpp"

namespace Bosch_BMM350
{
namespace
{

// The n-bit two's-complement value of v.
float sign(uint32_t v, int n)
{
	// Masking first lets callers pass bits above n. With n = 12, 0xFDD is 4061, which reaches
	// 2048, so 4096 is taken off and the result is -35.
	const int32_t value = static_cast<int32_t>(v & ((1u << n) - 1));
	return static_cast<float>(value >= (1 << (n - 1)) ? value - (1 << n) : value);
}

uint32_t low(uint16_t w) { return w & 0xFFu; }
uint32_t high(uint16_t w) { return w >> 8; }

} // namespace

mag_compensate_vals decode_otp(const uint16_t w[32])
{
	mag_compensate_vals c{};
	c.dut_offset_coef.offset_x = sign(w[14] & 0x0FFFu, 12);
	// The top four bits of word 14 move down to bits 11..8 above the low byte of word 15: 0xE000
	// >> 4 plus 0xD4 is 0xED4, which reads as -300.
	c.dut_offset_coef.offset_y = sign(((w[14] & 0xF000u) >> 4) + (w[15] & 0x00FFu), 12);
	// Here the upper four bits already sit at 11..8, so no shift is needed: 0x300 + 0xE8 = 1000.
	c.dut_offset_coef.offset_z = sign((w[15] & 0x0F00u) + (w[16] & 0x00FFu), 12);
	c.dut_offset_coef.t_offs = sign(low(w[13]), 8) / 5.f;

	c.dut_sensit_coef.sens_x = sign(high(w[16]), 8) / 256.f;
	c.dut_sensit_coef.sens_y = sign(low(w[17]), 8) / 256.f + 0.01f;
	c.dut_sensit_coef.sens_z = sign(high(w[17]), 8) / 256.f;
	c.dut_sensit_coef.t_sens = sign(high(w[13]), 8) / 512.f;

	c.dut_tco.tco_x = sign(low(w[18]), 8) / 32.f;
	c.dut_tco.tco_y = sign(low(w[19]), 8) / 32.f;
	c.dut_tco.tco_z = sign(low(w[20]), 8) / 32.f;

	c.dut_tcs.tcs_x = sign(high(w[18]), 8) / 16384.f;
	c.dut_tcs.tcs_y = sign(high(w[19]), 8) / 16384.f;
	c.dut_tcs.tcs_z = sign(high(w[20]), 8) / 16384.f - 0.0001f;

	c.dut_t0 = sign(w[24], 16) / 512.f + 23.f;

	c.cross_axis.cross_x_y = sign(low(w[21]), 8) / 800.f;
	c.cross_axis.cross_y_x = sign(high(w[21]), 8) / 800.f;
	c.cross_axis.cross_z_x = sign(low(w[22]), 8) / 800.f;
	c.cross_axis.cross_z_y = sign(high(w[22]), 8) / 800.f;
	return c;
}

void compensate(const mag_compensate_vals &c, const float raw[4], float out[4])
{
	// The temperature comes first because all three axes are corrected by its distance d from the
	// reference. At d = 0 the tco and tcs terms drop out and only gain and offset act.
	const float t = (1.f + c.dut_sensit_coef.t_sens) * raw[3] + c.dut_offset_coef.t_offs;
	const float d = t - c.dut_t0;

	const float m_x = (raw[0] * (1.f + c.dut_sensit_coef.sens_x) + c.dut_offset_coef.offset_x + c.dut_tco.tco_x * d)
			  / (1.f + c.dut_tcs.tcs_x * d);
	const float m_y = (raw[1] * (1.f + c.dut_sensit_coef.sens_y) + c.dut_offset_coef.offset_y + c.dut_tco.tco_y * d)
			  / (1.f + c.dut_tcs.tcs_y * d);
	const float m_z = (raw[2] * (1.f + c.dut_sensit_coef.sens_z) + c.dut_offset_coef.offset_z + c.dut_tco.tco_z * d)
			  / (1.f + c.dut_tcs.tcs_z * d);

	const float cxy = c.cross_axis.cross_x_y;
	const float cyx = c.cross_axis.cross_y_x;
	const float czx = c.cross_axis.cross_z_x;
	const float czy = c.cross_axis.cross_z_y;
	// Determinant of the x/y pair m_x = x + cxy * y, m_y = cyx * x + y, which the lines below
	// solve. Decoded factors stay within 128 / 800 = 0.16, so k is at least 1 - 0.0256 and the
	// division holds.
	const float k = 1.f - cyx * cxy;

	// All of raw has been read by now, so out may be the same array. The z line removes the solved
	// x and y shares, written out in m_x and m_y.
	out[0] = (m_x - cxy * m_y) / k;
	out[1] = (m_y - cyx * m_x) / k;
	out[2] = m_z + (m_x * (cyx * czy - czx) - m_y * (czy - cxy * czx)) / k;
	out[3] = t;
}

} // namespace Bosch_BMM350
