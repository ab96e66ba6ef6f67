/*
 * Register-level model of the MMC5983MA magnetometer (see the header).
 */
#include "mmc5983ma_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace mmc5983ma
{
namespace
{

// Register addresses, used directly as indexes into the bus model's register array.
constexpr uint8_t XYZOUT2 = 0x06;
constexpr uint8_t TOUT = 0x07;
constexpr uint8_t STATUS = 0x08;
constexpr uint8_t CTRL0 = 0x09;
constexpr uint8_t CTRL1 = 0x0A;
constexpr uint8_t CTRL3 = 0x0C;
constexpr uint8_t PRODUCT_ID = 0x2F;

// One part in 16000 of a gauss, so the 131072 counts on either side of kMid span 131072 x
// 0.0000625 = 8.192 gauss.
constexpr float kGaussPerCount = 0.0000625f;
constexpr int32_t kMid = 131072;
constexpr uint64_t kMeasurement_us[4] {8000, 4000, 2000, 500};

// The driver publishes (x, -y, z).
constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, -1, 1}};

} // namespace
} // namespace mmc5983ma

template<class Bus>
template<class... BusArgs>
Mmc5983maModelOn<Bus>::Mmc5983maModelOn(BusArgs... bus_args) :
	Bus(bus_args...), MagnetometerModel("mmc5983ma", *static_cast<Bus *>(this), mmc5983ma::kAxes, 0.002f)
{
	power_on();
}

template<class Bus>
void Mmc5983maModelOn<Bus>::set_offset(const matrix::Vector3f &offset_gauss)
{
	BusModelLock lock;
	_offset_gauss = offset_gauss;
}

// Also serves the software reset. _set_polarity and _offset_gauss are not touched, so the last
// pulse and the bridge offset outlive a reset.
template<class Bus>
void Mmc5983maModelOn<Bus>::power_on()
{
	memset(this->_regs, 0, sizeof(this->_regs));
	this->_regs[mmc5983ma::PRODUCT_ID] = 0x30;
	stop_converting();
}

template<class Bus>
void Mmc5983maModelOn<Bus>::complete(bool fresh, uint32_t missed)
{
	uint8_t *regs = this->_regs;

	if (fresh) {
		const WorldState w = world_state();
		int32_t counts[3];

		// When held_counts() supplies the counts they are packed as they are; the world's field is
		// used only otherwise.
		if (!held_counts(counts)) {
			const matrix::Vector3f field = sensed_field(w);
			const float sign = _set_polarity ? 1.f : -1.f;

			for (int i = 0; i < 3; i++) {
				// Only the field changes sign, not the offset. With 0.2 gauss on x and an offset
				// of 0.05, SET gives 131072 + 4000 and RESET 131072 - 2400; half the difference is
				// 3200 counts, or 0.2 gauss. The limits plus kMid are 0 and 262143, the ends of 18
				// bits.
				counts[i] = mmc5983ma::kMid + to_counts(sign * field(i) + _offset_gauss(i), mmc5983ma::kGaussPerCount, -mmc5983ma::kMid, mmc5983ma::kMid - 1);
			}
		}

		// Cleared first because the loop ORs two bits of each axis into this one byte.
		regs[mmc5983ma::XYZOUT2] = 0;

		for (int i = 0; i < 3; i++) {
			regs[2 * i] = static_cast<uint8_t>((counts[i] >> 10) & 0xff);
			regs[2 * i + 1] = static_cast<uint8_t>((counts[i] >> 2) & 0xff);
			// x lands in bits 7-6, y in 5-4, z in 3-2. An x of 131075 is stored as 0x80, 0x00 and
			// 0xC0 here.
			regs[mmc5983ma::XYZOUT2] |= static_cast<uint8_t>((counts[i] & 3) << (6 - 2 * i));
		}

		// 0.8 degC per count from -75 degC, truncated: 25.4 degC gives 125.5, stored as 125. It
		// follows the world even when the axis counts are held.
		regs[mmc5983ma::TOUT] = static_cast<uint8_t>((w.temperature_degc + 75.f) / 0.8f);
	}

	// Set without fresh data too, so a poll for the done bit ends and finds the old values.
	regs[mmc5983ma::STATUS] |= 0x01;
}

template<class Bus>
void Mmc5983maModelOn<Bus>::write_register(uint8_t reg, uint8_t value)
{
	uint8_t *regs = this->_regs;

	switch (reg) {
	case mmc5983ma::CTRL0:
		// The pulses set the sensor's polarity; the bits clear themselves.
		if (value & 0x08) {
			_set_polarity = true;

		} else if (value & 0x10) {
			_set_polarity = false;
		}

		// Handled after the pulse bits, so a write that carries both measures with the new
		// polarity.
		if (value & 0x01) {
			// Drops the done bit before starting; otherwise a poll would take the previous
			// measurement for the new one.
			regs[mmc5983ma::STATUS] &= 0xfe;
			convert_once(mmc5983ma::kMeasurement_us[regs[mmc5983ma::CTRL1] & 0x03]);
		}

		break;

	case mmc5983ma::CTRL1:
		// power_on() zeroes this register as well, so the reset bit reads back clear and the other
		// bits of the value are dropped.
		if (value & 0x80) {
			count_soft_reset();
			power_on();

		} else {
			regs[mmc5983ma::CTRL1] = value;
		}

		break;

	default:
		if (reg > mmc5983ma::CTRL0 && reg <= mmc5983ma::CTRL3) {
			regs[reg] = value;
		}

		break; // the rest is read-only
	}
}

// The member templates are defined in this source file, so other sources can link only against the
// buses instantiated here.
template class Mmc5983maModelOn<I2CRegisterModel>;
template class Mmc5983maModelOn<SPIRegisterModel>;

Mmc5983maModel::Mmc5983maModel() {}

Mmc5983maSPIModel::Mmc5983maSPIModel() : Mmc5983maModelOn<SPIRegisterModel>(uint8_t{0x80}, uint8_t{0x40}) {}

} // namespace sim
} // namespace vyr
