/*
 * paa3905: PixArt PAA3905 optical-flow sensor on SPI.
 *
 * Publishes sensor_optical_flow (device type 182) through the PixArt state machine it shares
 * with paw3902. The chip switches its lighting mode itself and reports it in Observation; the
 * driver follows (frame time, polling interval, record mode) and resets the chip when
 * Observation shows the chip is not working.
 */
#pragma once

#include "../common/PixArtFlow.hpp"

namespace PixArt_PAA3905
{
static constexpr uint8_t PRODUCT_ID = 0xA2;
static constexpr uint8_t REVISION_ID = 0x00;
static constexpr uint8_t PRODUCT_ID_INVERSE = 0x5D;
static constexpr uint16_t DEVTYPE = 182;
} // namespace PixArt_PAA3905

class PAA3905 : public PixArtFlow
{
public:
	explicit PAA3905(const I2CSPIDriverConfig &config);

	static void print_usage();

private:
	void Configure() override;
	void ParseBurst(const uint8_t *raw, Burst &burst) const override;
	bool CheckChip(const Burst &burst, bool &valid) override;
};
