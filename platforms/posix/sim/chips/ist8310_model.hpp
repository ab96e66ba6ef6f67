/*
 * Model of the IST8310 three-axis magnetometer (I2C, address 0x0E by default).
 *
 * Registers: who-am-i 0x10, status 1 (data ready, data overrun), x, y, z (16-bit, low byte
 * first, 1320 counts per gauss; the driver publishes x, y, -z), control 1 (1 starts a single
 * measurement, done 6 ms later, then back to standby), control 2 (soft reset: the registers
 * return to their power-on values), control 3, averaging and pulse-duration controls (read
 * back as written), temperature. Reading z's high byte ends a data read and clears data ready.
 *
 * Test handle: lose_address() makes the chip deaf at its address and answer through stray()
 * instead (attach that at another address) until a soft reset reaches it there, as a chip that
 * came up at another of its addresses.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Ist8310Model : public I2CRegisterModel, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x0E;
	static constexpr float kCountsPerGauss = 1320.f;

	Ist8310Model();

	void lose_address();
	I2CDeviceModel &stray() { return _stray; }

	bool i2c_acknowledges() override;

protected:
	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	class Stray : public I2CDeviceModel
	{
	public:
		explicit Stray(Ist8310Model &chip) : _chip(chip) {}
		bool i2c_acknowledges() override { return _chip._lost; }
		void i2c_start() override { _chip.i2c_start(); }
		int i2c_write(const uint8_t *data, size_t len) override { return _chip.i2c_write(data, len); }
		int i2c_read(uint8_t *data, size_t len) override { return _chip.i2c_read(data, len); }

	private:
		Ist8310Model &_chip;
	};

	void power_on();

	Stray _stray{*this};
	bool _lost{false};
};

} // namespace sim
} // namespace vyr
