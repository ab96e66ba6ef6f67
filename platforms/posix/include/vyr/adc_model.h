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

/*
 * Where a converter's results come from instead of the fixed values: source(context, channel) is
 * called for each conversion (channel 0-19) with the model's lock held; it may take the bus-model
 * lock, but whoever holds that must never call into this model. It returns the raw value
 * (0-65535), or -1 for a conversion that never ends (EOC stays clear). A null source returns the
 * converter to its fixed values. 0, -ENODEV (no converter at base) or -EEXIST (another source
 * is set; set null first).
 */
typedef int32_t (*vyr_adc_model_source)(void *context, unsigned channel);
int vyr_adc_model_set_source(uint32_t base, vyr_adc_model_source source, void *context);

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

/* All converters back to their power-on state (deep power-down, values 0, no stalls, no
 * sources). */
void vyr_adc_model_reset(void);
