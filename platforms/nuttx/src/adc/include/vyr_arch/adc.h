/*
 * Access to the processor's analog-to-digital converters for the board ADC driver: bring a
 * converter up once, then take single conversions.
 */
#pragma once

#include <stdint.h>

/* Pseudo channel of vyr_arch_adc_sample: the processor's temperature sensor. */
#define VYR_ADC_INTERNAL_TEMP_SENSOR_CHANNEL 20

/*
 * Powers up and calibrates the converter at base_address, once per converter (a second call
 * returns 0 at once). Returns 0, or the stage that timed out: -1 linearity calibration (15 ms),
 * -2 offset calibration (500 us), -3 ready (500 us), -4 first conversion (50 us); -5 when a
 * third converter is asked for (two are remembered).
 */
int vyr_arch_adc_init(uint32_t base_address);

/* Leaves the converter as it is. */
void vyr_arch_adc_uninit(uint32_t base_address);

/*
 * One conversion of channel (0-19) with interrupts masked, waiting at most 50 us. Channel 20
 * reads the temperature sensor (channel 18 of the third converter, brought up on first use).
 * Returns the raw value, or UINT32_MAX on a time-out.
 */
uint32_t vyr_arch_adc_sample(uint32_t base_address, unsigned channel);

/* Reference voltage (3.3 V), the temperature sensor's bit in a channel mask, and the counts of
 * a full-scale conversion. */
float vyr_arch_adc_reference_v(void);
uint32_t vyr_arch_adc_temp_sensor_mask(void);
uint32_t vyr_arch_adc_dn_fullcount(void);
