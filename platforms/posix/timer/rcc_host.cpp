/*
 * Host model of the clock control's peripheral enable and reset registers.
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
constexpr uint32_t kRegisters[] = {
	VYR_RCC_AHB1RSTR, VYR_RCC_AHB4RSTR, VYR_RCC_APB1LRSTR, VYR_RCC_APB1HRSTR, VYR_RCC_APB2RSTR,
	VYR_RCC_AHB1ENR, VYR_RCC_AHB4ENR, VYR_RCC_APB1LENR, VYR_RCC_APB1HENR, VYR_RCC_APB2ENR,
};
constexpr unsigned kCount = sizeof(kRegisters) / sizeof(kRegisters[0]);
uint32_t g_values[kCount];

uint32_t &value_of(uint32_t reg)
{
	for (unsigned i = 0; i < kCount; i++) {
		if (kRegisters[i] == reg) {
			return g_values[i];
		}
	}

	fault("RCC model: register 0x%08x is not modelled", static_cast<unsigned>(reg));
}

bool is_reset_register(uint32_t reg)
{
	return reg == VYR_RCC_AHB1RSTR || reg == VYR_RCC_AHB4RSTR || reg == VYR_RCC_APB1LRSTR ||
	       reg == VYR_RCC_APB1HRSTR || reg == VYR_RCC_APB2RSTR;
}
} // namespace

bool rcc_bit_set_locked(uint32_t reg, uint32_t bit)
{
	return (value_of(reg) & bit) == bit;
}

void rcc_reset_locked()
{
	for (uint32_t &v : g_values) { v = 0; }
}

} // namespace chip
} // namespace vyr

void vyr_rcc_modify(uint32_t reg, uint32_t clear, uint32_t set)
{
	using namespace vyr::chip;
	Lock lock;
	uint32_t &value = value_of(reg);
	const uint32_t rising = set & ~value;
	value = (value & ~clear) | set;

	if (is_reset_register(reg) && rising != 0) {
		// A peripheral held in reset loses its register values.
		timers_peripheral_reset_locked(reg, rising);
		fdcan_peripheral_reset_locked(reg, rising);
	}
}

uint32_t vyr_rcc_read(uint32_t reg)
{
	vyr::chip::Lock lock;
	return vyr::chip::value_of(reg);
}
