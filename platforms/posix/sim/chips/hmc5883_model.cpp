/*
 * Register-level model of the HMC5883 magnetometer (see the header).
 */
#include "hmc5883_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace hmc5883
{
namespace
{

constexpr uint8_t CONF_A = 0x00;
constexpr uint8_t CONF_B = 0x01;
constexpr uint8_t MODE = 0x02;
constexpr uint8_t DATA = 0x03;
constexpr uint8_t DATA_LAST = 0x08;
constexpr uint8_t STATUS = 0x09;
constexpr uint8_t ID_A = 0x0A;
constexpr uint8_t TEMP_MSB = 0x31;

constexpr float kCountsPerGauss[8] {1370.f, 1090.f, 820.f, 660.f, 440.f, 390.f, 330.f, 230.f};
// Indexed by bits 4:2 of CONF_A; the reset value 0x10 selects entry 4, 66667 us.
constexpr uint64_t kRatePeriods_us[8] {1333333, 666667, 333333, 133333, 66667, 33333, 13333, 4545};

// Published (-y, x, z) outside the board, (y, -x, z) inside.
constexpr MagnetometerModel::AxisMap kOutside{{1, 0, 2}, {-1, 1, 1}};
constexpr MagnetometerModel::AxisMap kInside{{1, 0, 2}, {1, -1, 1}};

} // namespace
} // namespace hmc5883

// Bus comes first in the base list, so it is fully built when MagnetometerModel receives a
// reference to it.
template<class Bus>
template<class... BusArgs>
Hmc5883ModelOn<Bus>::Hmc5883ModelOn(BusArgs... bus_args) :
	Bus(bus_args...), MagnetometerModel("hmc5883", *static_cast<Bus *>(this), hmc5883::kOutside, 0.002f)
{
	power_on();
}

template<class Bus>
void Hmc5883ModelOn<Bus>::set_inside_board(bool inside)
{
	BusModelLock lock;
	set_axes(inside ? hmc5883::kInside : hmc5883::kOutside);
}

template<class Bus>
uint32_t Hmc5883ModelOn<Bus>::measurements_started() const
{
	BusModelLock lock;
	return _started;
}

// Gain code 1 (1090 counts per gauss) and single mode are set, but no conversion is scheduled
// here; a write to MODE does that.
template<class Bus>
void Hmc5883ModelOn<Bus>::power_on()
{
	memset(this->_regs, 0, sizeof(this->_regs));
	this->_regs[hmc5883::CONF_A] = 0x10;
	this->_regs[hmc5883::CONF_B] = 0x20;
	this->_regs[hmc5883::MODE] = 0x01;
	this->_regs[hmc5883::ID_A] = 'H';
	this->_regs[hmc5883::ID_A + 1] = '4';
	this->_regs[hmc5883::ID_A + 2] = '3';
}

// Without fresh data the registers keep the last counts, yet the ready bit is still set and a
// single measurement still ends.
template<class Bus>
void Hmc5883ModelOn<Bus>::complete(bool fresh, uint32_t missed)
{
	uint8_t *regs = this->_regs;

	if (fresh) {
		const WorldState w = world_state();
		const float per_count = 1.f / hmc5883::kCountsPerGauss[regs[hmc5883::CONF_B] >> 5];
		int32_t counts[3];
		// The limits are wider than the chip's range so that the overflow check below can still
		// see a value beyond it.
		conversion_counts(w, per_count, -4096, 4095, counts);

		for (int i = 0; i < 3; i++) {
			// At 1090 counts per gauss, 1.5 gauss gives 1635 and is kept; 2 gauss gives 2180 and
			// is replaced.
			if (counts[i] < -2048 || counts[i] > 2047) {
				counts[i] = -4096; // overflow
			}
		}

		// The data registers run x, z, y, so the last two axes swap.
		const int32_t xzy[3] {counts[0], counts[2], counts[1]};
		put16_be(&regs[hmc5883::DATA], xzy);

		if (regs[hmc5883::CONF_A] & 0x80) {
			// 30 degC gives 5 x 128 = 640, stored as 0x02 and 0x80.
			const int32_t temperature = static_cast<int32_t>((w.temperature_degc - 25.f) * 128.f);
			regs[hmc5883::TEMP_MSB] = static_cast<uint8_t>((temperature >> 8) & 0xff);
			regs[hmc5883::TEMP_MSB + 1] = static_cast<uint8_t>(temperature & 0xff);
		}
	}

	regs[hmc5883::STATUS] |= 0x01;

	if ((regs[hmc5883::MODE] & 0x03) == 0x01) {
		regs[hmc5883::MODE] = 0x03; // idle after a single measurement
	}
}

template<class Bus>
uint8_t Hmc5883ModelOn<Bus>::read_register(uint8_t reg)
{
	const uint8_t value = this->_regs[reg];

	// Reading the last data byte is what clears ready, so a burst over all six bytes clears it at
	// its end.
	if (reg == hmc5883::DATA_LAST) {
		this->_regs[hmc5883::STATUS] &= 0xfe;
	}

	return value;
}

template<class Bus>
void Hmc5883ModelOn<Bus>::write_register(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case hmc5883::CONF_A:
	case hmc5883::CONF_B:
		this->_regs[reg] = value;

		// In continuous mode a new rate applies at once; otherwise it is picked up when MODE is
		// next set to continuous.
		if (reg == hmc5883::CONF_A && (this->_regs[hmc5883::MODE] & 0x03) == 0x00) {
			convert_every(hmc5883::kRatePeriods_us[(value >> 2) & 0x07]);
		}

		break;

	case hmc5883::MODE:
		this->_regs[hmc5883::MODE] = value & 0x03;

		switch (value & 0x03) {
		case 0x00: convert_every(hmc5883::kRatePeriods_us[(this->_regs[hmc5883::CONF_A] >> 2) & 0x07]); break;

		case 0x01:
			// Counts single measurements; entering continuous mode leaves the count alone.
			_started++;
			stop_converting();
			convert_once(6000);
			break;

		default: stop_converting(); break;
		}

		break;

	default:
		break; // the rest is read-only
	}
}

template class Hmc5883ModelOn<I2CRegisterModel>;
template class Hmc5883ModelOn<SPIRegisterModel>;

Hmc5883Model::Hmc5883Model() {}

// The constructor template deduces its argument types, so the braces pass the read flag and
// increment flag as uint8_t rather than int.
Hmc5883SPIModel::Hmc5883SPIModel() : Hmc5883ModelOn<SPIRegisterModel>(uint8_t{0x80}, uint8_t{0x40}) {}

} // namespace sim
} // namespace vyr
