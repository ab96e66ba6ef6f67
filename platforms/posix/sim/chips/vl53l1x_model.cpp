/*
 * Model of the VL53L1X range finder (see the header).
 */
#include "vl53l1x_model.hpp"

#include "../world.hpp"

#include <vyr/clock.h>

#include <errno.h>
#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace vl53l1x
{
namespace
{

// Simulates a sensor that ranges by itself at a set period. No timer runs: i2c_start() calls
// catch_up(), which produces a result if one is due by the clock. The result then stays in _regs
// until the driver clears the interrupt, which sets the time of the next one. i2c_write() sets the
// register pointer that i2c_read() starts from.
constexpr uint16_t kGpioHvMuxCtrl = 0x0030;
constexpr uint16_t kGpioTioHvStatus = 0x0031;
constexpr uint16_t kIntermeasurementPeriod = 0x006C;
constexpr uint16_t kInterruptClear = 0x0086;
constexpr uint16_t kModeStart = 0x0087;
constexpr uint16_t kRangeStatus = 0x0089;
constexpr uint16_t kFinalRange = 0x0096;
constexpr uint16_t kOscCalibrate = 0x00DE;
constexpr uint16_t kRoiCentre = 0x013E;
constexpr uint64_t kDefaultPeriodUs = 100000;
constexpr uint16_t kNoTarget_mm = 4000;
constexpr float kNoise_m = 0.005f;

} // namespace
} // namespace vl53l1x

constexpr uint8_t Vl53l1xModel::kAddress;
constexpr uint16_t Vl53l1xModel::kRegisters;

Vl53l1xModel::Vl53l1xModel() :
	ChipModel("vl53l1x", *static_cast<I2CDeviceModel *>(this))
{
	_regs[0x0001] = kAddress;
	_regs[vl53l1x::kOscCalibrate] = 0x01;
	_regs[vl53l1x::kOscCalibrate + 1] = 0x00;
}

void Vl53l1xModel::set_range_status(uint8_t raw)
{
	BusModelLock lock;
	_range_status = raw;
}

uint8_t Vl53l1xModel::register_value(uint16_t reg) const
{
	BusModelLock lock;
	return reg < kRegisters ? _regs[reg] : 0;
}

uint32_t Vl53l1xModel::roi_writes() const
{
	BusModelLock lock;
	return _roi_writes;
}

uint8_t Vl53l1xModel::roi_written(uint32_t n) const
{
	BusModelLock lock;
	// The last 32 writes are kept in a ring, so n = 32 reads the same slot as n = 0.
	return _roi[n % 32];
}

uint64_t Vl53l1xModel::period_us() const
{
	const uint32_t ticks = static_cast<uint32_t>(_regs[vl53l1x::kIntermeasurementPeriod]) << 24 |
			       static_cast<uint32_t>(_regs[vl53l1x::kIntermeasurementPeriod + 1]) << 16 |
			       static_cast<uint32_t>(_regs[vl53l1x::kIntermeasurementPeriod + 2]) << 8 | _regs[vl53l1x::kIntermeasurementPeriod + 3];
	const uint32_t osc = (static_cast<uint32_t>(_regs[vl53l1x::kOscCalibrate]) << 8 | _regs[vl53l1x::kOscCalibrate + 1]) & 0x3FF;

	if (ticks == 0 || osc == 0) {
		return vl53l1x::kDefaultPeriodUs;
	}

	// The period register counts oscillator ticks. With the preset calibration of 256, a
	// millisecond is 256 * 1.075 = 275.2 ticks, so 27520 ticks give about 100000 us.
	return static_cast<uint64_t>(ticks / (osc * 1.075) * 1000.0);
}

void Vl53l1xModel::catch_up()
{
	// While a result waits to be cleared no new one replaces it, so both range bytes belong to the
	// same measurement.
	if (!_ranging || _ready || vyr_clock_us() < _next_ready_us || fault() == ChipFault::stop
	    || fault() == ChipFault::stale) {
		return;
	}

	_ready = true;
	const WorldState w = world().state();
	const float range = World::range_down(w);
	uint16_t mm = vl53l1x::kNoTarget_mm;

	if (range > 0.f) {
		// The upper limit of 60 m keeps the value, 60000 mm at most, within 16 bits.
		mm = static_cast<uint16_t>(lroundf(fminf(fmaxf(range + sensor_noise(w, vl53l1x::kNoise_m), 0.f), 60.f) * 1000.f));
	}

	_regs[vl53l1x::kRangeStatus] = _range_status;
	_regs[vl53l1x::kFinalRange] = static_cast<uint8_t>(mm >> 8);
	_regs[vl53l1x::kFinalRange + 1] = static_cast<uint8_t>(mm & 0xff);
}

void Vl53l1xModel::write_register(uint16_t reg, uint8_t value)
{
	if (reg >= kRegisters) {
		return;
	}

	_regs[reg] = value;

	if (reg == vl53l1x::kModeStart) {
		// Any value other than 0x40 stops ranging, and either way a waiting result is dropped.
		_ranging = value == 0x40;
		_ready = false;
		_next_ready_us = vyr_clock_us() + period_us();

	} else if (reg == vl53l1x::kInterruptClear && (value & 0x01) != 0) {
		_ready = false;
		_next_ready_us = vyr_clock_us() + period_us();

	} else if (reg == vl53l1x::kRoiCentre) {
		_roi[_roi_writes % 32] = value;
		_roi_writes++;
	}
}

void Vl53l1xModel::i2c_start()
{
	catch_up();
}

int Vl53l1xModel::i2c_write(const uint8_t *data, size_t len)
{
	// The register address takes two bytes, so a single byte is an error. Exactly two bytes only
	// move the pointer for a following read.
	if (len < 2) {
		return len == 0 ? 0 : -EIO;
	}

	_pointer = static_cast<uint16_t>(data[0] << 8 | data[1]);

	for (size_t i = 2; i < len; i++) {
		write_register(static_cast<uint16_t>(_pointer + i - 2), data[i]);
	}

	return 0;
}

int Vl53l1xModel::i2c_read(uint8_t *data, size_t len)
{
	// Bit 4 set means active low: a ready result then reads as 0 in bit 0 of the status, otherwise
	// as 1. The other status bits are kept.
	const uint8_t polarity = (_regs[vl53l1x::kGpioHvMuxCtrl] & 0x10) != 0 ? 0 : 1;
	_regs[vl53l1x::kGpioTioHvStatus] = static_cast<uint8_t>((_regs[vl53l1x::kGpioTioHvStatus] & ~0x01) | (_ready ? polarity : !polarity));

	for (size_t i = 0; i < len; i++) {
		const uint16_t reg = static_cast<uint16_t>(_pointer + i);
		data[i] = reg < kRegisters ? _regs[reg] : 0;
	}

	return 0;
}

} // namespace sim
} // namespace vyr
