/*
 * What every magnetometer chip model does alike: sensing the world's field, conversions in
 * platform time, the stop and stale faults, held raw counts for tests.
 *
 * Sensing: the world's body field (gauss), turned by the mounting into the frame the chip's
 * driver publishes before its -R rotation, then into the chip's own raw axes by the chip's axis
 * map (how its driver's published x, y, z come from the raw axes), plus noise while the world's
 * noise is on.
 *
 * Conversions: the chip converts continuously at a period or once when asked; each completed
 * conversion calls complete(), where the chip stores new data and raises its data-ready flag.
 * Faults: stop, no conversion completes (data ready stays clear; a chip without the flag keeps
 * its last data); stale, conversions complete with the data they had.
 *
 * Test handle: hold_counts() makes every later conversion give those raw counts (chip axes)
 * instead of the sensed field, until release_counts().
 *
 * Locking: as every chip model (the bus-model lock); the protected helpers run with it held.
 */
#pragma once

#include <sim/chip_model.hpp>
#include <sim/world.hpp>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class MagnetometerModel : public ChipModel
{
public:
	/* published[i] = sign[i] x raw[axis[i]]: the driver's axis handling before its rotation. */
	struct AxisMap {
		uint8_t axis[3];
		int8_t sign[3];
	};

	void hold_counts(int32_t x, int32_t y, int32_t z);
	void release_counts();

	/* Soft resets the driver asked for, conversions completed (faults aside). */
	uint32_t soft_resets() const;
	uint32_t conversions() const;

protected:
	MagnetometerModel(const char *chip, BusDeviceModel &device, const AxisMap &axes, float noise_gauss);

	/* The world's state for this conversion. */
	WorldState world_state() const { return world().state(); }

	/* Another axis map (a chip whose driver turns its axes by where it sits). */
	void set_axes(const AxisMap &axes) { _axes = axes; }

	/* The field in the chip's raw axes (gauss), with noise. */
	matrix::Vector3f sensed_field(const WorldState &w);

	/* The held raw counts, when a test holds some. */
	bool held_counts(int32_t counts[3]) const;

	/* The counts of a fresh conversion: the held ones, or the sensed field over gauss_per_count,
	 * rounded and held within [min, max]. */
	void conversion_counts(const WorldState &w, float gauss_per_count, int32_t min, int32_t max, int32_t counts[3]);

	/* Three values as 16-bit registers, low byte first (or high byte first), from regs on. */
	static void put16_le(uint8_t *regs, const int32_t values[3]);
	static void put16_be(uint8_t *regs, const int32_t values[3]);

	/* Converts every period_us from now on (0: no more conversions). */
	void convert_every(uint64_t period_us);
	/* One conversion, done conversion_us from now. */
	void convert_once(uint64_t conversion_us);
	/* No conversion in progress or to come (a reset). */
	void stop_converting();

	/* Runs the conversions due by now. */
	void catch_up() override;

	/* A completed conversion: fresh false under the stale fault (keep the data, flag it ready);
	 * missed: conversions that completed unread before this one (continuous mode). */
	virtual void complete(bool fresh, uint32_t missed) = 0;

	void count_soft_reset() { _soft_resets++; }

	/* Value rounded to whole counts and held within [min, max]. */
	static int32_t to_counts(float value, float per_count, int32_t min, int32_t max);

private:
	AxisMap _axes;
	const float _noise_gauss;

	uint64_t _period_us{0};
	uint64_t _next_us{0};
	bool _single_pending{false};
	uint64_t _single_due_us{0};

	bool _hold{false};
	int32_t _held[3] {};

	uint32_t _soft_resets{0};
	uint32_t _conversions{0};
};

} // namespace sim
} // namespace vyr
