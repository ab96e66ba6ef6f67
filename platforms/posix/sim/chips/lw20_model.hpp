/*
 * Model of a LightWare LW20/c laser range finder on I2C (address 0x66 by default), looking down.
 *
 * At power-on it speaks the legacy protocol: any write is a command ({0x05, flag} switches the
 * laser), and a two-byte read returns the last distance in centimetres, big-endian. Writing
 * {0x78, 0xAA, 0xAA} switches it to the binary protocol for good: a one-byte write sets the
 * register a following read starts from, a longer write stores the value bytes (least
 * significant first) at the register. Registers answered: 0x00 product name (16 bytes, "LW20"),
 * 0x2C distance block (first return median and strength, last return raw, median and strength,
 * background noise; 16-bit little-endian each), 0x32 laser firing; the others read back what was
 * written (servo, zero offset, measurement mode, distance output, lost-signal counter).
 *
 * A measurement is taken at each distance read while the laser fires: the world's distance to
 * the ground (World::range_down) with 2 cm of noise while noise is on, in centimetres, strength
 * 90 within 100 m; no return or beyond 100 m reads 0 cm with strength 0. While the laser is off,
 * or the chip is stopped or stale, nothing new is measured and the last distance stays.
 *
 * Test handle: set_product_name() changes what register 0x00 holds.
 */
#pragma once

#include "../chip_model.hpp"

#include <vyr/bus_model.h>

namespace vyr
{
namespace sim
{

class Lw20Model : public I2CDeviceModel, public ChipModel
{
public:
	static constexpr uint8_t kAddress = 0x66;
	static constexpr float kMaxRange_m = 100.f;
	static constexpr uint8_t kStrength = 90;

	Lw20Model();

	/* Up to 16 characters, the rest zeros. */
	void set_product_name(const char *name);

	bool binary() const;
	bool laser_on() const;
	/* The stored bytes of a register (zero when never written). */
	uint32_t register_value(uint8_t reg) const;

	int i2c_write(const uint8_t *data, size_t len) override;
	int i2c_read(uint8_t *data, size_t len) override;

private:
	void measure();

	char _product[16] {};
	uint8_t _stored[256][4] {};
	bool _binary{false};
	bool _laser{true};
	uint8_t _pointer{0};
	int16_t _last_cm{0};
	int16_t _last_strength{0};
};

} // namespace sim
} // namespace vyr
