/*
 * Register-level model of the AK09916 magnetometer (see the header).
 */
#include "ak09916_model.hpp"

#include "imu_counts.hpp"

#include <sim/world.hpp>
#include <vyr/clock.h>

#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

constexpr uint8_t WIA1 = 0x00;
constexpr uint8_t WIA2 = 0x01;
constexpr uint8_t ST1 = 0x10;
constexpr uint8_t HXL = 0x11;
constexpr uint8_t TMPS = 0x17;
constexpr uint8_t ST2 = 0x18;
constexpr uint8_t CNTL2 = 0x31;
constexpr uint8_t CNTL3 = 0x32;

constexpr uint8_t kDrdy = 0x01;
constexpr uint8_t kDor = 0x02;
constexpr uint8_t kHofl = 0x08;
constexpr uint8_t kSrst = 0x01;

// Measurement period of a continuous mode, 0 for the others.
uint64_t period_us(uint8_t mode)
{
	switch (mode) {
	case 2: return 100000;

	case 4: return 50000;

	case 6: return 20000;

	case 8: return 10000;

	default: return 0;
	}
}

} // namespace

Ak09916Model::Ak09916Model() : ChipModel("ak09916", *static_cast<I2CDeviceModel *>(this))
{
	power_on();
}

void Ak09916Model::power_on()
{
	memset(_regs, 0, sizeof(_regs));
	_regs[WIA1] = 0x48;
	_regs[WIA2] = 0x09;
}

uint32_t Ak09916Model::measurements() const
{
	BusModelLock lock;
	return _measurements;
}

uint8_t Ak09916Model::mode() const
{
	BusModelLock lock;
	return _regs[CNTL2];
}

uint32_t Ak09916Model::soft_resets() const
{
	BusModelLock lock;
	return _soft_resets;
}

void Ak09916Model::catch_up()
{
	advance(vyr_clock_us());
}

void Ak09916Model::i2c_start()
{
	advance(vyr_clock_us());
}

void Ak09916Model::advance(uint64_t now_us)
{
	const uint64_t period = period_us(_regs[CNTL2]);

	if (period == 0 || now_us < _next_measurement_us) {
		return;
	}

	// Only the latest measurement is kept; an overrun if one was still unread.
	const uint64_t missed = (now_us - _next_measurement_us) / period;
	_next_measurement_us += (missed + 1) * period;

	if (fault() == ChipFault::stop) {
		return; // keeps its last value and reports nothing new
	}

	if ((_regs[ST1] & kDrdy) || missed > 0) {
		_regs[ST1] |= kDor;
	}

	measure(now_us);
}

void Ak09916Model::measure(uint64_t now_us)
{
	if (fault() != ChipFault::stale) {
		const WorldState w = world().state();
		const matrix::Vector3f field = to_chip_frame(w.field_gauss);
		bool overflow = false;

		for (int i = 0; i < 3; i++) {
			const float value = field(i) + sensor_noise(w, kNoise_gauss);
			// The measuring range ends at 4912 uT.
			overflow = overflow || value > 49.12f || value < -49.12f;
			const int16_t count = imu_count(value, kGaussPerCount);
			_regs[HXL + 2 * i] = static_cast<uint8_t>(count & 0xff);
			_regs[HXL + 2 * i + 1] = static_cast<uint8_t>((count >> 8) & 0xff);
		}

		_regs[ST2] = overflow ? kHofl : 0;
	}

	_regs[ST1] |= kDrdy;
	_measurements++;
}

uint8_t Ak09916Model::read_register(uint8_t reg)
{
	const uint8_t value = _regs[reg];

	if (reg == ST2) {
		// The end of a data read.
		_regs[ST1] &= static_cast<uint8_t>(~(kDrdy | kDor));
	}

	return value;
}

void Ak09916Model::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case CNTL2: {
			const uint8_t mode = value & 0x1f;

			if (mode == _regs[CNTL2] && mode != 1) {
				break; // the same continuous mode again: it keeps its rhythm
			}

			_regs[CNTL2] = mode;

			if (mode == 1) {
				measure(vyr_clock_us()); // single measurement

			} else {
				_next_measurement_us = vyr_clock_us() + period_us(mode);
			}
		}
		break;

	case CNTL3:
		if (value & kSrst) {
			_soft_resets++;
			power_on();
		}

		break;

	case WIA1:
	case WIA2:
	case ST1:
	case ST2:
	case TMPS:
		break; // read-only

	default:
		if (reg >= HXL && reg < TMPS) {
			break;
		}

		_regs[reg] = value;
		break;
	}
}

} // namespace sim
} // namespace vyr
