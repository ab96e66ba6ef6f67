/*
 * Model of the BMM150 three-axis magnetometer (I2C, address 0x10).
 *
 * Power: the chip starts suspended, where only power control (0x4B) answers and the identity
 * reads 0; its power bit wakes it into sleep mode (op mode 0x06); the soft-reset bits (0x82)
 * bring the registers back to their defaults and read back 0. Op mode: bits 2:1 normal (00,
 * continuous at the rate of bits 5:3: 10, 2, 6, 8, 15, 20, 25, 30 Hz), forced (01, one
 * measurement) or sleep (11); bit 0, set in sleep mode, runs the self test, which leaves bit 0 of
 * the three data LSBs at 1 when it passes and clears itself.
 *
 * Data: x, y (13-bit) and z (15-bit) left-aligned in their registers, the hall resistance
 * (14-bit) with the data-ready flag in bit 0 of its LSB, the overflow flag (0x40) in the status
 * 0x4A; reading the status ends a data read and clears data ready. The values are the chip
 * maker's compensation inverted: with the trim coefficients in 0x5D..0x71 and the hall
 * resistance, the driver's compensation gives the field back in microtesla. A field beyond the
 * range (about 1300 uT on x and y, 2500 uT on z) reads the overflow values -4096 / -16384.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Bmm150Model : public I2CRegisterModel, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x10;

	struct Trim {
		int8_t x1, y1, x2, y2;
		uint16_t z1;
		int16_t z2, z3, z4;
		uint8_t xy1;
		int8_t xy2;
		uint16_t xyz1;
	};

	/* The trim coefficients of this model's chips. */
	static const Trim kTrim;
	static constexpr uint16_t kHallResistance = 6700;

	Bmm150Model();

	/* Test handle: other trim coefficients, a self test that fails. */
	void set_trim(const Trim &trim);
	void set_self_test_passes(bool passes);
	uint32_t self_tests() const;

protected:
	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void wake();
	void write_trim();
	void apply_op_mode();

	Trim _trim;
	bool _powered{false};
	bool _self_test_passes{true};
	uint8_t _self_test_bit{0};
	uint32_t _self_tests{0};
};

} // namespace sim
} // namespace vyr
