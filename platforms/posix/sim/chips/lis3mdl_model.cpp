/*
 * Register-level model of the LIS3MDL magnetometer (see the header).
 */
#include "lis3mdl_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace lis3mdl
{
namespace
{

// Implements one register model for both buses: the template takes its bus class as a base, and
// the two small classes at the end fix it to I2C or SPI. Writes to CTRL1 or CTRL3 go through
// apply_mode(), which sets the base class's conversion timer; complete() then fills the output
// registers using the range and temperature settings in force at that moment. Reading the last
// data byte clears the status.
constexpr uint8_t WHO_AM_I = 0x0F;
constexpr uint8_t CTRL1 = 0x20;
constexpr uint8_t CTRL2 = 0x21;
constexpr uint8_t CTRL3 = 0x22;
constexpr uint8_t CTRL5 = 0x24;
constexpr uint8_t STATUS = 0x27;
constexpr uint8_t OUT_X_L = 0x28;
constexpr uint8_t OUT_Z_H = 0x2D;
constexpr uint8_t TEMP_L = 0x2E;

constexpr float kCountsPerGauss[4] {6842.f, 3421.f, 2281.f, 1711.f};
constexpr uint64_t kRatePeriods_us[8] {1600000, 800000, 400000, 200000, 100000, 50000, 25000, 12500};

constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, 1, 1}};

} // namespace
} // namespace lis3mdl

template<class Bus>
template<class... BusArgs>
Lis3mdlModelOn<Bus>::Lis3mdlModelOn(BusArgs... bus_args) :
	Bus(bus_args...), MagnetometerModel("lis3mdl", *static_cast<Bus *>(this), lis3mdl::kAxes, 0.002f)
{
	power_on();
}

template<class Bus>
void Lis3mdlModelOn<Bus>::power_on()
{
	uint8_t *regs = this->_regs;
	// The size must come from the member array; sizeof(regs) would give only the size of a
	// pointer.
	memset(regs, 0, sizeof(this->_regs));
	regs[lis3mdl::WHO_AM_I] = 0x3D;
	regs[lis3mdl::CTRL1] = 0x10;
	regs[lis3mdl::CTRL3] = 0x03;
	stop_converting();
}

template<class Bus>
void Lis3mdlModelOn<Bus>::apply_mode()
{
	const uint8_t *regs = this->_regs;

	switch (regs[lis3mdl::CTRL3] & 0x03) {
	// Bit 1 overrides the rate bits. The power-on value 0x10 selects index 4, so 100 ms. The
	// period restarts from now on each call, even if the rate is unchanged.
	case 0x00: convert_every((regs[lis3mdl::CTRL1] & 0x02) ? 6452 : lis3mdl::kRatePeriods_us[(regs[lis3mdl::CTRL1] >> 2) & 0x07]); break;

	case 0x01: convert_once(3000); break;

	default: stop_converting(); break;
	}
}

template<class Bus>
void Lis3mdlModelOn<Bus>::complete(bool fresh, uint32_t missed)
{
	uint8_t *regs = this->_regs;

	if ((regs[lis3mdl::STATUS] & 0x08) || missed > 0) {
		regs[lis3mdl::STATUS] |= 0x80; // overrun
	}

	if (fresh) {
		const WorldState w = world_state();
		int32_t counts[3];
		conversion_counts(w, 1.f / lis3mdl::kCountsPerGauss[(regs[lis3mdl::CTRL2] >> 5) & 0x03], INT16_MIN, INT16_MAX, counts);
		put16_le(&regs[lis3mdl::OUT_X_L], counts);

		if (regs[lis3mdl::CTRL1] & 0x80) {
			// At 20 degC this is -40, stored as 0xD8 then 0xFF. With bit 7 of CTRL1 clear, the old
			// bytes stay.
			const int32_t temperature = static_cast<int32_t>((w.temperature_degc - 25.f) * 8.f);
			regs[lis3mdl::TEMP_L] = static_cast<uint8_t>(temperature & 0xff);
			regs[lis3mdl::TEMP_L + 1] = static_cast<uint8_t>((temperature >> 8) & 0xff);
		}
	}

	regs[lis3mdl::STATUS] |= 0x0F;

	// Turns mode 01 into 11, so a later write to CTRL1 does not start another single measurement.
	if ((regs[lis3mdl::CTRL3] & 0x03) == 0x01) {
		regs[lis3mdl::CTRL3] |= 0x03; // power-down after a single measurement
	}
}

template<class Bus>
uint8_t Lis3mdlModelOn<Bus>::read_register(uint8_t reg)
{
	const uint8_t value = this->_regs[reg];

	if (reg == lis3mdl::OUT_Z_H) {
		this->_regs[lis3mdl::STATUS] = 0;
	}

	return value;
}

template<class Bus>
void Lis3mdlModelOn<Bus>::write_register(uint8_t reg, uint8_t value)
{
	// The rest of the byte is dropped: range bits sent along with the reset bit are not kept.
	if (reg == lis3mdl::CTRL2 && (value & 0x04)) {
		count_soft_reset();
		power_on();
		return;
	}

	if (reg < lis3mdl::CTRL1 || reg > lis3mdl::CTRL5) {
		return; // read-only
	}

	this->_regs[reg] = value;

	if (reg == lis3mdl::CTRL1 || reg == lis3mdl::CTRL3) {
		apply_mode();
	}
}

// The member templates are defined in this source file, so both versions are instantiated here for
// other sources to link against.
template class Lis3mdlModelOn<I2CRegisterModel>;
template class Lis3mdlModelOn<SPIRegisterModel>;

Lis3mdlModel::Lis3mdlModel() {}

Lis3mdlSPIModel::Lis3mdlSPIModel() : Lis3mdlModelOn<SPIRegisterModel>(uint8_t{0x80}, uint8_t{0x40}) {}

} // namespace sim
} // namespace vyr
