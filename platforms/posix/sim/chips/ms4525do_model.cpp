/*
 * Model of the MS4525DO differential-pressure sensor (see the header).
 */
#include "ms4525do_model.hpp"

#include <sim/world.hpp>

#include <math.h>

namespace vyr
{
namespace sim
{
namespace
{
constexpr uint8_t kStatusFresh = 0;
constexpr uint8_t kStatusStale = 2;
} // namespace

Ms4525doModel::Ms4525doModel() : ChipModel("ms4525do", *static_cast<I2CDeviceModel *>(this))
{
}

// Counts fall as pressure rises: +6894.757 Pa gives 1638, zero about 8191.5, -6894.757 Pa 14745.
// The limits are applied before the cast, since converting an out-of-range float to an integer is
// undefined.
uint16_t Ms4525doModel::pressure_counts(float pa)
{
	const float counts = roundf(1638.3f + (1.f - pa / 6894.757f) / (2.f * 7.62986e-5f));
	return counts <= 0.f ? 0 : (counts >= 16383.f ? 16383 : static_cast<uint16_t>(counts));
}

// 25 degC gives 75 x 2047 / 200 = 767.6, rounded to 768.
uint16_t Ms4525doModel::temperature_counts(float degc)
{
	const float counts = roundf((degc + 50.f) * 2047.f / 200.f);
	return counts <= 0.f ? 0 : (counts >= 2047.f ? 2047 : static_cast<uint16_t>(counts));
}

void Ms4525doModel::force_pressure_counts(int32_t counts)
{
	BusModelLock lock;
	_forced_pressure = counts;
}

uint32_t Ms4525doModel::measurements() const
{
	BusModelLock lock;
	return _measurements;
}

void Ms4525doModel::measure()
{
	const WorldState w = world().state();
	// The mask keeps a forced value within 14 bits, clear of the status bits above it. The
	// temperature still follows the world.
	_pressure = _forced_pressure >= 0 ? static_cast<uint16_t>(_forced_pressure & 0x3FFF)
		    : pressure_counts(w.diff_pressure_pa + sensor_noise(w, kNoise_pa));
	_temperature = temperature_counts(w.temperature_degc);
	_measured = true;
	_measurements++;
}

int Ms4525doModel::i2c_write(const uint8_t *data, size_t len)
{
	// The request is acknowledged but _fresh stays as it was, so once the data has been read the
	// status remains stale.
	if (fault() == ChipFault::stop) {
		return 0;
	}

	// A stale chip that has never measured still measures once, so that there is data to repeat.
	if (fault() != ChipFault::stale || !_measured) {
		measure();
	}

	_fresh = true;
	return 0;
}

int Ms4525doModel::i2c_read(uint8_t *data, size_t len)
{
	if (!_measured) {
		measure(); // the measurement the chip makes at power-on
	}

	const uint8_t status = _fresh ? kStatusFresh : kStatusStale;
	// A stale pressure of 8192 (0x2000) gives 0xA0, 0x00; a temperature of 768 gives 0x60 and zero
	// in the top three bits of the last byte.
	const uint8_t bytes[4] = {
		static_cast<uint8_t>(status << 6 | (_pressure >> 8)),
		static_cast<uint8_t>(_pressure & 0xFF),
		static_cast<uint8_t>(_temperature >> 3),
		static_cast<uint8_t>((_temperature & 0x07) << 5 | (_filler++ & 0x1F)),
	};

	for (size_t i = 0; i < len; i++) {
		data[i] = i < sizeof(bytes) ? bytes[i] : 0;
	}

	// Any read uses up the freshness, even one shorter than four bytes.
	_fresh = false;
	return 0;
}

} // namespace sim
} // namespace vyr
