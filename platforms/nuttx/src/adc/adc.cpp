/*
 * Bring-up and single conversions of the processor's analog-to-digital converters.
 */
#include <vyr_arch/adc.h>

#include <drivers/drv_hrt.h>
#include <lib/version/board_identity.h>
#include <vyr/adc.h>
#include <vyr/irq.h>

#include <stdint.h>

namespace
{

// A timeout bounds each hardware step, in microseconds: a converter that never answers costs the
// caller a bounded wait and yields an error instead of a hang.
constexpr hrt_abstime kLinearCalibrationTimeoutUs = 15000;
constexpr hrt_abstime kOffsetCalibrationTimeoutUs = 500;
constexpr hrt_abstime kReadyTimeoutUs = 500;
constexpr hrt_abstime kConversionTimeoutUs = 50;
constexpr hrt_abstime kRegulatorStartUs = 20;

// Sampling time code of every channel (bits 3 per channel): 810.5 cycles, the longest, for the
// high-impedance dividers of the board's analog inputs.
constexpr uint32_t kSampleTimeAll = 0x3FFFFFFFu;

// Bases of the converters whose bring-up has completed; 0 marks a free slot. An entry is written
// only after the last stage succeeds, so a failed bring-up takes no slot and can be tried again.
uint32_t initialised_bases[2] {};

uint32_t reg(uint32_t base, uint32_t offset) { return vyr_adc_reg_read(base + offset); }
void set_reg(uint32_t base, uint32_t offset, uint32_t value) { vyr_adc_reg_write(base + offset, value); }

// Converters 1 and 2 share one block of common registers, so a change made through it reaches
// both; converter 3 has its own.
uint32_t common_base(uint32_t base)
{
	return base == VYR_ADC3_BASE ? VYR_ADC3_COMMON_BASE : VYR_ADC12_COMMON_BASE;
}

// Waits until (register & mask) == want, at most timeout_us. The converter answers within
// microseconds, so the wait polls.
bool wait_for(uint32_t base, uint32_t offset, uint32_t mask, uint32_t want, hrt_abstime timeout_us)
{
	const hrt_abstime start = hrt_absolute_time();

	while ((reg(base, offset) & mask) != want) {
		// The condition is read once more after the deadline: if an interrupt held this code up
		// between the read and the clock check, a converter that finished meanwhile still counts
		// as ready.
		if (hrt_elapsed_time(&start) > timeout_us) {
			return (reg(base, offset) & mask) == want;
		}
	}

	return true;
}

void spin_us(hrt_abstime us)
{
	const hrt_abstime start = hrt_absolute_time();

	while (hrt_elapsed_time(&start) < us) {
	}
}

// The analog clock booster: the first revisions run the converter slower and need less boost.
uint32_t boost_setting()
{
	// The '?' stands if no revision is filled in, and selects 3 like every revision other than
	// 'Y', which selects 1.
	char rev = '?';
	board_mcu_version(&rev, nullptr, nullptr);
	return (rev == 'Y' ? 1u : 3u) << VYR_ADC_CR_BOOST_SHIFT;
}

bool is_initialised(uint32_t base)
{
	return initialised_bases[0] == base || initialised_bases[1] == base;
}

} // namespace

int vyr_arch_adc_init(uint32_t base_address)
{
	if (is_initialised(base_address)) {
		return 0;
	}

	uint32_t *slot = nullptr;

	// The slot is found before any register is touched, so a third converter is refused with its
	// hardware unchanged.
	for (uint32_t &b : initialised_bases) {
		if (b == 0) {
			slot = &b;
			break;
		}
	}

	if (slot == nullptr) {
		return -5;
	}

	// Out of deep power-down, regulator on, boost for this revision.
	set_reg(base_address, VYR_ADC_CR, boost_setting() | VYR_ADC_CR_ADVREGEN);
	// The regulator's output has to settle before calibration may start.
	spin_us(kRegulatorStartUs);

	// Synchronous clock from the bus, divided by 4.
	const uint32_t ccr = vyr_adc_reg_read(common_base(base_address) + VYR_ADC_CCR);
	// Only the two clock mode bits are replaced; the rest of this register, such as the
	// temperature sensor enable, keeps its value.
	vyr_adc_reg_write(common_base(base_address) + VYR_ADC_CCR, (ccr & ~(3u << VYR_ADC_CCR_CKMODE_SHIFT))
			  | (3u << VYR_ADC_CCR_CKMODE_SHIFT));

	const uint32_t cr = reg(base_address, VYR_ADC_CR);
	// With ADCALLIN set, ADCAL starts the linearity calibration; the converter clears ADCAL itself
	// when done, which is what the wait looks for.
	set_reg(base_address, VYR_ADC_CR, cr | VYR_ADC_CR_ADCALLIN | VYR_ADC_CR_ADCAL);

	if (!wait_for(base_address, VYR_ADC_CR, VYR_ADC_CR_ADCAL, 0, kLinearCalibrationTimeoutUs)) {
		return -1;
	}

	// ADCALLIN is cleared so that this second run calibrates the offset only.
	set_reg(base_address, VYR_ADC_CR, (reg(base_address, VYR_ADC_CR) & ~VYR_ADC_CR_ADCALLIN) | VYR_ADC_CR_ADCAL);

	if (!wait_for(base_address, VYR_ADC_CR, VYR_ADC_CR_ADCAL, 0, kOffsetCalibrationTimeoutUs)) {
		return -2;
	}

	// Writing 1 clears the ready flag, so the wait below sees the readiness that follows this
	// enable and not an old one.
	set_reg(base_address, VYR_ADC_ISR, VYR_ADC_ISR_ADRDY);
	set_reg(base_address, VYR_ADC_CR, reg(base_address, VYR_ADC_CR) | VYR_ADC_CR_ADEN);

	if (!wait_for(base_address, VYR_ADC_ISR, VYR_ADC_ISR_ADRDY, VYR_ADC_ISR_ADRDY, kReadyTimeoutUs)) {
		return -3;
	}

	set_reg(base_address, VYR_ADC_SMPR1, kSampleTimeAll);
	set_reg(base_address, VYR_ADC_SMPR2, kSampleTimeAll);
	// Zero means a sequence of one conversion, of channel 0.
	set_reg(base_address, VYR_ADC_SQR1, 0);
	set_reg(base_address, VYR_ADC_SQR2, 0);
	set_reg(base_address, VYR_ADC_SQR3, 0);
	set_reg(base_address, VYR_ADC_SQR4, 0);

	// A first conversion shows the converter works end to end.
	set_reg(base_address, VYR_ADC_CR, reg(base_address, VYR_ADC_CR) | VYR_ADC_CR_ADSTART);

	if (!wait_for(base_address, VYR_ADC_ISR, VYR_ADC_ISR_EOC, VYR_ADC_ISR_EOC, kConversionTimeoutUs)) {
		return -4;
	}

	(void)reg(base_address, VYR_ADC_DR);
	*slot = base_address;
	return 0;
}

void vyr_arch_adc_uninit(uint32_t base_address)
{
}

uint32_t vyr_arch_adc_sample(uint32_t base_address, unsigned channel)
{
	// The caller's base address is ignored for the temperature sensor. Bring-up happens here,
	// before interrupts are masked, because its calibration may take milliseconds.
	if (channel == VYR_ADC_INTERNAL_TEMP_SENSOR_CHANNEL) {
		base_address = VYR_ADC3_BASE;
		channel = VYR_ADC3_TEMPERATURE_CHANNEL;

		if (!is_initialised(base_address)) {
			if (vyr_arch_adc_init(base_address) != 0) {
				return UINT32_MAX;
			}

			const uint32_t ccr = vyr_adc_reg_read(VYR_ADC3_COMMON_BASE + VYR_ADC_CCR);
			vyr_adc_reg_write(VYR_ADC3_COMMON_BASE + VYR_ADC_CCR, ccr | VYR_ADC_CCR_VSENSEEN);
		}
	}

	// The temperature channel has already been replaced by its real number, so this refuses
	// numbers above 20, and it keeps the shift by channel below within 32 bits.
	if (channel >= VYR_ADC_INTERNAL_TEMP_SENSOR_CHANNEL) {
		return UINT32_MAX;
	}

	// Held until return, so no interrupt handler can select another channel between the selection
	// and the read of the result.
	vyr::IrqGuard masked;

	// Preselection bits accumulate over calls, while the sequence register is overwritten: after
	// channels 10 and 11, both bits are set but only channel 11 is converted.
	set_reg(base_address, VYR_ADC_PCSEL, reg(base_address, VYR_ADC_PCSEL) | (1u << channel));
	set_reg(base_address, VYR_ADC_SQR1, channel << VYR_ADC_SQR1_SQ1_SHIFT);
	set_reg(base_address, VYR_ADC_CR, reg(base_address, VYR_ADC_CR) | VYR_ADC_CR_ADSTART);

	if (!wait_for(base_address, VYR_ADC_ISR, VYR_ADC_ISR_EOC, VYR_ADC_ISR_EOC, kConversionTimeoutUs)) {
		return UINT32_MAX;
	}

	// Reading the data register also clears the end-of-conversion flag, so the next call waits for
	// its own result.
	return reg(base_address, VYR_ADC_DR);
}

float vyr_arch_adc_reference_v(void)
{
	return 3.3f;
}

uint32_t vyr_arch_adc_temp_sensor_mask(void)
{
	return 1u << VYR_ADC_INTERNAL_TEMP_SENSOR_CHANNEL;
}

uint32_t vyr_arch_adc_dn_fullcount(void)
{
	// 65536 is one above the largest 16-bit result: a raw 32768 is half of the scale, 1.65 V at
	// the 3.3 V reference.
	return 1u << 16;
}
