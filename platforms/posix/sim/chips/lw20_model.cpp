/*
 * Model of the LW20/c laser range finder (see the header).
 */
#include "lw20_model.hpp"

#include "../world.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace
{

// Speaks two protocols over one measured state. i2c_write() starts in the legacy protocol and sets
// _binary on the switch message; nothing here clears it again. In binary mode a write selects the
// register that i2c_read() answers from, and the selection stays until the next write. Distance
// reads call measure() first, which either refreshes _last_cm and _last_strength or leaves them as
// they were.
constexpr uint8_t kProductName = 0x00;
constexpr uint8_t kDistanceData = 0x2C;
constexpr uint8_t kLaserFiring = 0x32;
constexpr uint8_t kProtocol = 0x78;
constexpr uint8_t kLegacyLaserControl = 0x05;
constexpr float kNoise_m = 0.02f;

void put16_le(uint8_t *p, int16_t v)
{
	p[0] = static_cast<uint8_t>(v & 0xff);
	p[1] = static_cast<uint8_t>((v >> 8) & 0xff);
}

} // namespace

constexpr uint8_t Lw20Model::kAddress;
constexpr float Lw20Model::kMaxRange_m;
constexpr uint8_t Lw20Model::kStrength;

Lw20Model::Lw20Model() :
	ChipModel("lw20", *static_cast<I2CDeviceModel *>(this))
{
	memcpy(_product, "LW20", 4);
}

void Lw20Model::set_product_name(const char *name)
{
	BusModelLock lock;
	memset(_product, 0, sizeof(_product));
	// A name of 16 characters fills the field with no terminating zero, so _product must be
	// handled by size and not as a C string.
	memcpy(_product, name, strnlen(name, sizeof(_product)));
}

bool Lw20Model::binary() const
{
	BusModelLock lock;
	return _binary;
}

bool Lw20Model::laser_on() const
{
	BusModelLock lock;
	return _laser;
}

uint32_t Lw20Model::register_value(uint8_t reg) const
{
	BusModelLock lock;
	const uint8_t *b = _stored[reg];
	return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
	       static_cast<uint32_t>(b[3]) << 24;
}

int Lw20Model::i2c_write(const uint8_t *data, size_t len)
{
	if (len == 0) {
		return 0;
	}

	// Checked ahead of both protocols, so repeating the message in binary mode only selects the
	// product name again and stores nothing at 0x78.
	if (len == 3 && data[0] == kProtocol && data[1] == 0xAA && data[2] == 0xAA) {
		_binary = true;
		_pointer = kProductName;
		return 0;
	}

	if (!_binary) {
		if (data[0] == kLegacyLaserControl && len >= 2) {
			_laser = data[1] != 0;
		}

		return 0;
	}

	_pointer = data[0];

	if (len > 1) {
		// At most four value bytes are kept. Clearing the slot first keeps a short write from
		// leaving old upper bytes: after a 4-byte value, writing one byte 0x01 reads back as 1.
		const size_t n = len - 1 < 4 ? len - 1 : 4;
		memset(_stored[data[0]], 0, sizeof(_stored[0]));
		memcpy(_stored[data[0]], data + 1, n);

		if (data[0] == kLaserFiring) {
			_laser = data[1] != 0;
		}
	}

	return 0;
}

void Lw20Model::measure()
{
	if (!_laser || fault() == ChipFault::stop || fault() == ChipFault::stale) {
		return;
	}

	const WorldState w = world().state();
	const float range = World::range_down(w);

	// No return overwrites the last distance with 0, unlike a laser that is off or a fault, where
	// the early exit above keeps it.
	if (range <= 0.f || range > kMaxRange_m) {
		_last_cm = 0;
		_last_strength = 0;
		return;
	}

	const float measured = range + sensor_noise(w, kNoise_m);
	_last_cm = static_cast<int16_t>(lroundf(fmaxf(measured, 0.f) * 100.f));
	_last_strength = kStrength;
}

int Lw20Model::i2c_read(uint8_t *data, size_t len)
{
	memset(data, 0, len);

	if (!_binary) {
		measure();
		// 12.34 m is 1234 cm, 0x04D2: sent here as 0x04, 0xD2, but as 0xD2, 0x04 in the binary
		// block.
		const uint8_t be[2] = {static_cast<uint8_t>((_last_cm >> 8) & 0xff), static_cast<uint8_t>(_last_cm & 0xff)};
		memcpy(data, be, len < 2 ? len : 2);
		return 0;
	}

	uint8_t block[16] {};

	if (_pointer == kProductName) {
		memcpy(block, _product, sizeof(_product));

	} else if (_pointer == kDistanceData) {
		measure();
		put16_le(&block[0], _last_cm);        // first return median
		put16_le(&block[2], _last_strength);  // first return strength
		put16_le(&block[4], _last_cm);        // last return raw
		put16_le(&block[6], _last_cm);        // last return median
		put16_le(&block[8], _last_strength);  // last return strength
		put16_le(&block[10], 12);             // background noise

	} else {
		memcpy(block, _stored[_pointer], sizeof(_stored[0]));
	}

	// Reads longer than the 16-byte block end in the zeros set at the top.
	memcpy(data, block, len < sizeof(block) ? len : sizeof(block));
	return 0;
}

} // namespace sim
} // namespace vyr
