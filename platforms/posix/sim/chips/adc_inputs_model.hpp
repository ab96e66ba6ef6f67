/*
 * Model of what the processor's analog-to-digital converters measure on the host board: the
 * battery's voltage divider and current sense on ADC1 (the board's analog inputs) and the
 * processor's temperature sensor on ADC3. It is the source of the converter's register model
 * (vyr/adc_model.h), which does the register work.
 *
 * ADC1: channel 10 = battery volts / 8.4, channel 11 = battery amperes / 3.5 (the divider and the
 * current-sense gain the board's battery defaults assume); other channels read 0 V. ADC3: channel
 * 18 = the temperature sensor, 0.62 V at 30 degC and 2 mV per degC. Volts are clamped to the
 * 0-3.3 V reference and read as volts / 3.3 x 65536 to the nearest count, at most 65535. The world's battery and
 * temperature are read at each conversion; there is no noise (a divider's output is steady to a
 * count).
 *
 * Faults: stop and nack (an analog input cannot refuse an address, so nack acts as stop): the
 * converter's conversions never end; stale: every channel keeps its last value; garbage: noise
 * over the whole range.
 */
#pragma once

#include <sim/chip_model.hpp>

#include <stdint.h>

namespace vyr
{
namespace sim
{

class AdcInputsModel : public ChipModel
{
public:
	static constexpr float kReference_v = 3.3f;
	static constexpr float kBatteryDivider = 8.4f;
	static constexpr float kCurrentAmpsPerVolt = 3.5f;

	AdcInputsModel();
	/* Detaches from the converter. */
	~AdcInputsModel() override;

	/* Becomes the source of converter 1-3 (ADC1-ADC3). 0, -ENODEV (no such converter), -EBUSY
	 * (attached already) or -EEXIST (the converter has another source). Not to be called with
	 * the bus-model lock held. */
	int attach(int converter);
	void detach();

	/* The raw value of a voltage on the converter's input. */
	static uint16_t raw_of(float volts);

private:
	static int32_t conversion(void *context, unsigned channel);
	int32_t convert(unsigned channel);
	float volts(unsigned channel) const;

	uint32_t _base{0};
	uint16_t _last[20] {};
	uint32_t _garbage_state{0x6C078965u};
};

} // namespace sim
} // namespace vyr
