/*
 * Tests only: the host model behind vyr/adc.h.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Stages of a converter the model can hold up, as a converter that does not come up would. */
enum vyr_adc_model_stage {
	VYR_ADC_STAGE_NONE = 0,
	VYR_ADC_STAGE_LINEAR_CALIBRATION, /* ADCAL with ADCALLIN never clears */
	VYR_ADC_STAGE_OFFSET_CALIBRATION, /* ADCAL without ADCALLIN never clears */
	VYR_ADC_STAGE_READY,              /* ADRDY never comes */
	VYR_ADC_STAGE_CONVERSION,         /* EOC never comes */
};

/* The raw 16-bit value that a conversion of the channel (0-19) gives. */
void vyr_adc_model_set_channel(uint32_t base, unsigned channel, uint16_t value);

/* Holds the converter at base in the stage until reset (or VYR_ADC_STAGE_NONE). */
void vyr_adc_model_stall(uint32_t base, enum vyr_adc_model_stage stage);

/* Calibrations run and conversions made since the last reset. */
struct vyr_adc_model_view {
	unsigned linear_calibrations;
	unsigned offset_calibrations;
	unsigned conversions;
	bool enabled;
};
struct vyr_adc_model_view vyr_adc_model_state(uint32_t base);

/* All converters back to their power-on state (deep power-down, values 0, no stalls). */
void vyr_adc_model_reset(void);
