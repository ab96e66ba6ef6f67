/*
 * Register-level model of the BMM150 magnetometer (see the header).
 */
#include "bmm150_model.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace bmm150
{
namespace
{

constexpr uint8_t CHIP_ID = 0x40;
constexpr uint8_t DATAX_LSB = 0x42;
constexpr uint8_t RHALL_LSB = 0x48;
constexpr uint8_t STATUS = 0x4A;
constexpr uint8_t POWER_CONTROL = 0x4B;
constexpr uint8_t OP_MODE = 0x4C;
constexpr uint8_t REPXY = 0x51;
constexpr uint8_t REPZ = 0x52;

constexpr uint8_t kOverflow = 0x40;
// Indexed by bits 5:3 of the op mode, so the order follows the rate codes and not the speed.
constexpr uint64_t kOdrPeriods_us[8] {100000, 500000, 166667, 125000, 66667, 50000, 40000, 33333};

// The driver publishes the compensated axes as they are.
constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, 1, 1}};

// Raw x or y giving target microtesla through the maker's compensation.
float raw_xy(const Bmm150Model::Trim &t, float target_ut, int8_t dig_1, int8_t dig_2, float rhall)
{
	// The driver's formula solved backwards for the raw count. With kTrim and a hall count of
	// 6700, r is about -207.9, p about -0.37 and gain about 47547, so 50 uT on x gives (800 - 24)
	// * 8192 / 47547, or 133.7 counts.
	const float r = static_cast<float>(t.xyz1) * 16384.f / rhall - 16384.f;
	const float p = static_cast<float>(t.xy2) * (r * r / 268435456.f) + r * static_cast<float>(t.xy1) / 16384.f;
	const float gain = (p + 256.f) * (static_cast<float>(dig_2) + 160.f);
	return (target_ut * 16.f - static_cast<float>(dig_1) * 8.f) * 8192.f / gain;
}

// The z axis has its own formula, in which z4 is a plain offset in counts. With kTrim and a hall
// count of 6700 the denominator is about 23292, so 50 uT gives about 142.1 + 12 = 154.1 counts.
float raw_z(const Bmm150Model::Trim &t, float target_ut, float rhall)
{
	const float denominator = (static_cast<float>(t.z2) + static_cast<float>(t.z1) * rhall / 32768.f) * 4.f;
	return (target_ut * 16.f * denominator + static_cast<float>(t.z3) * (rhall - static_cast<float>(t.xyz1)))
	       / 131072.f + static_cast<float>(t.z4);
}

} // namespace
} // namespace bmm150

const Bmm150Model::Trim Bmm150Model::kTrim{3, -2, 26, 27, 24747, 763, -60, 12, 29, -3, 6615};

// The chip starts suspended: _powered is false and the registers stay 0 until a write to power
// control calls wake().
Bmm150Model::Bmm150Model() :
	MagnetometerModel("bmm150", *static_cast<I2CDeviceModel *>(this), bmm150::kAxes, 0.003f), _trim(kTrim)
{
	memset(_regs, 0, sizeof(_regs));
}

// On a powered chip the registers change at once; on a suspended one they stay 0 and wake() writes
// the new coefficients later. complete() uses the same _trim, so the data and the coefficients the
// driver reads agree from the next fresh sample on.
void Bmm150Model::set_trim(const Trim &trim)
{
	BusModelLock lock;
	_trim = trim;

	if (_powered) {
		write_trim();
	}
}

void Bmm150Model::set_self_test_passes(bool passes)
{
	BusModelLock lock;
	_self_test_passes = passes;
}

uint32_t Bmm150Model::self_tests() const
{
	BusModelLock lock;
	return _self_tests;
}

// Serves both power-up and soft reset. The op mode is set here without apply_op_mode(), so
// conversions have to be stopped explicitly. The self-test count and the test settings are kept.
void Bmm150Model::wake()
{
	memset(_regs, 0, sizeof(_regs));
	_regs[bmm150::CHIP_ID] = 0x32;
	_regs[bmm150::POWER_CONTROL] = 0x01;
	_regs[bmm150::OP_MODE] = 0x06;
	_regs[bmm150::REPXY] = 0x04;
	_regs[bmm150::REPZ] = 0x0E;
	_self_test_bit = 0;
	write_trim();
	stop_converting();
}

void Bmm150Model::write_trim()
{
	_regs[0x5D] = static_cast<uint8_t>(_trim.x1);
	_regs[0x5E] = static_cast<uint8_t>(_trim.y1);
	_regs[0x62] = static_cast<uint8_t>(_trim.z4 & 0xff);
	_regs[0x63] = static_cast<uint8_t>((_trim.z4 >> 8) & 0xff);
	_regs[0x64] = static_cast<uint8_t>(_trim.x2);
	_regs[0x65] = static_cast<uint8_t>(_trim.y2);
	_regs[0x68] = static_cast<uint8_t>(_trim.z2 & 0xff);
	_regs[0x69] = static_cast<uint8_t>((_trim.z2 >> 8) & 0xff);
	_regs[0x6A] = static_cast<uint8_t>(_trim.z1 & 0xff);
	_regs[0x6B] = static_cast<uint8_t>(_trim.z1 >> 8);
	_regs[0x6C] = static_cast<uint8_t>(_trim.xyz1 & 0xff);
	// The top byte keeps 7 bits, so xyz1 has to stay below 32768 for the driver to see the value
	// complete() uses. 6615 is 0x19D7 and is stored as 0xD7, 0x19.
	_regs[0x6D] = static_cast<uint8_t>((_trim.xyz1 >> 8) & 0x7f);
	_regs[0x6E] = static_cast<uint8_t>(_trim.z3 & 0xff);
	_regs[0x6F] = static_cast<uint8_t>((_trim.z3 >> 8) & 0xff);
	_regs[0x70] = static_cast<uint8_t>(_trim.xy2);
	_regs[0x71] = _trim.xy1;
}

// Has to run after OP_MODE is stored, since it takes both mode and rate from the register. 0x38 is
// normal mode with rate code 7, one sample each 33333 us.
void Bmm150Model::apply_op_mode()
{
	const uint8_t op_mode = _regs[bmm150::OP_MODE];

	switch ((op_mode >> 1) & 0x03) {
	case 0: convert_every(bmm150::kOdrPeriods_us[(op_mode >> 3) & 0x07]); break;

	case 1:
		convert_once(5000);
		break;

	default:
		stop_converting();
		break;
	}
}

// A sample that is not fresh leaves data, hall and status registers as they were, but still raises
// data ready and still ends a forced measurement.
void Bmm150Model::complete(bool fresh, uint32_t missed)
{
	if (fresh) {
		int32_t raw[3];
		bool overflow = false;
		const float rhall = kHallResistance;

		// Held counts replace the whole field calculation, the range check included, so they leave
		// the overflow flag clear.
		if (!held_counts(raw)) {
			const matrix::Vector3f ut = sensed_field(world_state()) * 100.f;
			const float values[3] {
				bmm150::raw_xy(_trim, ut(0), _trim.x1, _trim.x2, rhall),
				bmm150::raw_xy(_trim, ut(1), _trim.y1, _trim.y2, rhall),
				bmm150::raw_z(_trim, ut(2), rhall),
			};

			for (int i = 0; i < 3; i++) {
				const float limit = i < 2 ? 4095.f : 16383.f;
				// Written as a negated comparison so that NaN also counts as beyond the range. The
				// limits stop one short of -4096 and -16384, which are kept for overflow.
				const bool beyond = !(fabsf(values[i]) <= limit);
				overflow = overflow || beyond;
				raw[i] = beyond ? (i < 2 ? -4096 : -16384) : static_cast<int32_t>(roundf(values[i]));
			}
		}

		for (int i = 0; i < 2; i++) {
			// The low 5 bits go above three spare bits, the upper 8 into the next byte: 134 is
			// stored as 0x30, 0x04, plus the self-test bit.
			_regs[bmm150::DATAX_LSB + 2 * i] = static_cast<uint8_t>((raw[i] & 0x1f) << 3 | _self_test_bit);
			_regs[bmm150::DATAX_LSB + 2 * i + 1] = static_cast<uint8_t>((raw[i] >> 5) & 0xff);
		}

		_regs[bmm150::DATAX_LSB + 4] = static_cast<uint8_t>((raw[2] & 0x7f) << 1 | _self_test_bit);
		_regs[bmm150::DATAX_LSB + 5] = static_cast<uint8_t>((raw[2] >> 7) & 0xff);
		_regs[bmm150::RHALL_LSB] = static_cast<uint8_t>((kHallResistance & 0x3f) << 2);
		_regs[bmm150::RHALL_LSB + 1] = static_cast<uint8_t>(kHallResistance >> 6);
		_regs[bmm150::STATUS] = overflow ? bmm150::kOverflow : 0;
	}

	_regs[bmm150::RHALL_LSB] |= 0x01; // data ready

	if (((_regs[bmm150::OP_MODE] >> 1) & 0x03) == 1) {
		_regs[bmm150::OP_MODE] |= 0x06; // a forced measurement ends in sleep mode
	}
}

uint8_t Bmm150Model::read_register(uint8_t reg)
{
	if (!_powered) {
		return reg == bmm150::POWER_CONTROL ? _regs[bmm150::POWER_CONTROL] : 0;
	}

	// The value is taken before the side effect below, and data ready is cleared in the hall LSB,
	// not in the status itself.
	const uint8_t value = _regs[reg];

	if (reg == bmm150::STATUS) {
		_regs[bmm150::RHALL_LSB] &= 0xfe;
	}

	return value;
}

void Bmm150Model::write_register(uint8_t reg, uint8_t value)
{
	if (reg == bmm150::POWER_CONTROL) {
		// Both reset bits must be set. 0x83 resets and wakes the chip; 0x82 is counted as a reset
		// but leaves it suspended. A plain 0x01 to a chip already awake changes nothing.
		if ((value & 0x82) == 0x82) {
			count_soft_reset();
		}

		if (!(value & 0x01)) {
			_powered = false;
			memset(_regs, 0, sizeof(_regs));
			stop_converting();

		} else if (!_powered || (value & 0x82) == 0x82) {
			_powered = true;
			wake();
		}

		return;
	}

	if (!_powered || reg < bmm150::POWER_CONTROL || reg >= 0x5D) {
		return; // suspended, or read-only
	}

	if (reg == bmm150::OP_MODE) {
		if ((value & 0x01) && ((value >> 1) & 0x03) == 0x03) {
			// The self test runs in sleep mode and clears its bit when done.
			_self_tests++;
			_self_test_bit = _self_test_passes ? 1 : 0;

			for (int i = 0; i < 3; i++) {
				// Bit 0 alone changes, so the last measurement stays readable. Later samples carry
				// the same bit until the next self test or wake().
				_regs[bmm150::DATAX_LSB + 2 * i] = static_cast<uint8_t>((_regs[bmm150::DATAX_LSB + 2 * i] & 0xfe) | _self_test_bit);
			}

			value &= 0xfe;
		}

		_regs[bmm150::OP_MODE] = value;
		apply_op_mode();
		return;
	}

	_regs[reg] = value;
}

} // namespace sim
} // namespace vyr
