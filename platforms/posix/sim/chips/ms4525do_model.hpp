/*
 * Model of the MS4525DO differential-pressure sensor (1 psi range) on I2C, address 0x28 by
 * default.
 *
 * Wire: any write is a measurement request; a read returns up to 4 bytes: the status in the top
 * two bits of the first byte above the 14-bit pressure (high byte first), then the 11-bit
 * temperature in the top bits of the last two bytes (the low five bits of the last byte carry no
 * data and change from read to read). The first read after a measurement reports status 0 (fresh
 * data), every later one status 2 (stale) with the same data; the chip comes up with one fresh
 * measurement.
 *
 * Values: pressure counts = 1638.3 + (1 - dp / 6894.757 Pa) / (2 x 7.62986e-5), rounded and
 * limited to 0..16383 (the inverse of the transfer function its driver applies); temperature
 * counts = (T + 50 degC) x 2047 / 200, limited to 0..2047. The world's differential pressure.
 *
 * Faults: stop: a request measures nothing (reads stay stale); stale: a request gives status 0
 * with the last data.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class Ms4525doModel : public I2CDeviceModel, public ChipModel
{
public:
	static constexpr uint8_t kAddress = 0x28;
	static constexpr float kNoise_pa = 0.5f;

	Ms4525doModel();

	/* Counts of a differential pressure and of a temperature. */
	static uint16_t pressure_counts(float pa);
	static uint16_t temperature_counts(float degc);

	/* Test handle (takes the lock): the counts the next measurements give instead of the
	 * world's (pressure < 0: the world's again), measurements made. */
	void force_pressure_counts(int32_t counts);
	uint32_t measurements() const;

	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

private:
	void measure();

	uint16_t _pressure{0};
	uint16_t _temperature{0};
	int32_t _forced_pressure{-1};
	bool _fresh{true};
	bool _measured{false};
	uint8_t _filler{0};
	uint32_t _measurements{0};
};

} // namespace sim
} // namespace vyr
