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
namespace ak8963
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
} // namespace ak8963

Ak8963Model::Ak8963Model() :
	MagnetometerModel("ak8963", *static_cast<I2CDeviceModel *>(this), ak8963::kAxes, 0.003f)
{
	power_on();
}

void Ak8963Model::power_on()
{
	// The adjustment bytes live in _asa, outside _regs, so a soft reset does not lose them.
	memset(_regs, 0, sizeof(_regs));
	_regs[ak8963::WIA] = 0x48;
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
	// Data ready still set means the previous sample was never finished with a status 2 read;
	// missed counts periods that passed without a sample of their own. Either one is an overrun.
	if ((_regs[ak8963::ST1] & ak8963::kDrdy) || missed > 0) {
		_regs[ak8963::ST1] |= ak8963::kDor;
	}

	if (fresh) {
		const bool wide = _regs[ak8963::CNTL1] & 0x10;
		const float gauss_per_count = wide ? 0.0015f : 0.006f;
		// Both limits stand for the same field: 32760 x 0.0015 and 8190 x 0.006 are each 49.14
		// gauss.
		const int32_t limit = wide ? 32760 : 8190;
		int32_t counts[3];
		bool overflow = false;

		// When held counts are supplied the world is not read, and overflow stays false.
		if (!held_counts(counts)) {
			const matrix::Vector3f field = sensed_field(world_state());
			overflow = fabsf(field(0)) + fabsf(field(1)) + fabsf(field(2)) >= 49.12f;

			for (int i = 0; i < 3; i++) {
				// An adjustment byte of 192 gives (192 - 128) / 256 + 1 = 1.25, so a field of 0.5
				// gauss is measured as 0.4. The divisor runs from 0.5 to just under 1.5 and cannot
				// be zero.
				const float adjustment = (static_cast<float>(_asa[i]) - 128.f) / 256.f + 1.f;
				counts[i] = to_counts(field(i) / adjustment, gauss_per_count, -limit, limit);
			}
		}

		put16_le(&_regs[ak8963::HXL], counts);
		_regs[ak8963::ST2] = static_cast<uint8_t>((overflow ? ak8963::kHofl : 0) | (wide ? ak8963::kBitm : 0));
	}

	_regs[ak8963::ST1] |= ak8963::kDrdy;

	if ((_regs[ak8963::CNTL1] & 0x0f) == 0x01) {
		// Only the mode bits are cleared: 0x11 becomes 0x10, so the output width survives for the
		// next single measurement.
		_regs[ak8963::CNTL1] &= 0xf0; // a single measurement ends in power-down
	}
}

uint8_t Ak8963Model::read_register(uint8_t reg)
{
	if (reg >= ak8963::ASAX && reg <= ak8963::ASAZ) {
		return (_regs[ak8963::CNTL1] & 0x0f) == ak8963::kFuseRom ? _asa[reg - ak8963::ASAX] : 0;
	}

	// Taken before the flags are cleared. Until status 2 is read, the next completed measurement
	// counts as an overrun.
	const uint8_t value = _regs[reg];

	if (reg == ak8963::ST2) {
		_regs[ak8963::ST1] &= static_cast<uint8_t>(~(ak8963::kDrdy | ak8963::kDor));
	}

	return value;
}

void Ak8963Model::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case ak8963::CNTL1: {
			_regs[ak8963::CNTL1] = value & 0x1f;

			switch (value & 0x0f) {
			case 0x01: convert_once(7000); break;

			case 0x02: convert_every(125000); break;

			case 0x06: convert_every(10000); break;

			// Fuse-ROM access lands here as well as power-down, so no measurement completes while
			// the adjustments are being read.
			default: stop_converting(); break;
			}
		}
		break;

	case ak8963::CNTL2:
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
