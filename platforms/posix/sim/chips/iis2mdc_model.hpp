/*
 * Model of the IIS2MDC three-axis magnetometer on I2C (address 0x1E), and of the same
 * magnetometer inside the LSM303AGR on SPI (mode 3, read flag 0x80).
 *
 * Registers: who-am-i 0x40 (0x4F), configuration A (0x60: temperature compensation bit 7,
 * reboot bit 6, soft reset bit 5, rate bits 3:2 10/20/50/100 Hz, mode bits 1:0: 00 continuous,
 * 01 single then idle, else idle), configuration B and C, status (0x67: new x, y, z and all bits
 * 3:0, overrun bits 7:4), x, y, z and temperature (0x68.., low byte first; 8 counts per degC above
 * 25 degC). Reading z's high byte clears the new-data bits. Self test (configuration C bit 1)
 * adds its response to every axis. The driver publishes (x, y, -z).
 *
 * Counts per gauss: the IIS2MDC's driver takes 0.0015259022 gauss per count, the LSM303AGR's
 * 0.0015; each model answers in its driver's.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

template<class Bus>
class St2mdcModelOn : public Bus, public MagnetometerModel
{
public:
	/* Test handle: the self test's change of each axis (counts; 60 at first). */
	void set_self_test_response(int32_t counts);

protected:
	template<class... BusArgs>
	St2mdcModelOn(const char *chip, float gauss_per_count, BusArgs... bus_args);

	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();

	const float _gauss_per_count;
	int32_t _self_test_response{60};
};

class Iis2mdcModel : public St2mdcModelOn<I2CRegisterModel>
{
public:
	static constexpr uint8_t kAddress = 0x1E;
	Iis2mdcModel();
};

class Lsm303agrModel : public St2mdcModelOn<SPIRegisterModel>
{
public:
	Lsm303agrModel();
};

} // namespace sim
} // namespace vyr
