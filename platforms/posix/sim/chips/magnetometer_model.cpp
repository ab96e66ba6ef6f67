/*
 * Sensing, conversions and held counts of the magnetometer chip models.
 */
#include "magnetometer_model.hpp"

#include <vyr/clock.h>

#include <math.h>

namespace vyr
{
namespace sim
{

// Provides the timing and sensing shared by the magnetometer chips. A chip sets a period or a
// single due time, and catch_up() later compares these with the clock and calls the chip's
// complete(); nothing runs between calls. complete() gets its numbers from conversion_counts(),
// which prefers counts held by a test over the sensed field, and stores them with a put16 helper.
// The timer fields, held counts and counters are shared between the bus side and the test handles.
MagnetometerModel::MagnetometerModel(const char *chip, BusDeviceModel &device, const AxisMap &axes,
				     float noise_gauss) :
	ChipModel(chip, device), _axes(axes), _noise_gauss(noise_gauss)
{
}

void MagnetometerModel::hold_counts(int32_t x, int32_t y, int32_t z)
{
	BusModelLock lock;
	_held[0] = x;
	_held[1] = y;
	_held[2] = z;
	_hold = true;
}

void MagnetometerModel::release_counts()
{
	BusModelLock lock;
	_hold = false;
}

uint32_t MagnetometerModel::soft_resets() const
{
	BusModelLock lock;
	return _soft_resets;
}

uint32_t MagnetometerModel::conversions() const
{
	BusModelLock lock;
	return _conversions;
}

matrix::Vector3f MagnetometerModel::sensed_field(const WorldState &w)
{
	const matrix::Vector3f published = to_chip_frame(w.field_gauss);
	matrix::Vector3f raw;

	for (int i = 0; i < 3; i++) {
		// Inverts the axis map; a sign of 1 or -1 is its own inverse. With sign -1 on z, a
		// published z of 0.5 gauss becomes a raw -0.5. The axis entries must be a permutation of
		// 0, 1, 2, or a raw axis would not be assigned.
		raw(_axes.axis[i]) = static_cast<float>(_axes.sign[i]) * published(i);
	}

	for (int i = 0; i < 3; i++) {
		raw(i) += sensor_noise(w, _noise_gauss);
	}

	return raw;
}

bool MagnetometerModel::held_counts(int32_t counts[3]) const
{
	if (_hold) {
		counts[0] = _held[0];
		counts[1] = _held[1];
		counts[2] = _held[2];
	}

	return _hold;
}

void MagnetometerModel::conversion_counts(const WorldState &w, float gauss_per_count, int32_t min, int32_t max,
		int32_t counts[3])
{
	// Held counts skip noise, scaling and the min/max limits.
	if (held_counts(counts)) {
		return;
	}

	const matrix::Vector3f field = sensed_field(w);

	for (int i = 0; i < 3; i++) {
		counts[i] = to_counts(field(i), gauss_per_count, min, max);
	}
}

void MagnetometerModel::put16_le(uint8_t *regs, const int32_t values[3])
{
	for (int i = 0; i < 3; i++) {
		regs[2 * i] = static_cast<uint8_t>(values[i] & 0xff);
		regs[2 * i + 1] = static_cast<uint8_t>((values[i] >> 8) & 0xff);
	}
}

void MagnetometerModel::put16_be(uint8_t *regs, const int32_t values[3])
{
	for (int i = 0; i < 3; i++) {
		regs[2 * i] = static_cast<uint8_t>((values[i] >> 8) & 0xff);
		regs[2 * i + 1] = static_cast<uint8_t>(values[i] & 0xff);
	}
}

void MagnetometerModel::convert_every(uint64_t period_us)
{
	_period_us = period_us;
	// With period 0 this time is never used, because catch_up() tests the period first; that test
	// also guards its division.
	_next_us = vyr_clock_us() + period_us;
}

void MagnetometerModel::convert_once(uint64_t conversion_us)
{
	_single_pending = true;
	_single_due_us = vyr_clock_us() + conversion_us;
}

void MagnetometerModel::stop_converting()
{
	_period_us = 0;
	_single_pending = false;
}

void MagnetometerModel::catch_up()
{
	const uint64_t now = vyr_clock_us();

	if (_single_pending && now >= _single_due_us) {
		_single_pending = false;

		if (fault() != ChipFault::stop) {
			_conversions++;
			complete(fault() != ChipFault::stale, 0);
		}
	}

	if (_period_us == 0 || now < _next_us) {
		return;
	}

	// Only the latest of the conversions due is kept.
	const uint64_t due = (now - _next_us) / _period_us + 1;
	// Stays on the original time grid. With _next_us at 100 ms, a 10 ms period and now at 125 ms,
	// due is 3, the next time is 130 ms and missed is 2. It advances under the stop fault too, so
	// the stopped time is not reported as missed afterwards.
	_next_us += due * _period_us;

	if (fault() != ChipFault::stop) {
		_conversions++;
		complete(fault() != ChipFault::stale, static_cast<uint32_t>(due - 1));
	}
}

int32_t MagnetometerModel::to_counts(float value, float per_count, int32_t min, int32_t max)
{
	const float c = roundf(value / per_count);

	// NaN and out-of-range values are dealt with before the cast, since converting them to an
	// integer is undefined.
	if (!(c == c)) {
		return 0;
	}

	if (c >= static_cast<float>(max)) {
		return max;
	}

	return c <= static_cast<float>(min) ? min : static_cast<int32_t>(c);
}

} // namespace sim
} // namespace vyr
