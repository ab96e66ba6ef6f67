/*
 * Model of the BMP581 barometer (chip id 0x50, revision 0x32) on I2C (Bmp581I2CModel) or SPI
 * (Bmp581SPIModel, mode 0 or 3).
 *
 * Wire: I2C writes set the register pointer with their first byte; SPI: the first byte is the
 * register, bit 7 set for a read, then the data. Bursts go on to the next register. After
 * power-on and after a soft reset the chip listens on I2C: the first SPI selection switches it to
 * SPI and does nothing else (it reads zeros and its writes are lost).
 *
 * Registers: CHIP_ID 0x01, REV_ID 0x02, INT_CONFIG 0x14, INT_SOURCE 0x15 (bit 0 data ready),
 * FIFO_SEL 0x18, temperature 0x1D-0x1F (signed 24-bit, degC x 65536) and pressure 0x20-0x22
 * (unsigned 24-bit, Pa x 64), low byte first, INT_STATUS 0x27 (bit 0 data ready, bit 4 power-on
 * reset complete; cleared by reading), STATUS 0x28 (bit 1 NVM ready, bit 2 NVM error), DSP_CONFIG
 * 0x30, DSP_IIR 0x31, OSR_CONFIG 0x36, ODR_CONFIG 0x37 (bits 1-0 power mode: 0 standby, 1 normal,
 * 2 forced, 3 continuous; bits 6-2 output data rate, 240 Hz at 0 down to 0.125 Hz at 31; bit 7
 * deep standby disabled), CMD 0x7E (0xB6 soft reset). Power-on and reset leave the chip in deep
 * standby (ODR_CONFIG 0x70).
 *
 * Power modes: the chip is in deep standby while the mode is standby and bit 7 is clear. A
 * measuring mode may only be entered from standby (not from deep standby or another measuring
 * mode); a change that breaks this is counted (mode_violations()) and obeyed. Normal mode
 * converts at the output data rate, forced mode once (then standby); continuous mode is not
 * modelled. Each conversion sets the data-ready flag while INT_SOURCE enables it. Values are not
 * clamped to the nominal 30,000 to 125,000 Pa.
 *
 * Faults: stop: no new conversion (data ready stays clear); stale: data ready with the last
 * values.
 */
#pragma once

#include "barometer_model.hpp"

#include <stdint.h>

namespace vyr
{
namespace sim
{

template<class Bus>
class Bmp581Model : public BarometerModel<Bus>
{
public:
	static constexpr float kPressureNoise_pa = 0.3f;
	static constexpr float kTemperatureNoise_degc = 0.005f;

	Bmp581Model();

	/* Test handle (takes the lock), besides the chip identity and the counts. */
	/* STATUS and INT_STATUS as every reset leaves them (default 0x02 and 0x10). */
	void set_reset_flags(uint8_t status, uint8_t int_status);
	/* Measuring modes entered other than from standby. */
	uint32_t mode_violations() const;
	/* The period of the output data rate now set. */
	uint64_t conversion_period_us() const;

protected:
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

	void power_on() override;
	// False after power-on and reset: the chip still listens on I2C.
	bool _spi_latched{false};

private:
	void advance(uint64_t now_us) override;
	void convert();
	void write_odr_config(uint8_t value);

	uint8_t _reset_status{0x02};
	uint8_t _reset_int_status{0x10};
	uint64_t _next_conversion_us{0};
	uint32_t _mode_violations{0};
};

using Bmp581I2CModel = Bmp581Model<I2CRegisterModel>;

class Bmp581SPIModel : public Bmp581Model<SPIRegisterModel>
{
public:
	void spi_select() override;
	void spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len) override;

private:
	bool _mute{false};
};

} // namespace sim
} // namespace vyr
