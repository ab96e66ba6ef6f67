/*
 * The BMP388's integer compensation of one conversion. Signed 64-bit arithmetic throughout;
 * every division truncates toward zero, as C++ integer division does.
 */
#include "bmp388_registers.hpp"

void bmp3_parse_calib_data(const uint8_t *b, bmp3_reg_calib_data *calib)
{
	// The shift binds tighter than the OR, so the byte at the lower index is the low half: 0x80,
	// 0x6A gives 0x6A80 = 27264.
	const auto u16 = [b](int i) { return static_cast<uint16_t>(b[i] | b[i + 1] << 8); };
	calib->par_t1 = u16(0);
	calib->par_t2 = u16(2);
	calib->par_t3 = static_cast<int8_t>(b[4]);
	// The cast restores the sign: 0xF79A is 63386 unsigned and -2150 as int16_t. The single byte
	// at offset 4 leaves the next 16-bit values at odd offsets, so they are assembled byte by
	// byte.
	calib->par_p1 = static_cast<int16_t>(u16(5));
	calib->par_p2 = static_cast<int16_t>(u16(7));
	calib->par_p3 = static_cast<int8_t>(b[9]);
	calib->par_p4 = static_cast<int8_t>(b[10]);
	calib->par_p5 = u16(11);
	calib->par_p6 = u16(13);
	calib->par_p7 = static_cast<int8_t>(b[15]);
	calib->par_p8 = static_cast<int8_t>(b[16]);
	calib->par_p9 = static_cast<int16_t>(u16(17));
	calib->par_p10 = static_cast<int8_t>(b[19]);
	calib->par_p11 = static_cast<int8_t>(b[20]);
	calib->t_lin = 0;
}

uint8_t bmp3_calib_crc(const uint8_t *data, unsigned len)
{
	uint8_t crc = 0xFF;

	for (unsigned i = 0; i < len; i++) {
		crc ^= data[i];

		for (int bit = 0; bit < 8; bit++) {
			crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x1D) : static_cast<uint8_t>(crc << 1);
		}
	}

	return crc;
}

namespace
{

int64_t compensate_temperature(const bmp3_uncomp_data &uncomp, bmp3_reg_calib_data *calib)
{
	const int64_t d1 = static_cast<int64_t>(uncomp.temperature) - 256 * static_cast<int64_t>(calib->par_t1);
	const int64_t d2 = static_cast<int64_t>(calib->par_t2) * d1;
	const int64_t d3 = d1 * d1;
	const int64_t d4 = d3 * calib->par_t3;
	const int64_t d5 = d2 * 262144 + d4;
	calib->t_lin = d5 / 4294967296LL;
	// t_lin counts 1/65536 degC, so x 100 / 65536 shortens to x 25 / 16384: 1638400 (25 degC)
	// gives 2500.
	return calib->t_lin * 25 / 16384;
}

// Evaluates a cubic in the raw pressure: its offset, slope (sensitivity) and square term depend on
// t_lin, its cubic term does not.
uint64_t compensate_pressure(const bmp3_uncomp_data &uncomp, const bmp3_reg_calib_data &calib)
{
	const int64_t t_lin = calib.t_lin;
	const int64_t raw = uncomp.pressure;

	const int64_t p1 = t_lin * t_lin;
	const int64_t p2 = p1 / 64;
	const int64_t p3 = p2 * t_lin / 256;

	const int64_t offset = calib.par_p5 * 140737488355328LL + calib.par_p8 * p3 / 32 + calib.par_p7 * p1 * 16
			       + calib.par_p6 * t_lin * 4194304;
	const int64_t sensitivity = (calib.par_p1 - 16384) * 70368744177664LL + calib.par_p4 * p3 / 32
				    + calib.par_p3 * p1 * 4 + (calib.par_p2 - 16384) * t_lin * 2097152;

	// Dividing first avoids an overflow: with par_p1 = -2150 the first term of sensitivity alone
	// is about -1.3e18, which leaves no room for a 24-bit factor.
	const int64_t q1 = sensitivity / 16777216 * raw;
	const int64_t q4 = (calib.par_p10 * t_lin + 65536 * static_cast<int64_t>(calib.par_p9)) * raw / 8192;
	// Dividing by 10 before the product keeps it within 64 bits.
	const int64_t q5 = raw * (q4 / 10) / 512 * 10;
	const int64_t q3 = calib.par_p11 * raw * raw / 65536 * raw / 128;

	const int64_t sum = offset / 4 + q1 + q5 + q3;
	// sum counts 1/2^42 Pa. The cast has to come before the product: for 125000 Pa, sum x 25 is
	// about 1.37e19, above the signed 64-bit limit of 9.22e18 but within the unsigned one.
	return static_cast<uint64_t>(sum) * 25 / 1099511627776ULL;
}

} // namespace

void bmp3_compensate_data(const bmp3_uncomp_data &uncomp, bmp3_reg_calib_data *calib, bmp3_data *comp)
{
	comp->temperature = compensate_temperature(uncomp, calib);
	comp->pressure = compensate_pressure(uncomp, *calib);
}
