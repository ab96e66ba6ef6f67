/*
 * Register model of the processor's three analog-to-digital converters (vyr/adc.h).
 */
#include <vyr/adc.h>
#include <vyr/adc_model.h>

#include <errno.h>
#include <mutex>
#include <string.h>

namespace
{

// Simulates the converters at register level, so driver code can power up, calibrate and convert
// without hardware. Register writes act at once: a control write runs calibration, enabling and
// conversion before it returns, and the driver then finds the flags already set. Tests feed values
// per channel or through a source callback, and can stall one stage to exercise timeouts. All
// entry points take one lock, since the three converters and two common registers are shared
// state.
constexpr unsigned kAdcChannels = 20;
// 17 words, for the register offsets 0x00 to 0x40.
constexpr unsigned kRegisterWords = 0x44 / 4;

struct Converter {
	uint32_t base;
	uint32_t regs[kRegisterWords];
	uint16_t channel_value[kAdcChannels];
	vyr_adc_model_stage stall;
	vyr_adc_model_view view;
	// When set, it supplies the conversion results in place of channel_value.
	vyr_adc_model_source source;
	void *source_context;
};

std::recursive_mutex g_adc_lock;
Converter converters[3] = {{VYR_ADC1_BASE, {}, {}, VYR_ADC_STAGE_NONE, {}, nullptr, nullptr},
	{VYR_ADC2_BASE, {}, {}, VYR_ADC_STAGE_NONE, {}, nullptr, nullptr},
	{VYR_ADC3_BASE, {}, {}, VYR_ADC_STAGE_NONE, {}, nullptr, nullptr}
};
uint32_t g_adc_ccr[2] {}; // ADC1/2 common, ADC3 common

void adc_power_on(Converter &c)
{
	memset(c.regs, 0, sizeof(c.regs));
	// A converter starts in deep power-down, so a driver has to leave that state and turn the
	// regulator on before anything else works.
	c.regs[VYR_ADC_CR / 4] = VYR_ADC_CR_DEEPPWD;
}

bool g_adc_initialised = false;

// Lets the registers be used without a reset call first. Callers hold the lock, which also guards
// the flag.
void ensure_adc_initialised()
{
	if (!g_adc_initialised) {
		for (Converter &c : converters) {
			adc_power_on(c);
		}

		g_adc_initialised = true;
	}
}

Converter *find_converter(uint32_t base)
{
	for (Converter &c : converters) {
		if (c.base == base) {
			return &c;
		}
	}

	return nullptr;
}

// The converter whose registers hold address, and the register's word index.
Converter *locate(uint32_t address, unsigned *word)
{
	for (Converter &c : converters) {
		if (address >= c.base && address < c.base + kRegisterWords * 4 && (address - c.base) % 4 == 0) {
			*word = (address - c.base) / 4;
			return &c;
		}
	}

	return nullptr;
}

uint32_t *common_register(uint32_t address)
{
	if (address == VYR_ADC12_COMMON_BASE + VYR_ADC_CCR) {
		return &g_adc_ccr[0];
	}

	if (address == VYR_ADC3_COMMON_BASE + VYR_ADC_CCR) {
		return &g_adc_ccr[1];
	}

	return nullptr;
}

// False when the conversion never ends.
bool adc_convert(Converter &c)
{
	// The field is five bits wide, so it can name channels 20 to 31, which do not exist and
	// convert to 0.
	const unsigned channel = (c.regs[VYR_ADC_SQR1 / 4] >> VYR_ADC_SQR1_SQ1_SHIFT) & 0x1F;
	int32_t value = channel < kAdcChannels ? c.channel_value[channel] : 0;

	if (c.source != nullptr && channel < kAdcChannels) {
		value = c.source(c.source_context, channel);

		// A negative value from the source stands for a conversion that hangs: no data, no end
		// flag, and the start bit stays set.
		if (value < 0) {
			return false;
		}
	}

	// The temperature sensor is powered only while the common register enables it.
	if (c.base == VYR_ADC3_BASE && channel == VYR_ADC3_TEMPERATURE_CHANNEL && !(g_adc_ccr[1] & VYR_ADC_CCR_VSENSEEN)) {
		value = 0;
	}

	c.regs[VYR_ADC_DR / 4] = static_cast<uint16_t>(value);
	c.regs[VYR_ADC_ISR / 4] |= VYR_ADC_ISR_EOC;
	c.view.conversions++;
	return true;
}

void write_cr(Converter &c, uint32_t value)
{
	uint32_t &cr = c.regs[VYR_ADC_CR / 4];
	cr = value;
	const bool regulator = (cr & VYR_ADC_CR_ADVREGEN) && !(cr & VYR_ADC_CR_DEEPPWD);

	if (!regulator) {
		// Without the regulator, or in deep power-down, these requests do not stick, and a
		// converter that was ready loses its ready flag.
		cr &= ~(VYR_ADC_CR_ADCAL | VYR_ADC_CR_ADEN | VYR_ADC_CR_ADSTART);
		c.regs[VYR_ADC_ISR / 4] &= ~VYR_ADC_ISR_ADRDY;
		c.view.enabled = false;
		return;
	}

	if (cr & VYR_ADC_CR_ADCAL) {
		const bool linear = (cr & VYR_ADC_CR_ADCALLIN) != 0;
		const vyr_adc_model_stage stage = linear ? VYR_ADC_STAGE_LINEAR_CALIBRATION : VYR_ADC_STAGE_OFFSET_CALIBRATION;

		// Calibration needs the converter disabled.
		if (!(cr & VYR_ADC_CR_ADEN) && c.stall != stage) {
			// The cleared bit is how a driver sees that calibration has ended. A stalled stage
			// leaves it set, so the driver's wait runs into its timeout.
			cr &= ~VYR_ADC_CR_ADCAL;
			(linear ? c.view.linear_calibrations : c.view.offset_calibrations)++;
		}
	}

	// Comes before the start check, so a single write with both the enable and start bits also
	// converts.
	if ((cr & VYR_ADC_CR_ADEN) && c.stall != VYR_ADC_STAGE_READY) {
		c.regs[VYR_ADC_ISR / 4] |= VYR_ADC_ISR_ADRDY;
		c.view.enabled = true;
	}

	if ((cr & VYR_ADC_CR_ADSTART) && (c.regs[VYR_ADC_ISR / 4] & VYR_ADC_ISR_ADRDY) && c.stall != VYR_ADC_STAGE_CONVERSION
	    && adc_convert(c)) {
		// Reached only when the conversion finished; otherwise the start bit stays set as for one
		// still running.
		cr &= ~VYR_ADC_CR_ADSTART;
	}
}

} // namespace

uint32_t vyr_adc_reg_read(uint32_t address)
{
	std::lock_guard<std::recursive_mutex> guard(g_adc_lock);
	ensure_adc_initialised();

	if (uint32_t *common = common_register(address)) {
		return *common;
	}

	unsigned word = 0;
	Converter *c = locate(address, &word);

	if (c == nullptr) {
		return 0;
	}

	const uint32_t value = c->regs[word];

	// Reading the result clears the end-of-conversion flag, so a driver must check the flag before
	// it reads the data.
	if (word == VYR_ADC_DR / 4) {
		c->regs[VYR_ADC_ISR / 4] &= ~VYR_ADC_ISR_EOC;
	}

	return value;
}

void vyr_adc_reg_write(uint32_t address, uint32_t value)
{
	std::lock_guard<std::recursive_mutex> guard(g_adc_lock);
	ensure_adc_initialised();

	if (uint32_t *common = common_register(address)) {
		*common = value;
		return;
	}

	unsigned word = 0;
	Converter *c = locate(address, &word);

	if (c == nullptr) {
		return;
	}

	switch (word * 4) {
	case VYR_ADC_ISR:
		// Flags are cleared by writing 1 to them; bits written as 0 keep their state.
		c->regs[word] &= ~value;
		break;

	case VYR_ADC_CR:
		write_cr(*c, value);
		break;

	// The data register is read-only, so a write is dropped.
	case VYR_ADC_DR:
		break;

	default:
		c->regs[word] = value;
		break;
	}
}

void vyr_adc_model_set_channel(uint32_t base, unsigned channel, uint16_t value)
{
	std::lock_guard<std::recursive_mutex> guard(g_adc_lock);
	Converter *c = find_converter(base);

	if (c != nullptr && channel < kAdcChannels) {
		c->channel_value[channel] = value;
	}
}

int vyr_adc_model_set_source(uint32_t base, vyr_adc_model_source source, void *context)
{
	std::lock_guard<std::recursive_mutex> guard(g_adc_lock);
	Converter *c = find_converter(base);

	if (c == nullptr) {
		return -ENODEV;
	}

	// A second source is refused, even the same one again; the first must be removed with a null
	// source before another is set.
	if (source != nullptr && c->source != nullptr) {
		return -EEXIST;
	}

	c->source = source;
	c->source_context = source != nullptr ? context : nullptr;
	return 0;
}

void vyr_adc_model_stall(uint32_t base, vyr_adc_model_stage stage)
{
	std::lock_guard<std::recursive_mutex> guard(g_adc_lock);
	Converter *c = find_converter(base);

	if (c != nullptr) {
		c->stall = stage;
	}
}

vyr_adc_model_view vyr_adc_model_state(uint32_t base)
{
	std::lock_guard<std::recursive_mutex> guard(g_adc_lock);
	Converter *c = find_converter(base);
	// An unknown base gives an empty view instead of an error.
	return c != nullptr ? c->view : vyr_adc_model_view{};
}

void vyr_adc_model_reset(void)
{
	std::lock_guard<std::recursive_mutex> guard(g_adc_lock);

	for (Converter &c : converters) {
		adc_power_on(c);
		memset(c.channel_value, 0, sizeof(c.channel_value));
		c.stall = VYR_ADC_STAGE_NONE;
		c.view = {};
		c.source = nullptr;
		c.source_context = nullptr;
	}

	g_adc_ccr[0] = g_adc_ccr[1] = 0;
	// The converters were just put in their power-on state, so the first register access need not
	// do it again.
	g_adc_initialised = true;
}
