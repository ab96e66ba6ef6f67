/*
 * Model of the HMC5883 three-axis magnetometer, on I2C (address 0x1E) or on SPI (mode 3; read
 * flag 0x80, address increment 0x40).
 *
 * Registers: configuration A (bit 7 temperature compensation, bits 4:2 rate), configuration B
 * (gain, bits 7:5: 1370, 1090, 820, 660, 440, 390, 330, 230 counts per gauss), mode (00
 * continuous, 01 single measurement, done 6 ms later, then idle 11), x, z, y (high byte first;
 * -4096 on an axis beyond -2048..2047), status (ready, cleared by reading the data), identity
 * "H43", temperature (0x31, 0x32: 128 counts per degC above 25 degC, while compensating).
 *
 * The driver publishes (-y, x, z) on an external bus and (y, -x, z) on a bus inside the board:
 * set_inside_board() mounts the model for the second.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

template<class Bus>
class Hmc5883ModelOn : public Bus, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x1E;

	/* Whether the chip sits on a bus inside the board (its driver turns the axes for it). */
	void set_inside_board(bool inside);
	/* Measurements started by the driver. */
	uint32_t measurements_started() const;

protected:
	template<class... BusArgs>
	explicit Hmc5883ModelOn(BusArgs... bus_args);

	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();

	uint32_t _started{0};
};

class Hmc5883Model : public Hmc5883ModelOn<I2CRegisterModel>
{
public:
	Hmc5883Model();
};

class Hmc5883SPIModel : public Hmc5883ModelOn<SPIRegisterModel>
{
public:
	Hmc5883SPIModel();
};

} // namespace sim
} // namespace vyr
