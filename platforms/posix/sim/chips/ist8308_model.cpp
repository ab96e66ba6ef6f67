/*
 * Register-level model of the IST8308 magnetometer (see the header).
 */
#include "ist8308_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace ist8308
{
namespace
{

// Answers register accesses from a byte array and turns mode writes into timed conversions kept by
// the base class. transaction_start() runs catch_up(), which calls complete() when a conversion is
// due, so the registers are brought up to date first. complete() loads the data and raises the
// status flags; reading the last data byte clears them. Bit 1 of register 0x20 gates this: while
// it is set, a written mode is stored but starts nothing.
constexpr uint8_t WAI = 0x00;
constexpr uint8_t STAT = 0x10;
constexpr uint8_t DATAXL = 0x11;
constexpr uint8_t DATAZH = 0x16;
constexpr uint8_t CNTL2 = 0x31;
constexpr uint8_t CNTL3 = 0x32;

constexpr uint8_t kDrdy = 0x01;
constexpr uint8_t kDor = 0x02;

uint64_t period_us(uint8_t mode)
{
	switch (mode) {
	case 0x02: return 100000;

	case 0x04: return 50000;

	case 0x06: return 20000;

	case 0x08: return 10000;

	case 0x0A: return 5000;

	default: return 0;
	}
}

// The driver publishes x, y, -z.
constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, 1, -1}};

} // namespace
} // namespace ist8308

Ist8308Model::Ist8308Model() :
	MagnetometerModel("ist8308", *static_cast<I2CDeviceModel *>(this), ist8308::kAxes, 0.002f)
{
	power_on();
}

void Ist8308Model::power_on()
{
	memset(_regs, 0, sizeof(_regs));
	_regs[ist8308::WAI] = 0x08;
	_regs[0x20] = 0x02; // suspended
	_regs[0x41] = 0x1B; // over-sampling at its default
	stop_converting();
}

void Ist8308Model::complete(bool fresh, uint32_t missed)
{
	// Looks at the flag as the previous conversion left it, so this has to come before data ready
	// is set below; otherwise every conversion would be marked as an overrun.
	if ((_regs[ist8308::STAT] & ist8308::kDrdy) || missed > 0) {
		_regs[ist8308::STAT] |= ist8308::kDor;
	}

	if (fresh) {
		int32_t counts[3];
		conversion_counts(world_state(), 1.f / kCountsPerGauss, INT16_MIN, INT16_MAX, counts);
		// Half a gauss on raw x gives 660 counts, 0x0294, stored as 0x94 then 0x02.
		put16_le(&_regs[ist8308::DATAXL], counts);
	}

	_regs[ist8308::STAT] |= ist8308::kDrdy;

	if ((_regs[ist8308::CNTL2] & 0x0f) == 0x01) {
		_regs[ist8308::CNTL2] &= 0xf0; // a single measurement ends in standby
	}
}

uint8_t Ist8308Model::read_register(uint8_t reg)
{
	const uint8_t value = _regs[reg];

	if (reg == ist8308::DATAZH) {
		_regs[ist8308::STAT] &= static_cast<uint8_t>(~(ist8308::kDrdy | ist8308::kDor));
	}

	return value;
}

void Ist8308Model::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case ist8308::CNTL2: {
			_regs[ist8308::CNTL2] = value;
			const uint8_t mode = value & 0x0f;

			// Measuring needs the chip awake (control ACTR's suspend bit clear).
			if (_regs[0x20] & 0x02) {
				stop_converting();

			} else if (mode == 0x01) {
				convert_once(5000);

			} else {
				convert_every(ist8308::period_us(mode));
			}
		}
		break;

	case 0x20:
		_regs[0x20] = value;

		if (value & 0x02) {
			stop_converting();

		} else {
			// Waking replays the stored mode, so one written during suspend takes effect now: with
			// 0x08 stored, the first conversion is due 10 ms after this write.
			write_register(ist8308::CNTL2, _regs[ist8308::CNTL2]);
		}

		break;

	case ist8308::CNTL3:
		if (value & 0x01) {
			count_soft_reset();
			power_on();

		} else {
			_regs[ist8308::CNTL3] = value;
		}

		break;

	case ist8308::WAI:
	case ist8308::STAT:
		break; // read-only

	default:
		if (reg >= ist8308::DATAXL && reg <= ist8308::DATAZH) {
			break;
		}

		_regs[reg] = value;
		break;
	}
}

} // namespace sim
} // namespace vyr
