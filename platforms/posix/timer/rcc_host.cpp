/*
 * Host model of the clock control: the clock tree registers and the peripheral enable and reset
 * registers.
 */
#include "chip_models.hpp"

#include <vyr/rcc.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace vyr
{
namespace chip
{

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

void fault(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vfprintf(stderr, fmt, args);
	va_end(args);
	fputc('\n', stderr);
	abort();
}

namespace
{
struct Register {
	uint32_t address;
	uint32_t reset_value;
};

// The peripheral enable and reset registers come first: models look them up at every register
// access of their peripheral.
constexpr Register kRegisters[] = {
	{VYR_RCC_AHB1RSTR, 0}, {VYR_RCC_AHB4RSTR, 0}, {VYR_RCC_APB1LRSTR, 0}, {VYR_RCC_APB1HRSTR, 0}, {VYR_RCC_APB2RSTR, 0},
	{VYR_RCC_AHB1ENR, 0}, {VYR_RCC_AHB4ENR, 0}, {VYR_RCC_APB1LENR, 0}, {VYR_RCC_APB1HENR, 0}, {VYR_RCC_APB2ENR, 0},
	{VYR_RCC_CR, VYR_RCC_CR_RESET},
	{VYR_RCC_CFGR, VYR_RCC_CFGR_RESET},
	{VYR_RCC_D1CFGR, VYR_RCC_D1CFGR_RESET},
	{VYR_RCC_D2CFGR, VYR_RCC_D2CFGR_RESET},
	{VYR_RCC_D3CFGR, VYR_RCC_D3CFGR_RESET},
	{VYR_RCC_PLLCKSELR, VYR_RCC_PLLCKSELR_RESET},
	{VYR_RCC_PLLCFGR, VYR_RCC_PLLCFGR_RESET},
	{VYR_RCC_PLL1DIVR, VYR_RCC_PLL1DIVR_RESET},
	{VYR_RCC_CIER, VYR_RCC_CIER_RESET},
};
constexpr unsigned kCount = sizeof(kRegisters) / sizeof(kRegisters[0]);

// Constant-initialised, so the reset values are there before any constructor runs.
struct Values {
	constexpr Values() : v{}
	{
		for (unsigned i = 0; i < kCount; i++) { v[i] = kRegisters[i].reset_value; }
	}
	uint32_t v[kCount];
};
Values g_values;

uint32_t &value_of(uint32_t reg)
{
	for (unsigned i = 0; i < kCount; i++) {
		if (kRegisters[i].address == reg) {
			return g_values.v[i];
		}
	}

	fault("RCC model: register 0x%08x is not modelled", static_cast<unsigned>(reg));
}

bool is_reset_register(uint32_t reg)
{
	return reg == VYR_RCC_AHB1RSTR || reg == VYR_RCC_AHB4RSTR || reg == VYR_RCC_APB1LRSTR ||
	       reg == VYR_RCC_APB1HRSTR || reg == VYR_RCC_APB2RSTR;
}

constexpr unsigned kMaxResetHooks = 4;
peripheral_reset_hook_t g_reset_hooks[kMaxResetHooks];
unsigned g_reset_hook_count;

// On bit and ready flag of each oscillator and PLL in RCC_CR: HSI, CSI, HSI48, HSE, PLL1-3.
struct Source {
	uint32_t on;
	uint32_t ready;
};
constexpr Source kSources[] = {
	{1u << 0, 1u << 2}, {1u << 7, 1u << 8}, {1u << 12, 1u << 13}, {1u << 16, 1u << 17},
	{1u << 24, 1u << 25}, {1u << 26, 1u << 27}, {1u << 28, 1u << 29},
};
constexpr uint32_t kReadyFlags = (1u << 2) | (1u << 8) | (1u << 13) | (1u << 17) | (1u << 25) | (1u << 27) | (1u << 29);

// On bit of the source a system clock switch value selects (HSI, CSI, HSE, PLL1); 0 for none.
uint32_t switch_source_on_bit(uint32_t sw)
{
	switch (sw) {
	case 0: return VYR_RCC_CR_HSION;

	case 1: return 1u << 7;

	case 2: return VYR_RCC_CR_HSEON;

	case 3: return VYR_RCC_CR_PLL1ON;

	default: return 0;
	}
}

// On bits that must stay set: the system clock's source and, when that is PLL1, the PLL's input.
uint32_t locked_on_bits_locked()
{
	const uint32_t sws = (value_of(VYR_RCC_CFGR) & VYR_RCC_CFGR_SWS_MASK) >> VYR_RCC_CFGR_SWS_SHIFT;
	uint32_t bits = switch_source_on_bit(sws);

	if (sws == 3) {
		static constexpr uint32_t kPllInput[] = {VYR_RCC_CR_HSION, 1u << 7, VYR_RCC_CR_HSEON, 0};
		bits |= kPllInput[value_of(VYR_RCC_PLLCKSELR) & 3u];
	}

	return bits;
}

void settle_clock_tree_locked(uint32_t reg, uint32_t old_value)
{
	uint32_t &cr = value_of(VYR_RCC_CR);
	uint32_t &cfgr = value_of(VYR_RCC_CFGR);

	if (reg == VYR_RCC_CR) {
		cr = (cr & ~kReadyFlags) | (old_value & kReadyFlags) | locked_on_bits_locked();
	}

	if (reg == VYR_RCC_CFGR) {
		cfgr = (cfgr & ~VYR_RCC_CFGR_SWS_MASK) | (old_value & VYR_RCC_CFGR_SWS_MASK);
	}

	// An oscillator or PLL is ready as soon as it is on (the model does not wait for it to lock).
	for (const Source &s : kSources) {
		cr = (cr & s.on) ? (cr | s.ready) : (cr & ~s.ready);
	}

	const uint32_t sw = cfgr & VYR_RCC_CFGR_SW_MASK;
	const uint32_t on = switch_source_on_bit(sw);

	if (on != 0 && (cr & on) != 0) {
		cfgr = (cfgr & ~VYR_RCC_CFGR_SWS_MASK) | (sw << VYR_RCC_CFGR_SWS_SHIFT);
	}
}
} // namespace

void rcc_add_peripheral_reset_hook(peripheral_reset_hook_t hook)
{
	Lock lock;

	if (g_reset_hook_count == kMaxResetHooks) {
		fault("RCC model: too many peripheral reset hooks");
	}

	g_reset_hooks[g_reset_hook_count++] = hook;
}

bool rcc_bit_set_locked(uint32_t reg, uint32_t bit)
{
	return (value_of(reg) & bit) == bit;
}

void rcc_reset_locked()
{
	g_values = Values{};
}

} // namespace chip
} // namespace vyr

void vyr_rcc_modify(uint32_t reg, uint32_t clear, uint32_t set)
{
	vyr::chip::Lock lock;
	uint32_t &value = vyr::chip::value_of(reg);
	const uint32_t old_value = value;
	const uint32_t rising = set & ~value;
	value = (value & ~clear) | set;

	if (reg == VYR_RCC_CR || reg == VYR_RCC_CFGR) {
		vyr::chip::settle_clock_tree_locked(reg, old_value);
	}

	if (vyr::chip::is_reset_register(reg) && rising != 0) {
		// A peripheral held in reset loses its register values.
		vyr::chip::timers_peripheral_reset_locked(reg, rising);
		for (unsigned i = 0; i < vyr::chip::g_reset_hook_count; i++) {
			vyr::chip::g_reset_hooks[i](reg, rising);
		}
	}
}

uint32_t vyr_rcc_read(uint32_t reg)
{
	vyr::chip::Lock lock;
	return vyr::chip::value_of(reg);
}
