/*
 * Model of the BMP388 barometer (chip id 0x50, revision 0x01), or of a BMP390 (chip id 0x60),
 * on I2C (Bmp388I2CModel) or SPI (Bmp388SPIModel, mode 0 or 3).
 *
 * Wire: I2C writes set the register pointer with their first byte; SPI: the first byte is the
 * register, bit 7 set for a read, then the data. Bursts go on to the next register.
 *
 * Registers: CHIP_ID 0x00, REV_ID 0x01, ERR 0x02 (bit 1: command error; cleared by reading),
 * STATUS 0x03 (bit 4 command ready, always; bit 5 pressure ready; bit 6 temperature ready),
 * pressure 0x04-0x06 and temperature 0x07-0x09 (24-bit, low byte first; reading a value's
 * registers clears its ready bit), PWR_CTRL 0x1B (bit 0 pressure on, bit 1 temperature on, bits
 * 5-4 mode), OSR 0x1C, ODR 0x1D, CONFIG 0x1F, the CRC complement of the coefficients at 0x30,
 * the 21 coefficient bytes 0x31-0x45 (a typical set), CMD 0x7E (0xB6 soft reset; any other
 * command is a command error).
 *
 * Forced mode (PWR_CTRL mode 1 or 2) converts once, in 234 us + 392 us + 2020 us x 2^osr_p for
 * the pressure + 163 us + 2020 us x 2^osr_t for the temperature, then sleeps (mode 0) with the
 * ready bits set. Normal mode is not modelled (nothing converts). The raw counts are those the
 * chip's compensation (with these coefficients) turns into the world's static pressure and
 * temperature, found numerically.
 *
 * Faults: stop: conversions end without data (no ready bits); stale: the ready bits come with
 * the last counts.
 */
#pragma once

#include "barometer_model.hpp"

#include <stdint.h>

namespace vyr
{
namespace sim
{

/* The coefficients as the chip stores them and the counts they give for physical values. */
struct Bmp388Coefficients {
	static constexpr uint8_t kRegisterImage[21] = {
		0x80, 0x6A, 0x24, 0x4B, 0xF9, 0x9A, 0xF7, 0x34, 0xF4, 0x23, 0x02, 0xA8, 0x61, 0x94, 0x75,
		0x03, 0xF6, 0x16, 0x3F, 0x14, 0xC4
	};
	/* The complement of the image's CRC-8 (polynomial 0x1D, start 0xFF). */
	static constexpr uint8_t kCrcComplement = 0xA7;

	/* Raw temperature count for degc, and the temperature term that goes with it. */
	static uint32_t raw_temperature(double degc, double *t_lin);
	/* Raw pressure count for pa at that temperature term. */
	static uint32_t raw_pressure(double pa, double t_lin);
};

template<class Bus>
class Bmp388Model : public BarometerModel<Bus>
{
public:
	static constexpr uint8_t kChipIdBmp388 = 0x50;
	static constexpr uint8_t kChipIdBmp390 = 0x60;
	static constexpr float kPressureNoise_pa = 0.5f;
	static constexpr float kTemperatureNoise_degc = 0.005f;

	Bmp388Model();

	/* Test handle (takes the lock), besides the chip identity and the counts: the stored CRC
	 * complement (kept over resets) and STATUS ready bits that conversions leave clear. */
	void set_stored_crc(uint8_t value);
	void suppress_ready_bits(uint8_t mask);

protected:
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on() override;
	void advance(uint64_t now_us) override;
	uint64_t conversion_time_us() const;
	void complete_conversion();

	uint8_t _stored_crc{Bmp388Coefficients::kCrcComplement};
	uint8_t _suppressed_ready{0};
	bool _converting{false};
	uint64_t _conversion_done_us{0};
};

using Bmp388I2CModel = Bmp388Model<I2CRegisterModel>;
using Bmp388SPIModel = Bmp388Model<SPIRegisterModel>;

} // namespace sim
} // namespace vyr
