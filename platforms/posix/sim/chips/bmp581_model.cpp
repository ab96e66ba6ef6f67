/*
 * Register-level model of the BMP581 barometer (see the header).
 */
#include "bmp581_model.hpp"

#include <sim/world.hpp>
#include <vyr/clock.h>

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace bmp581
{
namespace
{

constexpr uint8_t CHIP_ID = 0x01;
constexpr uint8_t REV_ID = 0x02;
constexpr uint8_t INT_SOURCE = 0x15;
constexpr uint8_t TEMP_DATA = 0x1D;
constexpr uint8_t PRESS_DATA = 0x20;
constexpr uint8_t INT_STATUS = 0x27;
constexpr uint8_t STATUS = 0x28;
constexpr uint8_t DSP_CONFIG = 0x30;
constexpr uint8_t OSR_CONFIG = 0x36;
constexpr uint8_t ODR_CONFIG = 0x37;
constexpr uint8_t CMD = 0x7E;

constexpr uint8_t kChipId = 0x50;
constexpr uint8_t kRevision = 0x32;
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kDeepStandbyDisabled = 0x80;

// The two lowest bits of ODR_CONFIG hold one of these; advance() converts in normal and forced
// alone.
enum Mode : uint8_t { standby = 0, normal = 1, forced = 2, continuous = 3 };

// Output data rates of codes 0 to 31, in millihertz.
constexpr uint32_t kOdr_mhz[32] = {
	240000, 218500, 199100, 179200, 160000, 149300, 140000, 129800, 120000, 110100, 100200, 89600, 80000,
	70000, 60000, 50100, 45000, 40000, 35000, 30000, 25000, 20000, 15000, 10000, 5000, 4000, 3000, 2000,
	1000, 500, 250, 125
};

// Needs both conditions: the reset value 0x70 is deep standby, while 0xF0 has bit 7 set and is
// plain standby.
bool deep_standby(uint8_t odr_config)
{
	return (odr_config & 0x03) == standby && !(odr_config & kDeepStandbyDisabled);
}

} // namespace
} // namespace bmp581

template<class Bus>
Bmp581Model<Bus>::Bmp581Model() : BarometerModel<Bus>("bmp581", bmp581::CHIP_ID, bmp581::kChipId)
{
	// A virtual call from a constructor runs this class's own version; the member defaults, such
	// as _reset_status, are already set by then.
	power_on();
}

template<class Bus>
void Bmp581Model<Bus>::power_on()
{
	this->clear_registers();
	this->_regs[bmp581::REV_ID] = bmp581::kRevision;
	this->_regs[bmp581::INT_STATUS] = _reset_int_status;
	this->_regs[bmp581::STATUS] = _reset_status;
	this->_regs[bmp581::DSP_CONFIG] = 0x2B;
	this->_regs[bmp581::OSR_CONFIG] = 0x01;
	this->_regs[bmp581::ODR_CONFIG] = 0x70;
	// Zero means that no conversion is scheduled; advance() then starts a period instead of
	// converting.
	_next_conversion_us = 0;
	_spi_latched = false;
}

// The registers stay as they are: the new flags show up at the next power_on().
template<class Bus>
void Bmp581Model<Bus>::set_reset_flags(uint8_t status, uint8_t int_status)
{
	BusModelLock lock;
	_reset_status = status;
	_reset_int_status = int_status;
}

template<class Bus>
uint32_t Bmp581Model<Bus>::mode_violations() const
{
	BusModelLock lock;
	return _mode_violations;
}

template<class Bus>
uint64_t Bmp581Model<Bus>::conversion_period_us() const
{
	BusModelLock lock;
	// 10^9 divided by millihertz gives microseconds, rounded down. ODR_CONFIG 0x70 holds code 28,
	// 1000 mHz, so the period is 1,000,000 us.
	return 1000000000ull / bmp581::kOdr_mhz[(this->_regs[bmp581::ODR_CONFIG] >> 2) & 0x1F];
}

// No timer drives the model: register accesses call this to catch up with the clock. The due time
// moves on by whole periods, so the phase is kept however late the call comes. With a period of
// 1000 us, a conversion due at 5000 and a call at 7300, the next is due at 8000 and one conversion
// stands for the three missed.
template<class Bus>
void Bmp581Model<Bus>::advance(uint64_t now_us)
{
	const uint8_t odr_config = this->_regs[bmp581::ODR_CONFIG];
	const uint8_t mode = odr_config & 0x03;

	if (mode != bmp581::normal && mode != bmp581::forced) {
		_next_conversion_us = 0;
		return;
	}

	const uint64_t period = 1000000000ull / bmp581::kOdr_mhz[(odr_config >> 2) & 0x1F];

	if (_next_conversion_us == 0) {
		_next_conversion_us = now_us + period;
		return;
	}

	if (now_us < _next_conversion_us) {
		return;
	}

	// Only the latest conversion is kept.
	_next_conversion_us += ((now_us - _next_conversion_us) / period + 1) * period;
	convert();

	// A forced conversion clears the mode bits and keeps the rest, so 0xF2 becomes 0xF0, ready for
	// another forced start.
	if (mode == bmp581::forced) {
		this->_regs[bmp581::ODR_CONFIG] = odr_config & static_cast<uint8_t>(~0x03);
		_next_conversion_us = 0;
	}
}

template<class Bus>
void Bmp581Model<Bus>::convert()
{
	// Leaves before the flag and the count; advance() still ends a forced mode as usual.
	if (this->fault() == ChipFault::stop) {
		return;
	}

	if (this->fault() != ChipFault::stale) {
		const WorldState w = world().state();
		const double pressure = static_cast<double>(w.static_pressure_pa) + this->sensor_noise(w, kPressureNoise_pa);
		const double temperature = static_cast<double>(w.temperature_degc) + this->sensor_noise(w, kTemperatureNoise_degc);
		// The registers hold what fits in 24 bits; nothing is clamped to the nominal range.
		const double p = fmin(fmax(round(pressure * 64.0), 0.0), 16777215.0);
		// Negative temperatures end up as 24-bit two's complement: -10.5 degC gives -688128,
		// stored low byte first as 00 80 F5.
		const double t = fmin(fmax(round(temperature * 65536.0), -8388608.0), 8388607.0);
		const uint32_t raw_p = static_cast<uint32_t>(p);
		// The step through int32_t is needed, as converting a negative double straight to an
		// unsigned type is undefined.
		const uint32_t raw_t = static_cast<uint32_t>(static_cast<int32_t>(t));

		for (int i = 0; i < 3; i++) {
			this->_regs[bmp581::TEMP_DATA + i] = static_cast<uint8_t>(raw_t >> (8 * i));
			this->_regs[bmp581::PRESS_DATA + i] = static_cast<uint8_t>(raw_p >> (8 * i));
		}
	}

	if (this->_regs[bmp581::INT_SOURCE] & bmp581::kDataReady) {
		this->_regs[bmp581::INT_STATUS] |= bmp581::kDataReady;
	}

	this->_conversions++;
}

// Counts a violation, then obeys the write. From 0x70, writing 0x71 counts because the chip is in
// deep standby; writing 0xF0 and then 0xF1 does not.
template<class Bus>
void Bmp581Model<Bus>::write_odr_config(uint8_t value)
{
	const uint8_t old = this->_regs[bmp581::ODR_CONFIG];
	const uint8_t old_mode = old & 0x03;
	const uint8_t new_mode = value & 0x03;

	if (new_mode != bmp581::standby && new_mode != old_mode && (old_mode != bmp581::standby || bmp581::deep_standby(old))) {
		_mode_violations++;
	}

	// Must be stored before advance() runs below, which reads mode and rate from this register.
	this->_regs[bmp581::ODR_CONFIG] = value;

	// A new rate within the same mode leaves the pending due time alone and takes effect from the
	// conversion after it.
	if (new_mode != old_mode) {
		_next_conversion_us = 0;
		advance(vyr_clock_us()); // a measuring mode starts its period now
	}
}

template<class Bus>
uint8_t Bmp581Model<Bus>::read_register(uint8_t reg)
{
	// Catching up first lets the value returned include a conversion that has just come due.
	advance(vyr_clock_us());
	const uint8_t value = this->_regs[reg];

	if (reg == bmp581::INT_STATUS) {
		this->_regs[bmp581::INT_STATUS] = 0;
	}

	return value;
}

template<class Bus>
void Bmp581Model<Bus>::write_register(uint8_t reg, uint8_t value)
{
	// Conversions already due finish under the old settings before the write changes them.
	advance(vyr_clock_us());

	switch (reg) {
	case bmp581::CMD:
		this->soft_reset_command(value);

		break;

	case bmp581::ODR_CONFIG:
		write_odr_config(value);
		break;

	case bmp581::CHIP_ID:
	case bmp581::REV_ID:
	case bmp581::INT_STATUS:
	case bmp581::STATUS:
		break; // read-only

	default:
		if (reg >= bmp581::TEMP_DATA && reg < bmp581::PRESS_DATA + 3) {
			break; // read-only
		}

		this->_regs[reg] = value;
		break;
	}
}

// The member definitions live in this source file, so each bus used elsewhere needs its
// instantiation here.
template class Bmp581Model<I2CRegisterModel>;
template class Bmp581Model<SPIRegisterModel>;

// _mute is decided once and holds for the whole selection. A reset command clears _spi_latched, so
// the selection after it is the one swallowed.
void Bmp581SPIModel::spi_select()
{
	// The first selection after a reset only switches the interface over.
	_mute = !_spi_latched;
	_spi_latched = true;
	Bmp581Model<SPIRegisterModel>::spi_select();
}

void Bmp581SPIModel::spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len)
{
	// The register layer never sees these bytes, so neither a register address nor a write gets
	// through. rx may be null for a transfer that only sends.
	if (_mute) {
		if (rx != nullptr) {
			memset(rx, 0, len);
		}

		return;
	}

	Bmp581Model<SPIRegisterModel>::spi_exchange(tx, rx, len);
}

} // namespace sim
} // namespace vyr
