/*
 * Model of the VL53L0X range finder (see the header).
 */
#include "vl53l0x_model.hpp"

#include "../world.hpp"

#include <math.h>

namespace vyr
{
namespace sim
{
namespace vl53l0x
{
namespace
{

// Turns register writes into range readings for a driver that starts a measurement and polls for
// its end. write_register() catches the few registers with side effects and stores the rest; a
// start calls measure(), which puts the distance and the ready status into _regs before the write
// returns.
constexpr uint8_t kSysrangeStart = 0x00;
constexpr uint8_t kInterruptClear = 0x0B;
constexpr uint8_t kInterruptStatus = 0x13;
constexpr uint8_t kResultRange = 0x1E;
constexpr uint8_t kSpadInfoReady = 0x83;
constexpr uint8_t kBankSelect = 0xFF;
constexpr float kMaxRange_m = 2.f;
constexpr uint16_t kOutOfRange_mm = 8190;
constexpr float kNoise_m = 0.005f;

} // namespace
} // namespace vl53l0x

constexpr uint8_t Vl53l0xModel::kAddress;
constexpr uint8_t Vl53l0xModel::kStopVariable;

Vl53l0xModel::Vl53l0xModel() :
	ChipModel("vl53l0x", *static_cast<I2CDeviceModel *>(this))
{
	_regs[0x89] = 0x00;
	_regs[0x91] = kStopVariable;
	_regs[0x92] = 0x85;

	for (int i = 0; i < 6; i++) {
		_regs[0xB0 + i] = 0xFF;
	}
}

uint32_t Vl53l0xModel::measurements() const
{
	BusModelLock lock;
	return _measurements;
}

void Vl53l0xModel::spad_map(uint8_t map[6]) const
{
	BusModelLock lock;

	for (int i = 0; i < 6; i++) {
		map[i] = _regs[0xB0 + i];
	}
}

void Vl53l0xModel::write_register(uint8_t reg, uint8_t value)
{
	// Taken from the stored bank register, which a plain write can change from any bank.
	const bool bank0 = _regs[vl53l0x::kBankSelect] == 0;

	if (reg == vl53l0x::kSpadInfoReady && value == 0) {
		_regs[reg] = 0x01;
		return;
	}

	if (bank0 && reg == vl53l0x::kSysrangeStart && (value & 0x01) != 0) {
		// Bit 0 is stored cleared, so a driver waiting for the start to be accepted sees that at
		// once.
		_regs[vl53l0x::kSysrangeStart] = static_cast<uint8_t>(value & ~0x01);
		measure();
		return;
	}

	if (bank0 && reg == vl53l0x::kInterruptClear && (value & 0x01) != 0) {
		_regs[vl53l0x::kInterruptStatus] = 0;
		return;
	}

	_regs[reg] = value;
}

void Vl53l0xModel::measure()
{
	// Cleared ahead of the fault check, so that a stopped or stale sensor does not show an earlier
	// measurement as finished.
	_regs[vl53l0x::kInterruptStatus] = 0;

	if (fault() == ChipFault::stop || fault() == ChipFault::stale) {
		return;
	}

	_measurements++;
	const WorldState w = world().state();
	const float range = World::range_down(w);
	uint16_t mm = vl53l0x::kOutOfRange_mm;

	if (range > 0.f && range <= vl53l0x::kMaxRange_m) {
		// Noise below the ground is cut to 0. 1.234 m becomes 1234, stored as 0x04 and 0xD2.
		mm = static_cast<uint16_t>(lroundf(fmaxf(range + sensor_noise(w, vl53l0x::kNoise_m), 0.f) * 1000.f));
	}

	_regs[vl53l0x::kResultRange] = static_cast<uint8_t>(mm >> 8);
	_regs[vl53l0x::kResultRange + 1] = static_cast<uint8_t>(mm & 0xff);
	_regs[vl53l0x::kInterruptStatus] = 0x04;
}

} // namespace sim
} // namespace vyr
