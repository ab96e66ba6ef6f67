/*
 * Register-level model of the AK8963 magnetometer (see the header).
 */
#include "ak8963_model.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

constexpr uint8_t WIA = 0x00;
constexpr uint8_t ST1 = 0x02;
constexpr uint8_t HXL = 0x03;
constexpr uint8_t ST2 = 0x09;
constexpr uint8_t CNTL1 = 0x0A;
constexpr uint8_t CNTL2 = 0x0B;
constexpr uint8_t ASAX = 0x10;
constexpr uint8_t ASAZ = 0x12;

constexpr uint8_t kDrdy = 0x01;
constexpr uint8_t kDor = 0x02;
constexpr uint8_t kHofl = 0x08;
constexpr uint8_t kBitm = 0x10;
constexpr uint8_t kFuseRom = 0x0F;

// The driver publishes (HY, -HX, HZ).
constexpr MagnetometerModel::AxisMap kAxes{{1, 0, 2}, {1, -1, 1}};

} // namespace

Ak8963Model::Ak8963Model() :
	MagnetometerModel("ak8963", *static_cast<I2CDeviceModel *>(this), kAxes, 0.003f)
{
	power_on();
}

void Ak8963Model::power_on()
{
	memset(_regs, 0, sizeof(_regs));
	_regs[WIA] = 0x48;
	stop_converting();
}

void Ak8963Model::set_adjustments(uint8_t asax, uint8_t asay, uint8_t asaz)
{
	BusModelLock lock;
	_asa[0] = asax;
	_asa[1] = asay;
	_asa[2] = asaz;
}

void Ak8963Model::complete(bool fresh, uint32_t missed)
{
	if ((_regs[ST1] & kDrdy) || missed > 0) {
		_regs[ST1] |= kDor;
	}

	if (fresh) {
		const bool wide = _regs[CNTL1] & 0x10;
		const float gauss_per_count = wide ? 0.0015f : 0.006f;
		const int32_t limit = wide ? 32760 : 8190;
		int32_t counts[3];
		bool overflow = false;

		if (!held_counts(counts)) {
			const matrix::Vector3f field = sensed_field(world_state());
			overflow = fabsf(field(0)) + fabsf(field(1)) + fabsf(field(2)) >= 49.12f;

			for (int i = 0; i < 3; i++) {
				const float adjustment = (static_cast<float>(_asa[i]) - 128.f) / 256.f + 1.f;
				counts[i] = to_counts(field(i) / adjustment, gauss_per_count, -limit, limit);
			}
		}

		put16_le(&_regs[HXL], counts);
		_regs[ST2] = static_cast<uint8_t>((overflow ? kHofl : 0) | (wide ? kBitm : 0));
	}

	_regs[ST1] |= kDrdy;

	if ((_regs[CNTL1] & 0x0f) == 0x01) {
		_regs[CNTL1] &= 0xf0; // a single measurement ends in power-down
	}
}

uint8_t Ak8963Model::read_register(uint8_t reg)
{
	if (reg >= ASAX && reg <= ASAZ) {
		return (_regs[CNTL1] & 0x0f) == kFuseRom ? _asa[reg - ASAX] : 0;
	}

	const uint8_t value = _regs[reg];

	if (reg == ST2) {
		_regs[ST1] &= static_cast<uint8_t>(~(kDrdy | kDor));
	}

	return value;
}

void Ak8963Model::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case CNTL1: {
			_regs[CNTL1] = value & 0x1f;

			switch (value & 0x0f) {
			case 0x01: convert_once(7000); break;

			case 0x02: convert_every(125000); break;

			case 0x06: convert_every(10000); break;

			default: stop_converting(); break;
			}
		}
		break;

	case CNTL2:
		if (value & 0x01) {
			count_soft_reset();
			power_on();
		}

		break;

	default:
		break; // the rest is read-only here
	}
}

} // namespace sim
} // namespace vyr
