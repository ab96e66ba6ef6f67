/*
 * Model of the RM3100 three-axis magnetometer, on I2C (address 0x20) or on SPI (mode 3, read
 * flag 0x80; addresses always move on).
 *
 * Registers: poll (bits 6:4 start one measurement of x, y, z), continuous mode (bit 0 start,
 * bits 6:4 the axes), cycle counts of x, y, z (16-bit, high byte first; gain 0.375 counts per uT
 * per cycle count: 75 at the usual 200), the rate of continuous mode (0x92..0x9F: 600 Hz halving
 * down), x, y, z (24-bit, high byte first), the built-in self test (bit 7 enables it, bits 6:4
 * report x, y, z passed), status (bit 7 data ready, cleared by reading the data), handshake,
 * revision 0x22. A single measurement with the self test enabled runs the test instead.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

template<class Bus>
class Rm3100ModelOn : public Bus, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x20;

	/* Test handle: which axes pass the self test (bit 0 x, 1 y, 2 z; all at first). */
	void set_self_test_passes(uint8_t axes);
	uint32_t self_tests() const;

protected:
	template<class... BusArgs>
	explicit Rm3100ModelOn(BusArgs... bus_args);

	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();
	void apply_continuous();

	uint8_t _self_test_passes{0x07};
	bool _self_test_pending{false};
	uint32_t _self_tests{0};
};

class Rm3100Model : public Rm3100ModelOn<I2CRegisterModel>
{
public:
	Rm3100Model();
};

class Rm3100SPIModel : public Rm3100ModelOn<SPIRegisterModel>
{
public:
	Rm3100SPIModel();
};

} // namespace sim
} // namespace vyr
