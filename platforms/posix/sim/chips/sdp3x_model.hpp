/*
 * Model of the SDP31, SDP32 and SDP33 differential-pressure sensors on I2C (address 0x21 by
 * default; 0x22 or 0x23 as wired).
 *
 * Commands are 16-bit, high byte first: 0x3615 starts continuous measurement (the first result
 * is there 8 ms later), 0x3FF9 stops it; other commands are not acknowledged. A read returns the
 * latest result as words (high byte first), each followed by its CRC-8 (polynomial 0x31, start
 * 0xFF): the differential pressure (Pa x scale), the temperature (degC x 200) and the scale
 * factor (60 for an SDP31, 240 for an SDP32, 20 for an SDP33). A read while no result is there
 * is not acknowledged.
 *
 * Faults: stop: no result (reads not acknowledged); stale: the last result again.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class Sdp3xModel : public I2CDeviceModel, public ChipModel
{
public:
	static constexpr uint8_t kAddress = 0x21;
	static constexpr float kNoise_pa = 0.1f;

	Sdp3xModel();

	/* CRC-8 of a word as the chip sends it. */
	static uint8_t crc(uint8_t high, uint8_t low);

	/* Test handle (takes the lock): the scale factor (the chip variant), a wrong checksum in the
	 * next read (on its first word), whether it measures, start commands seen. */
	void set_scale(uint16_t scale);
	void corrupt_next_checksum();
	bool measuring() const;
	uint32_t starts() const;

	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

private:
	uint16_t _scale{60};
	bool _measuring{false};
	uint64_t _first_result_us{0};
	int16_t _pressure{0};
	int16_t _temperature{0};
	bool _have_result{false};
	bool _corrupt{false};
	uint32_t _starts{0};
};

} // namespace sim
} // namespace vyr
