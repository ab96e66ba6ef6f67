/*
 * Model of the QMC5883L three-axis magnetometer (I2C, address 0x0D).
 *
 * Registers: x, y, z (16-bit, low byte first), status (data ready, overflow, data skipped),
 * temperature, control 1 (mode bits 1:0 01 continuous; rate bits 3:2 10/50/100/200 Hz; range
 * bits 5:4 +-2 G at 12000 or +-8 G at 3000 counts per gauss), control 2 (soft reset, reads back
 * 0, keeping the last measurement; pointer roll-over), set/reset period, chip id 0xFF. The driver publishes (x, -y, -z).
 * Reading z's high byte ends a data read and clears data ready; a field beyond the range flags
 * the overflow and saturates the axis.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Qmc5883lModel : public I2CRegisterModel, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x0D;

	Qmc5883lModel();

protected:
	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();
	void apply_mode();
};

} // namespace sim
} // namespace vyr
