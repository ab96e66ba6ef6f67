/*
 * Register-level model of the QMC5883L magnetometer (see the header).
 */
#include "qmc5883l_model.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace qmc5883l
{
namespace
{

// Turns the simulated field and temperature into the bytes a driver reads over I2C. A write to
// control 1 reaches apply_mode(), which sets or stops the conversion schedule; complete() fills
// the output registers and read_register() hands them out. They meet in the status byte:
// complete() raises its flags, and a read of z's high byte drops data ready and data skipped.
constexpr uint8_t X_LSB = 0x00;
constexpr uint8_t Z_MSB = 0x05;
constexpr uint8_t STATUS = 0x06;
constexpr uint8_t TOUT_LSB = 0x07;
constexpr uint8_t CNTL1 = 0x09;
constexpr uint8_t CNTL2 = 0x0A;
constexpr uint8_t CHIP_ID = 0x0D;

constexpr uint8_t kDrdy = 0x01;
constexpr uint8_t kOvl = 0x02;
constexpr uint8_t kDor = 0x04;

// The driver publishes (x, -y, -z).
constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, -1, -1}};

} // namespace
} // namespace qmc5883l

Qmc5883lModel::Qmc5883lModel() :
	MagnetometerModel("qmc5883l", *static_cast<I2CDeviceModel *>(this), qmc5883l::kAxes, 0.002f)
{
	power_on();
}

void Qmc5883lModel::power_on()
{
	// The control registers return to their defaults; the output registers keep the last
	// measurement.
	memset(&_regs[qmc5883l::CNTL1], 0, sizeof(_regs) - qmc5883l::CNTL1);
	// Status lies below CNTL1, so the memset misses it; the chip id lies above and has to be
	// written back afterwards.
	_regs[qmc5883l::STATUS] = 0;
	_regs[qmc5883l::CHIP_ID] = 0xFF;
	stop_converting();
}

void Qmc5883lModel::apply_mode()
{
	static constexpr uint64_t kPeriods_us[4] {100000, 20000, 10000, 5000};

	if ((_regs[qmc5883l::CNTL1] & 0x03) == 0x01) {
		// Control 1 = 0x1D has mode 01 and rate bits 11, which gives 5000 us (200 Hz).
		convert_every(kPeriods_us[(_regs[qmc5883l::CNTL1] >> 2) & 0x03]);

	} else {
		stop_converting();
	}
}

void Qmc5883lModel::complete(bool fresh, uint32_t missed)
{
	// Must run before data ready is raised below: the flag still being set here means the previous
	// sample was not read to its end.
	if ((_regs[qmc5883l::STATUS] & qmc5883l::kDrdy) || missed > 0) {
		_regs[qmc5883l::STATUS] |= qmc5883l::kDor;
	}

	if (fresh) {
		const bool wide = (_regs[qmc5883l::CNTL1] & 0x30) == 0x10;
		const float range = wide ? 8.f : 2.f;
		const float gauss_per_count = wide ? 1.f / 3000.f : 1.f / 12000.f;
		const WorldState w = world_state();
		int32_t counts[3];
		bool overflow = false;

		if (!held_counts(counts)) {
			const matrix::Vector3f field = sensed_field(w);

			for (int i = 0; i < 3; i++) {
				// Judged in gauss, not in counts: 2.5 G on the 2 G range flags overflow although
				// 2.5 x 12000 = 30000 fits 16 bits.
				overflow = overflow || fabsf(field(i)) > range;
				counts[i] = to_counts(field(i), gauss_per_count, INT16_MIN, INT16_MAX);
			}
		}

		put16_le(&_regs[qmc5883l::X_LSB], counts);
		// Hundredths of a degree from 25: 30.5 degrees gives 550 = 0x0226, stored as 0x26, 0x02.
		const int32_t temperature[1] {static_cast<int32_t>((w.temperature_degc - 25.f) * 100.f)};
		_regs[qmc5883l::TOUT_LSB] = static_cast<uint8_t>(temperature[0] & 0xff);
		_regs[qmc5883l::TOUT_LSB + 1] = static_cast<uint8_t>((temperature[0] >> 8) & 0xff);
		// Replaces the overflow bit alone, so a data-skipped flag set above survives.
		_regs[qmc5883l::STATUS] = static_cast<uint8_t>((_regs[qmc5883l::STATUS] & ~qmc5883l::kOvl) | (overflow ? qmc5883l::kOvl : 0));
	}

	_regs[qmc5883l::STATUS] |= qmc5883l::kDrdy;
}

uint8_t Qmc5883lModel::read_register(uint8_t reg)
{
	const uint8_t value = _regs[reg];

	if (reg == qmc5883l::Z_MSB) {
		_regs[qmc5883l::STATUS] &= static_cast<uint8_t>(~(qmc5883l::kDrdy | qmc5883l::kDor));
	}

	return value;
}

void Qmc5883lModel::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case qmc5883l::CNTL1:
		_regs[qmc5883l::CNTL1] = value;
		apply_mode();
		break;

	case qmc5883l::CNTL2:
		if (value & 0x80) {
			count_soft_reset();
			// Zeroes control 2 too, so the reset bit is not kept.
			power_on();

		} else {
			_regs[qmc5883l::CNTL2] = value;
		}

		break;

	case qmc5883l::CHIP_ID:
	case qmc5883l::STATUS:
		break; // read-only

	default:
		if (reg <= qmc5883l::TOUT_LSB + 1) {
			break; // data
		}

		_regs[reg] = value;
		break;
	}
}

} // namespace sim
} // namespace vyr
