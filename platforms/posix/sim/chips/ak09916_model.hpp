/*
 * Model of the AK09916 three-axis magnetometer (I2C address 0x0C; also inside the ICM20948
 * package).
 *
 * Registers: company id 0x48 and device id 0x09 (set_device_id() for the family's other
 * members), status 1 (data ready, data overrun), the field x, y, z (16-bit, low byte first,
 * 0.15 uT = 0.0015 gauss per count), status 2 (magnetic overflow), control 2 (mode: 0 off,
 * 1 single, 2/4/6/8 continuous at 10/20/50/100 Hz, read back), control 3 (soft reset). A
 * measurement completes at the mode's rate in platform time; reading status 2 ends a data read
 * and clears data ready; a measurement completed while data ready was still set flags an
 * overrun. A field beyond 4912 uT on any axis flags the overflow.
 *
 * The field is the world's, turned by the mounting into the frame its driver reads (the driver
 * does not change the axes).
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Ak09916Model : public I2CRegisterModel, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x0C;
	static constexpr float kGaussPerCount = 0.0015f;
	static constexpr float kNoise_gauss = 0.003f;

	Ak09916Model();

	/* Test handle: measurements taken so far, the mode set, the device id answered. */
	uint32_t measurements() const { return conversions(); }
	uint8_t mode() const;
	void set_device_id(uint8_t wia2);

	void i2c_start() override;

protected:
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();

	uint8_t _device_id{0x09};
};

} // namespace sim
} // namespace vyr
