/*
 * Model of an ST VL53L1X time-of-flight range finder on I2C (address 0x29), looking down.
 *
 * Registers are numbered with 16 bits, sent high byte first; a write stores its data bytes at
 * successive registers, a read returns successive registers. 0x0001 holds the chip's I2C
 * address, 0x00DE/0x00DF the oscillator calibration (0x0100). Writing 0x40 to 0x0087 starts
 * ranging, 0x00 stops it. While ranging, a result is ready one inter-measurement period after
 * ranging began or the interrupt was last cleared (the period is read from 0x006C-0x006F in
 * oscillator ticks x 1.075; 100 ms while that is 0). A ready result raises the data-ready level
 * of 0x0031 bit 0 (high unless 0x0030 bit 4 inverts it), with range status 0x0089 (raw, 9 =
 * valid unless the test set another) and the distance at 0x0096/0x0097 (mm, big-endian): the
 * world's distance to the ground (World::range_down) with 5 mm of noise while noise is on, 4000
 * mm without a return. Writing 1 to 0x0086 clears it. Stopped or stale: no result gets ready.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class Vl53l1xModel : public I2CDeviceModel, public ChipModel
{
public:
	static constexpr uint8_t kAddress = 0x29;

	Vl53l1xModel();

	/* Test handle (takes the lock): the raw range status of the next results; a register's
	 * value; the region-of-interest centres written, in order (the last 32). */
	void set_range_status(uint8_t raw);
	uint8_t register_value(uint16_t reg) const;
	uint32_t roi_writes() const;
	uint8_t roi_written(uint32_t n) const;

	void i2c_start() override;
	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

private:
	static constexpr uint16_t kRegisters = 0x200;

	void catch_up() override;
	uint64_t period_us() const;
	void write_register(uint16_t reg, uint8_t value);

	uint8_t _regs[kRegisters] {};
	uint16_t _pointer{0};
	bool _ranging{false};
	bool _ready{false};
	uint64_t _next_ready_us{0};
	uint8_t _range_status{9};
	uint8_t _roi[32] {};
	uint32_t _roi_writes{0};
};

} // namespace sim
} // namespace vyr
