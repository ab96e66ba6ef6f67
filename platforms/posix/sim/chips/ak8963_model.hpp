/*
 * Model of the AK8963 three-axis magnetometer (I2C, address 0x0C).
 *
 * Registers: who-am-i 0x48, status 1 (data ready, data overrun), x, y, z (16-bit, low byte
 * first), status 2 (magnetic overflow, the output width of the data), control 1 (mode: 0
 * power-down, 1 single, 2 continuous 8 Hz, 6 continuous 100 Hz, 15 fuse-ROM access; bit 4:
 * 16-bit output, 0.15 uT per count, else 14-bit, 0.6 uT per count), control 2 (soft reset), the
 * sensitivity adjustments ASAX, ASAY, ASAZ (fuse ROM: read 0 outside fuse-ROM access mode).
 *
 * Each axis measures the field divided by its adjustment (ASA - 128) / 256 + 1, so that the
 * driver's correction gives the field back; the driver publishes (HY, -HX, HZ). A sum of the
 * three axes' magnitudes from 4912 uT on flags the overflow. Reading status 2 ends a data read.
 */
#pragma once

#include "magnetometer_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Ak8963Model : public I2CRegisterModel, public MagnetometerModel
{
public:
	static constexpr uint8_t kAddress = 0x0C;

	Ak8963Model();

	/* The fuse ROM's adjustment bytes (0x80 each at first: no correction). */
	void set_adjustments(uint8_t asax, uint8_t asay, uint8_t asaz);

protected:
	void transaction_start() override { catch_up(); }
	void complete(bool fresh, uint32_t missed) override;
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void power_on();

	uint8_t _asa[3] {0x80, 0x80, 0x80};
};

} // namespace sim
} // namespace vyr
