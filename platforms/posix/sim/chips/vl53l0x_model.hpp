/*
 * Model of an ST VL53L0X time-of-flight range finder on I2C (address 0x29), looking down.
 *
 * A flat file of 8-bit registers (the pointer is the first byte of a write) that reads back what
 * was written, with the chip's identity data preset: 0x89 (pad configuration), 0x91 (stop
 * variable 0x3C), 0x92 (reference SPADs: aperture type, count 5), 0xB0-0xB5 (SPAD map, all
 * set). Writing 0 to 0x83 makes it read 1 at once (the SPAD information is ready). Register 0xFF
 * selects a register bank: only in bank 0 does a write of 0x00 with bit 0 set start a
 * measurement (or a reference calibration); it is done at once: 0x00 reads with bit 0 clear, the
 * interrupt status 0x13 reads 0x04 and 0x1E/0x1F hold the world's distance to the ground
 * (World::range_down) in millimetres, high byte first, with 5 mm of noise while noise is on (no
 * return or beyond 2 m: 8190 mm, the chip's "out of range"). Writing 1 to 0x0B (bank 0) clears
 * 0x13. Stopped or stale: measurements never finish.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class Vl53l0xModel : public I2CRegisterModel, public ChipModel
{
public:
	static constexpr uint8_t kAddress = 0x29;
	static constexpr uint8_t kStopVariable = 0x3C;

	Vl53l0xModel();

	/* Test handle (takes the lock): measurements started; the SPAD map the driver wrote back
	 * (six bytes from 0xB0). */
	uint32_t measurements() const;
	void spad_map(uint8_t map[6]) const;

protected:
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void measure();

	uint32_t _measurements{0};
};

} // namespace sim
} // namespace vyr
