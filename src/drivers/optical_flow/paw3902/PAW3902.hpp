/*
 * paw3902: PixArt PAW3902 optical-flow sensor on SPI.
 *
 * Publishes sensor_optical_flow (device type 180) through the PixArt state machine it shares
 * with paa3905. The driver chooses the chip's lighting mode itself from the exposure: ten frames
 * in a row that ask for another mode switch to it through a full power-up reset and the new
 * mode's configuration sequence. Starts in low light.
 */
#pragma once

#include "../common/PixArtFlow.hpp"

namespace PixArt_PAW3902
{
static constexpr uint8_t PRODUCT_ID = 0x49;
static constexpr uint8_t REVISION_ID = 0x01;
static constexpr uint8_t PRODUCT_ID_INVERSE = 0xB6;
static constexpr uint16_t DEVTYPE = 180;
} // namespace PixArt_PAW3902

class PAW3902 : public PixArtFlow
{
public:
	explicit PAW3902(const I2CSPIDriverConfig &config);

	static void print_usage();

private:
	void Configure() override;
	void ResetCounters() override;
	void ParseBurst(const uint8_t *raw, Burst &burst) const override;
	void UpdateMode(const Burst &burst, bool &valid) override;
	void SwitchTo(Mode mode);

	int32_t _bright_to_low_counter{0};
	int32_t _low_to_superlow_counter{0};
	int32_t _low_to_bright_counter{0};
	int32_t _superlow_to_low_counter{0};
};
