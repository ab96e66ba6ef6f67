/*
 * The processor's analog-to-digital converters, at register level (the chip interface the
 * board's ADC code is written against).
 *
 * Three converters: ADC1 and ADC2 share the common registers at VYR_ADC12_COMMON_BASE, ADC3 has
 * its own at VYR_ADC3_COMMON_BASE. Registers are 32-bit words at base + offset.
 *
 * On the board the registers are memory-mapped at these addresses. The host model behaves as
 * the chip does for the sequence the board code uses: the voltage regulator is enabled by
 * ADVREGEN once DEEPPWD is cleared; ADCAL (with ADCALLIN for the linearity part) runs a
 * calibration and clears itself; ADEN enables the converter, which sets ADRDY in ISR; ADSTART
 * converts the first channel of the regular sequence (SQR1 SQ1), sets EOC and clears itself;
 * reading DR clears EOC; ISR bits are cleared by writing 1. Channel 18 of ADC3 is the
 * temperature sensor, which reads only while VSENSEEN is set in the ADC3 common CCR. The test
 * view (vyr/adc_model.h) sets channel voltages and stalls stages.
 *
 * Callable from tasks and from emulated interrupt handlers; serialised internally.
 */
#pragma once

#include <stdint.h>

#define VYR_ADC1_BASE 0x40022000u
#define VYR_ADC2_BASE 0x40022100u
#define VYR_ADC3_BASE 0x58026000u
#define VYR_ADC12_COMMON_BASE 0x40022300u
#define VYR_ADC3_COMMON_BASE 0x58026300u

/* Register offsets of a converter. */
#define VYR_ADC_ISR 0x00u
#define VYR_ADC_CR 0x08u
#define VYR_ADC_CFGR 0x0Cu
#define VYR_ADC_SMPR1 0x14u
#define VYR_ADC_SMPR2 0x18u
#define VYR_ADC_PCSEL 0x1Cu
#define VYR_ADC_SQR1 0x30u
#define VYR_ADC_SQR2 0x34u
#define VYR_ADC_SQR3 0x38u
#define VYR_ADC_SQR4 0x3Cu
#define VYR_ADC_DR 0x40u

/* Offset of the common control register from the common base. */
#define VYR_ADC_CCR 0x08u

/* ISR bits. */
#define VYR_ADC_ISR_ADRDY (1u << 0)
#define VYR_ADC_ISR_EOC (1u << 2)

/* CR bits. */
#define VYR_ADC_CR_ADEN (1u << 0)
#define VYR_ADC_CR_ADDIS (1u << 1)
#define VYR_ADC_CR_ADSTART (1u << 2)
#define VYR_ADC_CR_BOOST_SHIFT 8
#define VYR_ADC_CR_BOOST_MASK (3u << VYR_ADC_CR_BOOST_SHIFT)
#define VYR_ADC_CR_ADCALLIN (1u << 16)
#define VYR_ADC_CR_ADVREGEN (1u << 28)
#define VYR_ADC_CR_DEEPPWD (1u << 29)
#define VYR_ADC_CR_ADCAL (1u << 31)

/* SQR1: sequence length minus one in bits 0-3, first channel in bits 6-10. */
#define VYR_ADC_SQR1_SQ1_SHIFT 6

/* CCR bits: clock mode (bits 16-17), prescaler (bits 18-21), temperature sensor enable. */
#define VYR_ADC_CCR_CKMODE_SHIFT 16
#define VYR_ADC_CCR_PRESC_SHIFT 18
#define VYR_ADC_CCR_VSENSEEN (1u << 23)

/* The temperature sensor's channel on ADC3. */
#define VYR_ADC3_TEMPERATURE_CHANNEL 18

uint32_t vyr_adc_reg_read(uint32_t address);
void vyr_adc_reg_write(uint32_t address, uint32_t value);
