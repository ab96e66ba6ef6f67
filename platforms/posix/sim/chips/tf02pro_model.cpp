/*
 * Model of the TF02 Pro range finder (see the header).
 */
#include "tf02pro_model.hpp"

#include "../world.hpp"

#include <math.h>
#include <string.h>

namespace vyr
{
namespace sim
{
namespace tf02pro
{
namespace
{

constexpr uint8_t kMeasureCommand[] = {0x5A, 0x05, 0x00, 0x06, 0x65};
constexpr float kMaxRange_m = 45.f;
constexpr uint16_t kNoTarget_mm = 45000;
constexpr uint16_t kWeakStrength = 20;
constexpr uint16_t kStrength = 1000;
constexpr float kNoise_m = 0.01f;

} // namespace
} // namespace tf02pro

constexpr uint8_t Tf02ProModel::kAddress;

Tf02ProModel::Tf02ProModel() :
	ChipModel("tf02pro", *static_cast<I2CDeviceModel *>(this))
{
}

void Tf02ProModel::set_strength(int strength)
{
	BusModelLock lock;
	_strength = strength;
}

uint32_t Tf02ProModel::measurements() const
{
	BusModelLock lock;
	return _measurements;
}

int Tf02ProModel::i2c_write(const uint8_t *data, size_t len)
{
	if (len == sizeof(tf02pro::kMeasureCommand) && memcmp(data, tf02pro::kMeasureCommand, len) == 0) {
		measure();
	}

	// Ignored writes are acknowledged too.
	return 0;
}

void Tf02ProModel::measure()
{
	// Returning before the counter means refused requests do not show in measurements().
	if (fault() == ChipFault::stop || fault() == ChipFault::stale) {
		return;
	}

	_measurements++;
	const WorldState w = world().state();
	const float range = World::range_down(w);
	uint16_t mm = tf02pro::kNoTarget_mm;
	uint16_t strength = tf02pro::kWeakStrength;

	// Below 45 m the value in millimetres, noise included, fits the 16-bit field. The comparison
	// is strict, so exactly 45 m gives no target.
	if (range > 0.f && range < tf02pro::kMaxRange_m) {
		mm = static_cast<uint16_t>(lroundf(fmaxf(range + sensor_noise(w, tf02pro::kNoise_m), 0.f) * 1000.f));
		strength = tf02pro::kStrength;
	}

	if (_strength >= 0) {
		strength = static_cast<uint16_t>(_strength);
	}

	const uint16_t fields[] = {mm, strength, 0}; // no temperature

	// Fills bytes 2 to 7 only; the two 0x59 bytes come from the initialiser in the class and count
	// in the checksum below.
	for (int i = 0; i < 3; i++) {
		_frame[2 + 2 * i] = static_cast<uint8_t>(fields[i] & 0xff);
		_frame[3 + 2 * i] = static_cast<uint8_t>(fields[i] >> 8);
	}

	uint8_t sum = 0;

	for (int i = 0; i < 8; i++) {
		sum = static_cast<uint8_t>(sum + _frame[i]);
	}

	// For 1.5 m at strength 1000 the sum is 178 + 220 + 5 + 232 + 3 = 638, whose low byte is 0x7E.
	_frame[8] = sum;
}

int Tf02ProModel::i2c_read(uint8_t *data, size_t len)
{
	// Cleared first because a read may ask for more than the 9 frame bytes; the excess reads zero.
	// Before a first measurement only the two start bytes are non-zero.
	memset(data, 0, len);
	memcpy(data, _frame, len < sizeof(_frame) ? len : sizeof(_frame));
	return 0;
}

} // namespace sim
} // namespace vyr
