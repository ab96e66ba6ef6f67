/*
 * Register-level model of the IIS2MDC / LSM303AGR magnetometer (see the header).
 */
#include "iis2mdc_model.hpp"

#include <string.h>

namespace vyr
{
namespace sim
{
namespace iis2mdc
{
namespace
{

constexpr uint8_t WHO_AM_I = 0x4F;
constexpr uint8_t CFG_A = 0x60;
constexpr uint8_t CFG_C = 0x62;
constexpr uint8_t STATUS = 0x67;
constexpr uint8_t OUTX_L = 0x68;
constexpr uint8_t OUTZ_H = 0x6D;
constexpr uint8_t TEMP_L = 0x6E;

constexpr uint64_t kRatePeriods_us[4] {100000, 50000, 20000, 10000};

// The driver publishes (x, y, -z).
constexpr MagnetometerModel::AxisMap kAxes{{0, 1, 2}, {1, 1, -1}};

} // namespace
} // namespace iis2mdc

// Bus is the first base and is therefore complete when MagnetometerModel receives the reference to
// it.
template<class Bus>
template<class... BusArgs>
St2mdcModelOn<Bus>::St2mdcModelOn(const char *chip, float gauss_per_count, BusArgs... bus_args) :
	Bus(bus_args...), MagnetometerModel(chip, *static_cast<Bus *>(this), iis2mdc::kAxes, 0.002f),
	_gauss_per_count(gauss_per_count)
{
	power_on();
}

template<class Bus>
void St2mdcModelOn<Bus>::set_self_test_response(int32_t counts)
{
	BusModelLock lock;
	_self_test_response = counts;
}

template<class Bus>
void St2mdcModelOn<Bus>::power_on()
{
	uint8_t *regs = this->_regs;
	memset(regs, 0, sizeof(this->_regs));
	regs[iis2mdc::WHO_AM_I] = 0x40;
	// Mode bits 11 mean idle, which matches stopping the conversions below. The self-test response
	// is a test setting and survives a reset.
	regs[iis2mdc::CFG_A] = 0x03;
	stop_converting();
}

template<class Bus>
void St2mdcModelOn<Bus>::complete(bool fresh, uint32_t missed)
{
	uint8_t *regs = this->_regs;

	// Has to come before the new-data bits are set below: bit 3 still set here means the previous
	// measurement was not read.
	if ((regs[iis2mdc::STATUS] & 0x08) || missed > 0) {
		regs[iis2mdc::STATUS] |= 0xF0;
	}

	if (fresh) {
		const WorldState w = world_state();
		int32_t counts[3];

		if (!held_counts(counts)) {
			const matrix::Vector3f field = sensed_field(w);
			const int32_t self_test = (regs[iis2mdc::CFG_C] & 0x02) ? _self_test_response : 0;

			for (int i = 0; i < 3; i++) {
				counts[i] = to_counts(field(i), _gauss_per_count, INT16_MIN, INT16_MAX) + self_test;
				// The self test is added after to_counts() has limited the value, so the sum needs
				// its own limit: 32760 + 60 becomes 32767.
				counts[i] = counts[i] > INT16_MAX ? INT16_MAX : counts[i];
			}
		}

		put16_le(&regs[iis2mdc::OUTX_L], counts);
		// 27 degC gives 16 counts; fractions are cut towards zero.
		const int32_t temperature = static_cast<int32_t>((w.temperature_degc - 25.f) * 8.f);
		regs[iis2mdc::TEMP_L] = static_cast<uint8_t>(temperature & 0xff);
		regs[iis2mdc::TEMP_L + 1] = static_cast<uint8_t>((temperature >> 8) & 0xff);
	}

	regs[iis2mdc::STATUS] |= 0x0F;

	if ((regs[iis2mdc::CFG_A] & 0x03) == 0x01) {
		regs[iis2mdc::CFG_A] |= 0x03; // idle after a single measurement
	}
}

template<class Bus>
uint8_t St2mdcModelOn<Bus>::read_register(uint8_t reg)
{
	// Fetched before the status is cleared. Reading z's high byte clears the overrun bits as well,
	// so a burst over the axes ends the measurement.
	const uint8_t value = this->_regs[reg];

	if (reg == iis2mdc::OUTZ_H) {
		this->_regs[iis2mdc::STATUS] = 0;
	}

	return value;
}

template<class Bus>
void St2mdcModelOn<Bus>::write_register(uint8_t reg, uint8_t value)
{
	if (reg == iis2mdc::CFG_A && (value & 0x60)) {
		count_soft_reset(); // soft reset or reboot
		power_on();
		return;
	}

	// Writable registers run from 0x60 to 0x63.
	if (reg < iis2mdc::CFG_A || reg > 0x63) {
		return; // read-only
	}

	this->_regs[reg] = value;

	if (reg == iis2mdc::CFG_A) {
		switch (value & 0x03) {
		// Bits 3:2 index the periods: 0x0C gives index 3, 10000 us or 100 Hz.
		case 0x00: convert_every(iis2mdc::kRatePeriods_us[(value >> 2) & 0x03]); break;

		case 0x01:
			// Ends a running series first, so that just the single measurement follows, 5 ms
			// later.
			stop_converting();
			convert_once(5000);
			break;

		default: stop_converting(); break;
		}
	}
}

// The template's members are defined in this source file, so other files can link just the two
// buses instantiated here.
template class St2mdcModelOn<I2CRegisterModel>;
template class St2mdcModelOn<SPIRegisterModel>;

Iis2mdcModel::Iis2mdcModel() : St2mdcModelOn<I2CRegisterModel>("iis2mdc", 0.0015259022f) {}

Lsm303agrModel::Lsm303agrModel() : St2mdcModelOn<SPIRegisterModel>("lsm303agr", 0.0015f, uint8_t{0x80}) {}

} // namespace sim
} // namespace vyr
