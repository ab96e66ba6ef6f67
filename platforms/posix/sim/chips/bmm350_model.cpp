/*
 * Register-level model of the BMM350 magnetometer (see the header).
 */
#include "bmm350_model.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace bmm350
{
namespace
{

constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t AGGR_SET = 0x04;
constexpr uint8_t AXIS_EN = 0x05;
constexpr uint8_t PMU_CMD = 0x06;
constexpr uint8_t PMU_STATUS_0 = 0x07;
constexpr uint8_t DATA = 0x31;
constexpr uint8_t OTP_CMD = 0x50;
constexpr uint8_t OTP_DATA_MSB = 0x52;
constexpr uint8_t OTP_DATA_LSB = 0x53;
constexpr uint8_t OTP_STATUS = 0x55;
constexpr uint8_t SELF_TEST = 0x60;
constexpr uint8_t CMD = 0x7E;

constexpr uint8_t kPwrNormal = 0x08;
constexpr uint8_t kAvgOverwritten = 0x04;

// Microtesla per count of x, y, z and degC per count of the temperature.
constexpr float kLsb[4] {0.0070699784f, 0.0070699784f, 0.0071749641f, 0.00098128186f};

// This model's calibration, as whole numbers in the memory's fields.
constexpr int kOffset[3] {-35, 20, -12};      // uT
constexpr int kTOffs = 5;                     // / 5 degC
constexpr int kSens[3] {4, -3, 6};            // / 256 (y: + 0.01)
constexpr int kTSens = -3;                    // / 512
constexpr int kTco[3] {10, -8, 5};            // / 32
constexpr int kTcs[3] {20, -15, 9};           // / 16384 (z: - 0.0001)
constexpr int kT0 = 1024;                     // / 512 + 23 degC
constexpr int kCross[4] {8, -6, 4, -5};       // x_y, y_x, z_x, z_y, / 800

// Cut a signed number to its two's-complement field, so that negative values do not spill into the
// neighbouring field: -3 becomes 0xFD, -35 becomes 0xFDD.
uint16_t u8(int v) { return static_cast<uint16_t>(v & 0xff); }
uint16_t u12(int v) { return static_cast<uint16_t>(v & 0xfff); }

// The driver publishes the compensated axes as they are.
constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, 1, 1}};

// Each code doubles the period: code 2 is 2500 us, code 4 is 10000 us and code 10 is 640000 us.
// Codes outside 2..10 give 0.
uint64_t period_us(uint8_t odr)
{
	return odr >= 2 && odr <= 10 ? 2500ull << (odr - 2) : 0;
}

} // namespace
} // namespace bmm350

Bmm350Model::Bmm350Model() :
	MagnetometerModel("bmm350", *static_cast<I2CDeviceModel *>(this), bmm350::kAxes, 0.002f)
{
	// Packs the calibration the way the driver unpacks it. The 12-bit offsets are split over words
	// 14 to 16: x = 0xFDD and the high nibble of y = 0x014 make word 14 0x0FDD, the high nibble of
	// z = 0xFF4 and the low byte of y make word 15 0x0F14, and the low byte of z shares word 16
	// with the x sensitivity, 0x04F4.
	_otp[13] = static_cast<uint16_t>(bmm350::u8(bmm350::kTSens) << 8 | bmm350::u8(bmm350::kTOffs));
	_otp[14] = static_cast<uint16_t>((bmm350::u12(bmm350::kOffset[1]) & 0xf00) << 4 | bmm350::u12(bmm350::kOffset[0]));
	_otp[15] = static_cast<uint16_t>((bmm350::u12(bmm350::kOffset[2]) & 0xf00) | (bmm350::u12(bmm350::kOffset[1]) & 0xff));
	_otp[16] = static_cast<uint16_t>(bmm350::u8(bmm350::kSens[0]) << 8 | (bmm350::u12(bmm350::kOffset[2]) & 0xff));
	_otp[17] = static_cast<uint16_t>(bmm350::u8(bmm350::kSens[2]) << 8 | bmm350::u8(bmm350::kSens[1]));

	for (int i = 0; i < 3; i++) {
		_otp[18 + i] = static_cast<uint16_t>(bmm350::u8(bmm350::kTcs[i]) << 8 | bmm350::u8(bmm350::kTco[i]));
	}

	_otp[21] = static_cast<uint16_t>(bmm350::u8(bmm350::kCross[1]) << 8 | bmm350::u8(bmm350::kCross[0]));
	_otp[22] = static_cast<uint16_t>(bmm350::u8(bmm350::kCross[3]) << 8 | bmm350::u8(bmm350::kCross[2]));
	_otp[24] = static_cast<uint16_t>(bmm350::kT0);
	power_on();
}

// Runs at construction and on soft reset. It powers the memory up again, but leaves its words, a
// held temperature and the other test settings alone.
void Bmm350Model::power_on()
{
	memset(_regs, 0, sizeof(_regs));
	_regs[bmm350::CHIP_ID] = 0x33;
	_regs[0x03] = 0x07; // pad drive
	_regs[bmm350::AGGR_SET] = 0x14;
	_regs[bmm350::AXIS_EN] = 0x07;
	_otp_powered = true;
	_mode = 0;
	_normal = false;
	stop_converting();
}

// Changes what the driver reads from the memory, not the counts: complete() works from the
// constants above. The index wraps at 32 words.
void Bmm350Model::set_otp_word(int index, uint16_t word)
{
	BusModelLock lock;
	_otp[index & 31] = word;
}

uint16_t Bmm350Model::otp_word(int index) const
{
	BusModelLock lock;
	return _otp[index & 31];
}

void Bmm350Model::set_otp_answers(bool answers)
{
	BusModelLock lock;
	_otp_answers = answers;
}

// The held value replaces the temperature output alone; the field counts are still worked out at
// the world's temperature. A soft reset does not end the hold.
void Bmm350Model::hold_temperature_counts(int32_t counts)
{
	BusModelLock lock;
	_hold_temperature = true;
	_temperature_counts = counts;
}

void Bmm350Model::set_self_test_response(float microtesla)
{
	BusModelLock lock;
	_self_test_response_ut = microtesla;
}

// The dummies count towards len, so a caller that wants the 12 data bytes has to read 14. With len
// below 2 nothing is left for the registers.
int Bmm350Model::i2c_read(uint8_t *data, size_t len)
{
	const size_t dummies = len < 2 ? len : 2;
	memset(data, 0, dummies);
	return I2CRegisterModel::i2c_read(data + dummies, len - dummies);
}

void Bmm350Model::complete(bool fresh, uint32_t missed)
{
	if (!fresh) {
		return; // the data stay
	}

	const WorldState w = world_state();

	// The calibration's values.
	const float t_offs = bmm350::kTOffs / 5.f;
	const float t_sens = bmm350::kTSens / 512.f;
	const float sens[3] {bmm350::kSens[0] / 256.f, bmm350::kSens[1] / 256.f + 0.01f, bmm350::kSens[2] / 256.f};
	const float tcs[3] {bmm350::kTcs[0] / 16384.f, bmm350::kTcs[1] / 16384.f, bmm350::kTcs[2] / 16384.f - 0.0001f};
	const float cxy = bmm350::kCross[0] / 800.f, cyx = bmm350::kCross[1] / 800.f, czx = bmm350::kCross[2] / 800.f, czy = bmm350::kCross[3] / 800.f;

	// Temperature: the compensation's inverse, then 25.49 degC away from 0.
	const float t = w.temperature_degc;
	// At 25 degC: (25 - 1) / 0.99414 = 24.14, moved away from 0 to 49.63, which is about 50578
	// counts. Zero gets no shift.
	float t_raw = (t - t_offs) / (1.f + t_sens);
	t_raw += t_raw > 0.f ? 25.49f : (t_raw < 0.f ? -25.49f : 0.f);
	int32_t counts[4];
	counts[3] = _hold_temperature ? _temperature_counts : to_counts(t_raw, bmm350::kLsb[3], -8388608, 8388607);

	// The temperature is filled in above, so it is valid whether or not the axis counts are held.
	if (!held_counts(counts)) {
		const matrix::Vector3f b = sensed_field(w) * 100.f; // microtesla
		// Distance from the calibration's reference temperature, 1024 / 512 + 23 = 25 degC; at
		// that temperature both temperature corrections vanish.
		const float d = t - (bmm350::kT0 / 512.f + 23.f);
		const float k = 1.f - cyx * cxy;
		float m[3];
		// Undoes the cross-axis correction. A field of 20, 40 uT on x, y becomes 20 + 0.01 * 40 =
		// 20.4 and 40 - 0.0075 * 20 = 39.85. The z line needs these mixed values, not b, because
		// the compensation takes z's share from them.
		m[0] = b(0) + cxy * b(1);
		m[1] = b(1) + cyx * b(0);
		m[2] = b(2) - (m[0] * (cyx * czy - czx) - m[1] * (czy - cxy * czx)) / k;

		// Applied after the mixing, so the z count does not move, and before the scaling, so the
		// response is in compensated microtesla. It lasts as long as the setting stays in the
		// register.
		switch (_regs[bmm350::SELF_TEST]) {
		case 0x0D: m[0] += _self_test_response_ut; break;

		case 0x0B: m[0] -= _self_test_response_ut; break;

		case 0x15: m[1] += _self_test_response_ut; break;

		case 0x13: m[1] -= _self_test_response_ut; break;

		default: break;
		}

		for (int i = 0; i < 3; i++) {
			// The compensation's steps in reverse order: temperature gain, offset, temperature
			// offset, then sensitivity. At 25 degC an x of 20.4 uT gives (20.4 + 35) / 1.015625 =
			// 54.55, about 7715 counts.
			const float raw = (m[i] * (1.f + tcs[i] * d) - static_cast<float>(bmm350::kOffset[i]) - bmm350::kTco[i] / 32.f * d) / (1.f + sens[i]);
			counts[i] = to_counts(raw, bmm350::kLsb[i], -8388608, 8388607);
		}
	}

	for (int i = 0; i < 4; i++) {
		_regs[bmm350::DATA + 3 * i] = static_cast<uint8_t>(counts[i] & 0xff);
		_regs[bmm350::DATA + 3 * i + 1] = static_cast<uint8_t>((counts[i] >> 8) & 0xff);
		_regs[bmm350::DATA + 3 * i + 2] = static_cast<uint8_t>((counts[i] >> 16) & 0xff);
	}

	if (!_normal) {
		_mode = 0; // a forced measurement ends in suspend
	}
}

uint8_t Bmm350Model::read_register(uint8_t reg)
{
	if (reg == bmm350::PMU_STATUS_0) {
		// Built at each read from the mode state; the register itself holds just the averaging
		// flag. The cast drops bits above 7, so command 9 shows the same mode bits as command 1,
		// and both read 0x28 in normal mode with no flag.
		return static_cast<uint8_t>(_mode << 5 | (_normal ? bmm350::kPwrNormal : 0) | (_regs[bmm350::PMU_STATUS_0] & bmm350::kAvgOverwritten));
	}

	return _regs[reg];
}

// Rate and averaging come from AGGR_SET at the time of the command. Writing that register alone
// therefore does not change a running schedule; command 2 or a new normal command does.
void Bmm350Model::pmu_command(uint8_t command)
{
	const uint8_t aggr = _regs[bmm350::AGGR_SET];
	const uint8_t odr = aggr & 0x0f;
	const uint8_t avg = (aggr >> 4) & 0x03;

	switch (command) {
	case 0: // suspend
		_normal = false;
		_mode = 0;
		stop_converting();
		break;

	case 1: // normal
	case 9:
		_normal = true;
		_mode = command;
		convert_every(bmm350::period_us(odr));
		break;

	case 2: { // take the rate and averaging
			// Averaging the rate leaves no time for is flagged.
			const bool too_much = (odr == 2 && avg > 0) || (odr == 3 && avg > 1) || (odr == 4 && avg > 2);
			_regs[bmm350::PMU_STATUS_0] = too_much ? bmm350::kAvgOverwritten : 0;

			// The reported mode is left as it was, and a chip in suspend does not start converting
			// here.
			if (_normal) {
				convert_every(bmm350::period_us(odr));
			}
		}
		break;

	case 3: // forced
	case 4:
		_normal = false;
		_mode = command;
		// Ends a running schedule first, so that one sample follows, 2000 us later.
		stop_converting();
		convert_once(2000);
		break;

	case 5: // flux-guide reset
	case 6:
		// The resets change the reported mode and leave _normal and the conversion schedule
		// untouched.
		_mode = 5;
		break;

	case 7: // bit reset
	case 8:
		_mode = 7;
		break;

	default:
		break;
	}
}

void Bmm350Model::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case bmm350::CMD:
		if (value == 0xB6) {
			count_soft_reset();
			power_on();
		}

		break;

	case bmm350::PMU_CMD:
		_regs[bmm350::PMU_CMD] = value;
		pmu_command(value);
		break;

	case bmm350::OTP_CMD:
		_regs[bmm350::OTP_CMD] = value;

		if (value & 0x80) {
			// The memory stays off until power_on(), so later reads get zeros with status 0.
			_otp_powered = false;

		} else if (value & 0x20) {
			// Bits 4:0 select the word: 0x2D reads word 13, 0xFD05, as 0xFD and 0x05. A memory
			// that does not answer clears data and status, so no result of an earlier read
			// remains.
			const bool answers = _otp_powered && _otp_answers;
			_regs[bmm350::OTP_DATA_MSB] = answers ? static_cast<uint8_t>(_otp[value & 0x1f] >> 8) : 0;
			_regs[bmm350::OTP_DATA_LSB] = answers ? static_cast<uint8_t>(_otp[value & 0x1f] & 0xff) : 0;
			_regs[bmm350::OTP_STATUS] = answers ? 0x01 : 0x00;
		}

		break;

	case bmm350::CHIP_ID:
	case bmm350::PMU_STATUS_0:
	case bmm350::OTP_DATA_MSB:
	case bmm350::OTP_DATA_LSB:
	case bmm350::OTP_STATUS:
		break; // read-only

	default:
		// The data block, three bytes for each of the four channels, is read-only as well.
		if (reg >= bmm350::DATA && reg < bmm350::DATA + 12) {
			break;
		}

		_regs[reg] = value;
		break;
	}
}

} // namespace sim
} // namespace vyr
