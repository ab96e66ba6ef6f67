/*
 * Model of the AK09916 three-axis magnetometer (I2C address 0x0C).
 *
 * Registers: company id 0x48 and device id 0x09, status 1 (data ready, data overrun), the field
 * x, y, z (16-bit, low byte first, 0.15 uT = 0.0015 gauss per count), status 2 (magnetic
 * overflow), control 2 (mode: 0 off, 1 single, 2/4/6/8 continuous at 10/20/50/100 Hz), control 3
 * (soft reset). A measurement completes at the mode's rate in platform time; reading status 2
 * ends a data read and clears data ready; a measurement completed while data ready was still set
 * flags an overrun. A field beyond 4912 uT on any axis flags the overflow.
 *
 * The field is the world's, turned by the mounting into the frame its driver reads (the driver
 * does not change the axes).
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Ak09916Model : public I2CRegisterModel, public ChipModel
{
public:
	static constexpr uint8_t kAddress = 0x0C;
	static constexpr float kGaussPerCount = 0.0015f;
	static constexpr float kNoise_gauss = 0.003f;

	Ak09916Model();

	/* Test handle: measurements taken so far, the mode set. */
	uint32_t measurements() const;
	uint8_t mode() const;
	uint32_t soft_resets() const;

	void i2c_start() override;

protected:
	void catch_up() override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();
	void advance(uint64_t now_us);
	void measure(uint64_t now_us);

	uint64_t _next_measurement_us{0};
	uint32_t _measurements{0};
	uint32_t _soft_resets{0};
};

} // namespace sim
} // namespace vyr
