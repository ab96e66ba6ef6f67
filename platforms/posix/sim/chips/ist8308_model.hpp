/*
 * Model of the IST8308 three-axis magnetometer (I2C, address 0x0C).
 *
 * Registers: who-am-i 0x08, status (data ready, data overrun), x, y, z (16-bit, low byte first,
 * 1320 counts per gauss; the driver publishes x, y, -z), control 2 (mode: 0 standby, 1 single,
 * 2/4/6/8/10 continuous at 10/20/50/100/200 Hz), control 3 (soft reset, reads back 0), the
 * other controls and over-sampling read back as written. Reading z's high byte ends a data read
 * and clears data ready.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Ist8308Model : public I2CRegisterModel, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x0C;
	static constexpr float kCountsPerGauss = 1320.f;

	Ist8308Model();

protected:
	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();
};

} // namespace sim
} // namespace vyr
