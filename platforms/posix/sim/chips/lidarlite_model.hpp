/*
 * Model of a LidarLite laser range finder on I2C (address 0x62), looking down: the v3 ("Generic"
 * identity: hardware version at 0x41, software version at 0x4F, unit id 0x16 high / 0x17 low),
 * the v3HP (the same registers, hardware version 0) or the v4 (hardware version 0xE1, software
 * version 0x30, unit id 0x16-0x19 little-endian; a v3 reads 0 at 0xE1).
 *
 * Wire: a write sets the register pointer with its first byte and stores the following bytes;
 * on a v3, bit 7 of the pointer asks for auto-increment, so 0x8F reads 0x0F, 0x10, ... .
 *
 * Writing 0x04 to register 0x00 takes one measurement at once: the world's distance to the ground
 * (World::range_down) in centimetres, with 1 cm of noise while noise is on; no return or beyond
 * 40 m (10 m for the v4) reads 0 cm. The distance sits at 0x0F (high) / 0x10 (low) on a v3 and
 * 0x10 (low) / 0x11 (high) on a v4. Signal strength (0x0E) and peak (0x0C) are what the test set
 * (with a return; 0 without one). Writing 0x00 to register 0x00 resets the chip (counted; the
 * measurement registers clear). Stopped or stale, a measurement request leaves the last
 * distance.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class LidarLiteModel : public I2CRegisterModel, public ChipModel
{
public:
	enum class Variant : uint8_t { v3, v3hp, v4 };

	static constexpr uint8_t kAddress = 0x62;

	explicit LidarLiteModel(Variant variant = Variant::v3, uint32_t unit_id = 0x1234);

	/* Test handle (takes the lock): signal strength and peak of a return; measurements taken;
	 * resets seen. */
	void set_strength(uint8_t strength, uint8_t peak);
	uint32_t measurements() const;
	uint32_t resets() const;

protected:
	uint8_t read_register(uint8_t reg) override;
	void write_register(uint8_t reg, uint8_t value) override;

private:
	void identity();
	void measure();

	const Variant _variant;
	const uint32_t _unit_id;
	uint8_t _strength{120};
	uint8_t _peak{200};
	uint32_t _measurements{0};
	uint32_t _resets{0};
};

} // namespace sim
} // namespace vyr
