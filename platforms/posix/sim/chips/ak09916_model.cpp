/*
 * Register-level model of the AK09916 magnetometer (see the header).
 */
#include "ak09916_model.hpp"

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

// The driver publishes the chip's axes as they are.
constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, 1, 1}};

} // namespace

Ak09916Model::Ak09916Model() :
	MagnetometerModel("ak09916", *static_cast<I2CDeviceModel *>(this), kAxes, kNoise_gauss)
{
	power_on();
}

void Ak09916Model::power_on()
{
	memset(_regs, 0, sizeof(_regs));
	_regs[WIA1] = 0x48;
	_regs[WIA2] = _device_id;
	stop_converting();
}

uint8_t Ak09916Model::mode() const
{
	BusModelLock lock;
	return _regs[CNTL2];
}

void Ak09916Model::set_device_id(uint8_t wia2)
{
	BusModelLock lock;
	_device_id = wia2;
	_regs[WIA2] = wia2;
}

void Ak09916Model::i2c_start()
{
	catch_up();
}

void Ak09916Model::complete(bool fresh, uint32_t missed)
{
	if ((_regs[ST1] & kDrdy) || missed > 0) {
		_regs[ST1] |= kDor;
	}

	if (fresh) {
		int32_t counts[3];
		bool overflow = false;

		if (!held_counts(counts)) {
			const matrix::Vector3f field = sensed_field(world_state());

			for (int i = 0; i < 3; i++) {
				// The measuring range ends at 4912 uT.
				overflow = overflow || field(i) > 49.12f || field(i) < -49.12f;
				counts[i] = to_counts(field(i), kGaussPerCount, INT16_MIN, INT16_MAX);
			}
		}

		put16_le(&_regs[HXL], counts);

		_regs[ST2] = overflow ? kHofl : 0;
	}

	_regs[ST1] |= kDrdy;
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
				convert_once(0); // single measurement

			} else {
				convert_every(period_us(mode));
			}
		}
		break;

	case CNTL3:
		if (value & kSrst) {
			count_soft_reset();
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
