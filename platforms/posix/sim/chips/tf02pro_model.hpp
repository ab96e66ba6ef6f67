/*
 * Model of a Benewake TF02 Pro range finder on I2C (address 0x10), looking down.
 *
 * A write of the 5-byte command 0x5A 0x05 0x00 0x06 0x65 takes a measurement in millimetres; a
 * 9-byte read returns its frame: 0x59 0x59, distance, strength, temperature (little-endian 16
 * bits each; the temperature reads 0), checksum (low byte of the sum of the first 8). The distance is the world's distance
 * to the ground (World::range_down) with 1 cm of noise while noise is on; without a return, or
 * from 45 m on, the chip reports 45,000 mm with a weak signal (20); with a return the strength is
 * 1000 unless the test set another. Any other write is ignored. Stopped or stale, a measurement
 * request leaves the last frame.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class Tf02ProModel : public I2CDeviceModel, public ChipModel
{
public:
	static constexpr uint8_t kAddress = 0x10;

	Tf02ProModel();

	/* Test handle (takes the lock): the strength of a return (negative: the chip's own);
	 * measurements taken. */
	void set_strength(int strength);
	uint32_t measurements() const;

	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

private:
	void measure();

	uint8_t _frame[9] {0x59, 0x59};
	int _strength{-1};
	uint32_t _measurements{0};
};

} // namespace sim
} // namespace vyr
