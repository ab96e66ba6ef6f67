/*
 * What the barometer chip models do alike: a chip identity register a test can change (kept over
 * resets), the counts a test reads (conversions completed, soft resets seen), and a catch-up that
 * runs the conversions due by the present time.
 *
 * A model derives from BarometerModel<Bus> (Bus: I2CRegisterModel or SPIRegisterModel), starts
 * its power-on with clear_registers() (all 0 but the identity), passes what is written to its
 * command register to soft_reset_command(), counts into _conversions, and provides power_on() and
 * advance(now_us).
 *
 * Locking: the public methods take the bus-model lock; the rest runs with it held.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>
#include <vyr/clock.h>

#include <stdint.h>
#include <string.h>

namespace vyr
{
namespace sim
{

template<class Bus>
class BarometerModel : public Bus, public ChipModel
{
public:
	/* The chip's identity (kept over resets), also set in its register at once. */
	void set_chip_id(uint8_t id)
	{
		BusModelLock lock;
		_chip_id = id;
		this->_regs[_chip_id_register] = id;
	}

	uint32_t conversions() const
	{
		BusModelLock lock;
		return _conversions;
	}

	uint32_t soft_resets() const
	{
		BusModelLock lock;
		return _soft_resets;
	}

protected:
	/* chip: the lower-case name; the identity register and the identity at power-on. */
	BarometerModel(const char *chip, uint8_t chip_id_register, uint8_t chip_id) :
		ChipModel(chip, *static_cast<BusDeviceModel *>(this)),
		_chip_id(chip_id),
		_chip_id_register(chip_id_register)
	{
	}

	void catch_up() override { advance(vyr_clock_us()); }

	/* What the chip does at power-on and after a soft reset. */
	virtual void power_on() = 0;

	/* A write to the command register: true when value is the soft reset (0xB6), which is counted
	 * and powers the chip on again. */
	bool soft_reset_command(uint8_t value)
	{
		if (value != kCmdSoftReset) {
			return false;
		}

		_soft_resets++;
		power_on();
		return true;
	}

	/* Power-on and soft reset: every register 0 but the identity. */
	void clear_registers()
	{
		memset(this->_regs, 0, sizeof(this->_regs));
		this->_regs[_chip_id_register] = _chip_id;
	}

	/* Runs what the chip does up to now_us. */
	virtual void advance(uint64_t now_us) = 0;

	uint8_t _chip_id;
	uint32_t _conversions{0};
	uint32_t _soft_resets{0};

private:
	static constexpr uint8_t kCmdSoftReset = 0xB6;

	const uint8_t _chip_id_register;
};

} // namespace sim
} // namespace vyr
