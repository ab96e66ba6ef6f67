/*
 * Model of the QMC5883P three-axis magnetometer (I2C, address 0x2C).
 *
 * Registers: chip id 0x80, x, y, z (16-bit, low byte first), status (data ready, overflow),
 * control 1 (mode bits 1:0: 00 suspend, 01 normal, 10 single, 11 continuous; rate bits 3:2
 * 10/50/100/200 Hz), control 2 (range bits 3:2, 11 = +-2 G at 12000 counts per gauss, 10 +-8 G,
 * 01 +-12 G, 00 +-30 G; self test bit 6; soft reset bit 7). The driver publishes (-y, -x, -z).
 * Reading the status ends a data read and clears data ready.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Qmc5883pModel : public I2CRegisterModel, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x2C;

	Qmc5883pModel();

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
