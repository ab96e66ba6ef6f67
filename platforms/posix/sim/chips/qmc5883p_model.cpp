/*
 * Register-level model of the QMC5883P magnetometer (see the header).
 */
#include "qmc5883p_model.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace qmc5883p
{
namespace
{

// Serves the simulated field as chip registers over I2C. Writing control 1 schedules periodic
// conversions, a single one or none; complete() scales each fresh sample by control 2's range bits
// and raises data ready, which a read of the status drops again. Everything is kept in _regs, so a
// range written between two conversions applies from the next one.
constexpr uint8_t CHIP_ID = 0x00;
constexpr uint8_t X_LSB = 0x01;
constexpr uint8_t STATUS = 0x09;
constexpr uint8_t CNTL1 = 0x0A;
constexpr uint8_t CNTL2 = 0x0B;

constexpr uint8_t kDrdy = 0x01;
constexpr uint8_t kOvl = 0x02;

// The driver publishes (-y, -x, -z).
constexpr MagnetometerModel::AxisMap kAxes{{1, 0, 2}, {-1, -1, -1}};

// Counts per gauss and range (gauss) of control 2's range bits.
constexpr float kCountsPerGauss[4] {1000.f, 2500.f, 3750.f, 12000.f};
// Indexed by the same two bits as kCountsPerGauss, so both tables must keep one order. The full
// range fits 16 bits throughout: 30 x 1000, 12 x 2500 and 8 x 3750 give 30000, and 2 x 12000 gives
// 24000.
constexpr float kRange[4] {30.f, 12.f, 8.f, 2.f};

} // namespace
} // namespace qmc5883p

Qmc5883pModel::Qmc5883pModel() :
	MagnetometerModel("qmc5883p", *static_cast<I2CDeviceModel *>(this), qmc5883p::kAxes, 0.002f)
{
	power_on();
}

void Qmc5883pModel::power_on()
{
	// Clears the measurement as well, and leaves range bits 00 (30 G); the chip id must follow the
	// memset.
	memset(_regs, 0, sizeof(_regs));
	_regs[qmc5883p::CHIP_ID] = 0x80;
	stop_converting();
}

void Qmc5883pModel::complete(bool fresh, uint32_t missed)
{
	if (fresh) {
		const int range = (_regs[qmc5883p::CNTL2] >> 2) & 0x03;
		int32_t counts[3];
		bool overflow = false;

		// Held counts skip the sampling, so overflow stays false for them.
		if (!held_counts(counts)) {
			const matrix::Vector3f field = sensed_field(world_state());

			for (int i = 0; i < 3; i++) {
				overflow = overflow || fabsf(field(i)) > qmc5883p::kRange[range];
				counts[i] = to_counts(field(i), 1.f / qmc5883p::kCountsPerGauss[range], INT16_MIN, INT16_MAX);
			}
		}

		put16_le(&_regs[qmc5883p::X_LSB], counts);
		_regs[qmc5883p::STATUS] = overflow ? qmc5883p::kOvl : 0;
	}

	_regs[qmc5883p::STATUS] |= qmc5883p::kDrdy;

	if ((_regs[qmc5883p::CNTL1] & 0x03) == 0x02) {
		// Clears the mode bits and keeps the rate bits.
		_regs[qmc5883p::CNTL1] &= 0xfc; // a single measurement ends in suspend
	}
}

uint8_t Qmc5883pModel::read_register(uint8_t reg)
{
	const uint8_t value = _regs[reg];

	// The value was copied first, so the reader still gets the flags that this clears, overflow
	// included.
	if (reg == qmc5883p::STATUS) {
		_regs[qmc5883p::STATUS] = 0;
	}

	return value;
}

void Qmc5883pModel::write_register(uint8_t reg, uint8_t value)
{
	static constexpr uint64_t kPeriods_us[4] {100000, 20000, 10000, 5000};

	switch (reg) {
	case qmc5883p::CNTL1:
		_regs[qmc5883p::CNTL1] = value;

		switch (value & 0x03) {
		case 0x01:
		// 0x0D and 0x0F both give 5000 us, as normal and continuous mode run alike here.
		case 0x03: convert_every(kPeriods_us[(value >> 2) & 0x03]); break;

		case 0x02: convert_once(5000); break;

		default: stop_converting(); break;
		}

		break;

	case qmc5883p::CNTL2:
		if (value & 0x80) {
			count_soft_reset();
			power_on();

		} else {
			_regs[qmc5883p::CNTL2] = value;
		}

		break;

	default:
		if (reg == qmc5883p::CHIP_ID || (reg >= qmc5883p::X_LSB && reg <= qmc5883p::STATUS)) {
			break; // read-only
		}

		_regs[reg] = value;
		break;
	}
}

} // namespace sim
} // namespace vyr
