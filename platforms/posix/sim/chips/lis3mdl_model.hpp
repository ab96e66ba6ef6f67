/*
 * Model of the LIS3MDL three-axis magnetometer, on I2C (address 0x1E, or 0x1C with its address
 * pin low) or on SPI (mode 3; read flag 0x80, address increment 0x40).
 *
 * Registers: who-am-i 0x3D, control 1 (temperature on bit 7; rate bits 4:2, 0.625 to 80 Hz;
 * fast rate bit 1), control 2 (range bits 6:5: +-4, 8, 12, 16 G at 6842, 3421, 2281, 1711 counts
 * per gauss; soft reset bit 2), control 3 (mode: 00 continuous, 01 single, else power-down;
 * power-down at start), controls 4 and 5, status (new data bit 3, overrun bit 7), x, y, z and
 * temperature (8 counts per degC above 25 degC), low byte first. Reading z's high byte ends a
 * data read. The driver publishes the chip's axes as they are.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

template<class Bus>
class Lis3mdlModelOn : public Bus, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x1E;

protected:
	template<class... BusArgs>
	explicit Lis3mdlModelOn(BusArgs... bus_args);

	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();
	void apply_mode();
};

class Lis3mdlModel : public Lis3mdlModelOn<I2CRegisterModel>
{
public:
	Lis3mdlModel();
};

class Lis3mdlSPIModel : public Lis3mdlModelOn<SPIRegisterModel>
{
public:
	Lis3mdlSPIModel();
};

} // namespace sim
} // namespace vyr
