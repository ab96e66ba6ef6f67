/*
 * Register-level model of the IST8310 magnetometer (see the header).
 */
#include "ist8310_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace ist8310
{
namespace
{

// Runs one timed measurement per request: writing 1 to CNTL1 schedules it, and complete() stores
// field and temperature, raises the flags and returns CNTL1 to 0. No periodic conversion is
// started here, so complete() has no use for missed. The registers can be reached through the chip
// itself or through the object from stray(), and _lost decides which of the two acknowledges.
constexpr uint8_t WAI = 0x00;
constexpr uint8_t STAT1 = 0x02;
constexpr uint8_t DATAXL = 0x03;
constexpr uint8_t DATAZH = 0x08;
constexpr uint8_t CNTL1 = 0x0A;
constexpr uint8_t CNTL2 = 0x0B;
constexpr uint8_t TEMPL = 0x1C;
constexpr uint8_t TEMPH = 0x1D;

constexpr uint8_t kDrdy = 0x01;
constexpr uint8_t kDor = 0x02;
constexpr uint64_t kConversion_us = 6000;

// The driver publishes x, y, -z.
constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, 1, -1}};

} // namespace
} // namespace ist8310

Ist8310Model::Ist8310Model() :
	MagnetometerModel("ist8310", *static_cast<I2CDeviceModel *>(this), ist8310::kAxes, 0.002f)
{
	power_on();
}

void Ist8310Model::power_on()
{
	memset(_regs, 0, sizeof(_regs));
	_regs[ist8310::WAI] = 0x10;
}

void Ist8310Model::lose_address()
{
	BusModelLock lock;
	_lost = true;
}

bool Ist8310Model::i2c_acknowledges()
{
	return !_lost;
}

void Ist8310Model::complete(bool fresh, uint32_t missed)
{
	if (fresh) {
		const WorldState w = world_state();
		int32_t counts[3];
		conversion_counts(w, 1.f / kCountsPerGauss, INT16_MIN, INT16_MAX, counts);
		put16_le(&_regs[ist8310::DATAXL], counts);

		// 1 count per degree around 25 degC.
		const int16_t temperature = static_cast<int16_t>(w.temperature_degc - 25.f);
		// The cast above cuts toward zero and a negative value stays in two's complement: 20 degC
		// gives -5, stored as 0xFB here and 0xFF in the high byte.
		_regs[ist8310::TEMPL] = static_cast<uint8_t>(temperature & 0xff);
		_regs[ist8310::TEMPH] = static_cast<uint8_t>((temperature >> 8) & 0xff);
	}

	// Tests the flag before it is set again below, so only data left unread counts as overrun.
	if (_regs[ist8310::STAT1] & ist8310::kDrdy) {
		_regs[ist8310::STAT1] |= ist8310::kDor;
	}

	_regs[ist8310::STAT1] |= ist8310::kDrdy;
	_regs[ist8310::CNTL1] = 0; // back to standby
}

uint8_t Ist8310Model::read_register(uint8_t reg)
{
	const uint8_t value = _regs[reg];

	if (reg == ist8310::DATAZH) {
		_regs[ist8310::STAT1] &= static_cast<uint8_t>(~(ist8310::kDrdy | ist8310::kDor));
	}

	return value;
}

void Ist8310Model::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case ist8310::CNTL1:
		_regs[ist8310::CNTL1] = value & 0x0f;

		if ((value & 0x0f) == 0x01) {
			convert_once(ist8310::kConversion_us);
		}

		break;

	case ist8310::CNTL2:
		if (value & 0x01) {
			count_soft_reset();
			// The reset may have arrived through the stray device; clearing the flag makes the
			// chip answer at its own address again. power_on() touches neither this flag nor the
			// conversion timer, hence the separate steps.
			_lost = false;
			power_on();
			stop_converting();

		} else {
			_regs[ist8310::CNTL2] = value;
		}

		break;

	case ist8310::WAI:
	case ist8310::STAT1:
	case ist8310::TEMPL:
	case ist8310::TEMPH:
		break; // read-only

	default:
		if (reg >= ist8310::DATAXL && reg <= ist8310::DATAZH) {
			break;
		}

		_regs[reg] = value;
		break;
	}
}

} // namespace sim
} // namespace vyr
