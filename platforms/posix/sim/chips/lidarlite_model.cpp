/*
 * Model of the LidarLite range finders (see the header).
 */
#include "lidarlite_model.hpp"

#include "../world.hpp"

#include <math.h>

namespace vyr
{
namespace sim
{
namespace lidarlite
{
namespace
{

// Takes a range measurement inside the register write that asks for it, so the result can be read
// back at once and no timer is involved. write_register() picks out the two commands and stores
// other writes; measure() puts distance, strength and peak into the register array that
// read_register() answers from. The variant decides the identity registers, the byte order of the
// distance, the maximum range and whether bit 7 of an address counts.
constexpr uint8_t kAcqCommand = 0x00;
constexpr uint8_t kAcquire = 0x04;
constexpr uint8_t kResetCommand = 0x00;
constexpr uint8_t kPeak = 0x0C;
constexpr uint8_t kStrength = 0x0E;
constexpr float kNoise_m = 0.01f;

} // namespace
} // namespace lidarlite

constexpr uint8_t LidarLiteModel::kAddress;

LidarLiteModel::LidarLiteModel(Variant variant, uint32_t unit_id) :
	ChipModel("lidarlite", *static_cast<I2CDeviceModel *>(this)),
	_variant(variant),
	_unit_id(unit_id)
{
	identity();
}

void LidarLiteModel::identity()
{
	if (_variant == Variant::v4) {
		_regs[0xE1] = 0x04;
		_regs[0x30] = 0x11;

		for (int i = 0; i < 4; i++) {
			// Low byte first: the default id 0x1234 gives 0x34, 0x12, 0, 0. The v3 branch stores
			// the same id as 0x12, 0x34.
			_regs[0x16 + i] = static_cast<uint8_t>(_unit_id >> (8 * i));
		}

	} else {
		_regs[0x41] = _variant == Variant::v3hp ? 0x00 : 0x08;
		_regs[0x4F] = 0x02;
		_regs[0x16] = static_cast<uint8_t>(_unit_id >> 8);
		_regs[0x17] = static_cast<uint8_t>(_unit_id);
	}
}

void LidarLiteModel::set_strength(uint8_t strength, uint8_t peak)
{
	BusModelLock lock;
	_strength = strength;
	_peak = peak;
}

uint32_t LidarLiteModel::measurements() const
{
	BusModelLock lock;
	return _measurements;
}

uint32_t LidarLiteModel::resets() const
{
	BusModelLock lock;
	return _resets;
}

uint8_t LidarLiteModel::read_register(uint8_t reg)
{
	// The v4 has registers above 0x7F; on a v3 that bit only asks for auto-increment.
	return _regs[_variant == Variant::v4 ? reg : reg & 0x7F];
}

void LidarLiteModel::write_register(uint8_t reg, uint8_t value)
{
	if (_variant != Variant::v4) {
		reg &= 0x7F;
	}

	if (reg == lidarlite::kAcqCommand && value == lidarlite::kAcquire) {
		measure();
		return;
	}

	if (reg == lidarlite::kAcqCommand && value == lidarlite::kResetCommand) {
		_resets++;

		// Covers the distance bytes of both layouts, 0x0F/0x10 and 0x10/0x11. The identity
		// registers are left alone, so they need no reload.
		const uint8_t measured[] = {0x0C, 0x0E, 0x0F, 0x10, 0x11};

		for (uint8_t r : measured) {
			_regs[r] = 0;
		}

		return;
	}

	_regs[reg] = value;
}

void LidarLiteModel::measure()
{
	// Returns before the counter, so measurements() does not include requests ignored under a
	// fault.
	if (fault() == ChipFault::stop || fault() == ChipFault::stale) {
		return;
	}

	_measurements++;
	const WorldState w = world().state();
	const float range = World::range_down(w);
	const float max_m = _variant == Variant::v4 ? 10.f : 40.f;
	uint16_t cm = 0;

	// The limit applies to the true range, before noise. A v3 at 12.34 m without noise gets 1234
	// cm, 0x04D2, so 0x0F holds 0x04 and 0x10 holds 0xD2.
	if (range > 0.f && range <= max_m) {
		cm = static_cast<uint16_t>(lroundf(fmaxf(range + sensor_noise(w, lidarlite::kNoise_m), 0.f) * 100.f));
	}

	_regs[lidarlite::kStrength] = cm != 0 ? _strength : 0;
	_regs[lidarlite::kPeak] = cm != 0 ? _peak : 0;

	if (_variant == Variant::v4) {
		_regs[0x10] = static_cast<uint8_t>(cm & 0xff);
		_regs[0x11] = static_cast<uint8_t>(cm >> 8);

	} else {
		_regs[0x0F] = static_cast<uint8_t>(cm >> 8);
		_regs[0x10] = static_cast<uint8_t>(cm & 0xff);
	}
}

} // namespace sim
} // namespace vyr
