/*
 * Model of the MMC5983MA three-axis magnetometer, on I2C (address 0x30) or on SPI (mode 3;
 * read flag 0x80, address increment 0x40).
 *
 * Registers: x, y, z as 18-bit values (bits 17..2 in two bytes each, bits 1..0 in 0x06), the
 * temperature, status (bit 0: measurement done), control 0 (bit 0 starts a measurement, bit 3
 * after a SET pulse, bit 4 after a RESET pulse; the bits clear themselves), control 1 (bandwidth
 * bits 1:0: 8, 4, 2, 0.5 ms measurements; bit 7 software reset), controls 2 and 3, product id
 * 0x30 (0x2F).
 *
 * Each value is 131072 + (+-field + offset) x 16000 counts per gauss: the field's sign follows
 * the last pulse (SET +, RESET -), the bridge's offset does not, so half the difference of a
 * SET and a RESET measurement is the field. The driver publishes (x, -y, z).
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

template<class Bus>
class Mmc5983maModelOn : public Bus, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x30;

	/* The bridge's offset (gauss) of each axis. */
	void set_offset(const matrix::Vector3f &offset_gauss);

protected:
	template<class... BusArgs>
	explicit Mmc5983maModelOn(BusArgs... bus_args);

	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();

	matrix::Vector3f _offset_gauss{0.05f, -0.03f, 0.02f};
	bool _set_polarity{true};
};

class Mmc5983maModel : public Mmc5983maModelOn<I2CRegisterModel>
{
public:
	Mmc5983maModel();
};

class Mmc5983maSPIModel : public Mmc5983maModelOn<SPIRegisterModel>
{
public:
	Mmc5983maSPIModel();
};

} // namespace sim
} // namespace vyr
