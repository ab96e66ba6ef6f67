/*
 * Model of the MS5525DSO differential-pressure sensor (1 psi range) on I2C, address 0x76 by
 * default.
 *
 * Commands (one written byte): 0x1E reset; 0xA0 + 2n selects PROM word n (0-7), read as 2 bytes
 * high byte first; 0x40-0x48 converts the pressure (D1) and 0x50-0x58 the temperature (D2) at
 * oversampling 256 to 4096 (0.6 to 9.04 ms); 0x00 selects the conversion result, read as 3 bytes
 * high byte first: 0 when no conversion has ended since the last result was read.
 *
 * PROM: a fixed set of coefficients C1-C6 (words 1-6) with its CRC in the low four bits of word
 * 7. Counts: those the chip's compensation turns into the world's differential pressure (in
 * 0.0001 psi) and temperature (0.01 degC).
 *
 * Faults: stop: conversions never end (results read 0); stale: they give the last counts.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class Ms5525dsoModel : public I2CDeviceModel, public ChipModel
{
public:
	static constexpr uint8_t kAddress = 0x76;
	static constexpr uint16_t kProm[8] = {0x0041, 0x8E3C, 0x9C0C, 0x5E47, 0x5D3E, 0x7E3A, 0x6D96, 0x000B};
	static constexpr float kNoise_pa = 0.5f;

	Ms5525dsoModel();

	/* Test handle (takes the lock): replaces a PROM word (kept over resets); conversions of each
	 * kind; result reads that found no conversion. */
	void set_prom_word(int index, uint16_t value);
	uint32_t pressure_conversions() const;
	uint32_t temperature_conversions() const;
	uint32_t empty_reads() const;

	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

private:
	enum class Selected : uint8_t { none, prom, result };

	void advance(uint64_t now_us);
	uint32_t counts(bool pressure);

	uint16_t _prom[8] {};
	Selected _selected{Selected::none};
	uint8_t _prom_word{0};
	bool _converting{false};
	bool _converting_pressure{false};
	uint64_t _conversion_done_us{0};
	uint32_t _result{0};
	uint32_t _last_d1{0};
	uint32_t _last_d2{0};
	uint32_t _pressure_conversions{0};
	uint32_t _temperature_conversions{0};
	uint32_t _empty_reads{0};
};

} // namespace sim
} // namespace vyr
