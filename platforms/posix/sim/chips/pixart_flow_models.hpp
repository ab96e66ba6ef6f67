/*
 * Models of the PixArt optical-flow sensors on SPI, looking down: PAW3902, PAA3905 and PMW3901.
 *
 * Wire: within one chip selection the bytes go in pairs, an address and a data byte; bit 7 of the
 * address set writes the data byte to that register, clear reads it. Reading Motion_Burst (0x16)
 * turns the rest of the selection into the burst record (12 bytes on the PAW3902, 14 on the
 * PAA3905). Register 0x7F selects the bank that other registers are stored in (the configuration
 * sequences write many banks); the identity registers, Motion and the motion registers answer in
 * every bank. Writing 0x5A to Power_Up_Reset (0x3A) resets the chip: bank 0, every stored register
 * cleared, motion forgotten (counted).
 *
 * A frame: reading Motion (0x02), or a burst, takes the displacement since the previous one: the
 * world's flow rate (World::flow_rate) over the time between, in counts (469.06 per radian on
 * the PAW3902 and PAA3905, 385 on the PMW3901), fractions carried to the next frame; Motion bit 7
 * is set when it is not zero. The deltas then read at 0x03-0x06 (little-endian), SQUAL (0x07)
 * is the ground's texture. Exposure follows the ground's light and the mode: the shutter the
 * mode needs is 200000 / lux, times 1 (bright), 0.25 (low light) or 0.05 (super low light); the
 * raw data sum is 100 while the shutter reaches that, less in proportion when it saturates (8191
 * on the PAW3902, 2^23 - 1 on the PAA3905).
 *
 * Modes: the PAW3902 is in the mode its driver configured (told by the sequence's writes of bank
 * 0x05 register 0x5B and bank 0x0E register 0x48); the PAA3905, once automatic mode switching
 * is on (bank 0x08 register 0x68 = 0x02), picks its own from the light: bright from 100 lux,
 * low light from 10 lux, super low light below; it reports the mode in Observation bits 7-6, its
 * low six bits 0x3F (unless the test breaks them).
 *
 * Faults: stop and stale freeze the motion (no displacement; stale repeats the last frame).
 */
#pragma once

#include <sim/chip_model.hpp>

#include <vyr/bus_model.h>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class PixartFlowModel : public SPIDeviceModel, public ChipModel
{
public:
	enum class Mode : uint8_t { bright = 0, low_light = 1, super_low_light = 2, unconfigured = 3 };

	struct Identity {
		const char *chip;
		uint8_t product_id;
		uint8_t revision_id;
		uint8_t inverse_product_id;
		uint8_t burst_length;     // 0: no burst register
		uint32_t shutter_max;
		float counts_per_rad;
	};

	explicit PixartFlowModel(const Identity &identity);

	/* Test handle (takes the lock). The shutter and raw data sum of the next frames (negative:
	 * from the light); the displacement of every next frame (instead of the world's flow) until
	 * cleared; Observation with its low bits broken; resets seen; bursts read; the mode the chip
	 * is in; a stored register of a bank. */
	void force_exposure(int32_t shutter, int32_t raw_sum);
	void force_motion(int16_t dx, int16_t dy);
	void clear_forced_motion();
	void break_observation(bool broken);
	uint32_t resets() const;
	uint32_t bursts() const;
	Mode mode() const;
	uint8_t bank_register(uint8_t bank, uint8_t reg) const;

	void spi_select() override;
	void spi_exchange(const uint8_t *tx, uint8_t *rx, size_t len) override;

protected:
	virtual Mode current_mode() const;
	/* Registers that hold values of their own after a reset (called with the lock held). */
	virtual void load_defaults() {}

	void power_up_reset();
	void store(uint8_t bank, uint8_t reg, uint8_t value) { _banks[bank & 0x1F][reg & 0x7F] = value; }
	uint8_t stored(uint8_t bank, uint8_t reg) const { return _banks[bank & 0x1F][reg & 0x7F]; }

private:
	struct Frame {
		uint8_t motion;
		uint8_t observation;
		int16_t dx, dy;
		uint8_t squal;
		uint8_t raw_sum;
		uint32_t shutter;
	};

	void take_frame();
	void fill_burst();
	uint8_t read_register(uint8_t reg);
	void write_register(uint8_t reg, uint8_t value);

	const Identity _identity;
	uint8_t _banks[32][128] {};
	uint8_t _bank{0};
	uint8_t _address{0};
	bool _have_address{false};
	bool _in_burst{false};
	uint8_t _burst[16] {};
	size_t _burst_pos{0};
	Frame _frame{};
	uint64_t _last_frame_us{0};
	float _carry_x{0.f};
	float _carry_y{0.f};
	int32_t _forced_shutter{-1};
	int32_t _forced_sum{-1};
	bool _motion_forced{false};
	int16_t _forced_dx{0};
	int16_t _forced_dy{0};
	bool _observation_broken{false};
	uint32_t _resets{0};
	uint32_t _bursts{0};
};

class Paw3902Model : public PixartFlowModel
{
public:
	Paw3902Model();

protected:
	Mode current_mode() const override;
};

class Paa3905Model : public PixartFlowModel
{
public:
	Paa3905Model();

protected:
	Mode current_mode() const override;
};

/* The PMW3901 also holds its factory trim in bank 0x0E: 0x67 = 0x80, 0x70 = 10, 0x71 = 100,
 * 0x73 = 0 (trim to be applied by the driver). */
class Pmw3901Model : public PixartFlowModel
{
public:
	Pmw3901Model();

protected:
	void load_defaults() override;
};

} // namespace sim
} // namespace vyr
