/*
 * The boot loader's chip services: identity, the clock tree, the vector table and the jump.
 */
#include "bl_platform.h"

#include <vyr/chip_id.h>
#include <vyr/core.h>
#include <vyr/mmio.h>
#include <vyr/rcc.h>

#include <string.h>

namespace bl
{
namespace
{

struct DeviceName {
	uint32_t id;
	const char *name;
};

// The first entry names a device this table does not know.
constexpr DeviceName kDevices[] = {
	{0x000, "STM32???????"},
	{0x450, "STM32H7[4|5]x"},
};

char revision_letter(uint32_t rev)
{
	switch (rev) {
	case 0x1001: return 'Z';

	case 0x1003: return 'Y';

	case 0x2001: return 'X';

	case 0x2003: return 'V';

	default: return '?';
	}
}

// PLL1 from the external 16 MHz crystal: /1, x60, /2 = 480 MHz; buses at their limits (AXI and
// AHB 240 MHz, APB 120 MHz).
constexpr uint32_t kPllSourceHse = 2;
constexpr uint32_t kPllCkSel = (1u << 4) | kPllSourceHse; // DIVM1 = 1
constexpr uint32_t kPll1Div = (59u << 0) | (1u << 9) | (1u << 16) | (1u << 24); // N 60, P 2, Q 2, R 2
constexpr uint32_t kPllCfg = (1u << 16) | (1u << 17) | (1u << 18) | (3u << 2); // P, Q, R out; input 8-16 MHz
constexpr uint32_t kD1Cfg = (8u << 0) | (4u << 4); // AHB /2, APB3 /2
constexpr uint32_t kD2Cfg = (4u << 4) | (4u << 8); // APB1 /2, APB2 /2
constexpr uint32_t kD3Cfg = (4u << 4);            // APB4 /2

} // namespace

uint32_t get_mcu_id()
{
	return vyr_chip_idcode_read();
}

int get_mcu_desc(int max, char *buffer)
{
	const uint32_t idcode = get_mcu_id();
	const uint32_t device = idcode & 0xFFFu;
	const char *name = kDevices[0].name;

	for (const DeviceName &d : kDevices) {
		if (d.id == device) {
			name = d.name;
		}
	}

	char text[32];
	const size_t n = strlen(name);
	memcpy(text, name, n);
	text[n] = ',';
	text[n + 1] = revision_letter(idcode >> 16);
	int len = static_cast<int>(n + 2);

	if (len > max) {
		len = max;
	}

	memcpy(buffer, text, static_cast<size_t>(len));
	return len;
}

void arch_setvtor(uint32_t address)
{
	vyr_putreg32(VYR_SCB_VTOR, address);
}

void arch_do_jump(uint32_t address)
{
	const uint32_t msp = arch_flash_read_word(address);
	const uint32_t pc = arch_flash_read_word(address + 4);
	vyr_cpu_jump(msp, pc);
}

void clock_init()
{
	vyr_rcc_modify(VYR_RCC_CR, 0, VYR_RCC_CR_HSEON);

	while (!(vyr_rcc_read(VYR_RCC_CR) & VYR_RCC_CR_HSERDY)) {
	}

	vyr_rcc_modify(VYR_RCC_D1CFGR, ~0u, kD1Cfg);
	vyr_rcc_modify(VYR_RCC_D2CFGR, ~0u, kD2Cfg);
	vyr_rcc_modify(VYR_RCC_D3CFGR, ~0u, kD3Cfg);
	vyr_rcc_modify(VYR_RCC_PLLCKSELR, ~0u, kPllCkSel);
	vyr_rcc_modify(VYR_RCC_PLL1DIVR, ~0u, kPll1Div);
	vyr_rcc_modify(VYR_RCC_PLLCFGR, ~0u, kPllCfg);
	vyr_rcc_modify(VYR_RCC_CR, 0, VYR_RCC_CR_PLL1ON);

	while (!(vyr_rcc_read(VYR_RCC_CR) & VYR_RCC_CR_PLL1RDY)) {
	}

	vyr_rcc_modify(VYR_RCC_CFGR, VYR_RCC_CFGR_SW_MASK, VYR_RCC_CFGR_SW_PLL1);

	while ((vyr_rcc_read(VYR_RCC_CFGR) & VYR_RCC_CFGR_SWS_MASK) != (VYR_RCC_CFGR_SW_PLL1 << VYR_RCC_CFGR_SWS_SHIFT)) {
	}
}

void clock_deinit()
{
	// Internal oscillator on and chosen first: the source of the running clock cannot be stopped.
	vyr_rcc_modify(VYR_RCC_CR, 0, VYR_RCC_CR_HSION);

	while (!(vyr_rcc_read(VYR_RCC_CR) & VYR_RCC_CR_HSIRDY)) {
	}

	vyr_rcc_modify(VYR_RCC_CFGR, ~0u, VYR_RCC_CFGR_RESET);

	while ((vyr_rcc_read(VYR_RCC_CFGR) & VYR_RCC_CFGR_SWS_MASK) != 0) {
	}

	vyr_rcc_modify(VYR_RCC_CR, ~0u, VYR_RCC_CR_RESET);

	while (vyr_rcc_read(VYR_RCC_CR) & (VYR_RCC_CR_PLL1RDY | VYR_RCC_CR_PLL2RDY | VYR_RCC_CR_PLL3RDY)) {
	}

	vyr_rcc_modify(VYR_RCC_D1CFGR, ~0u, VYR_RCC_D1CFGR_RESET);
	vyr_rcc_modify(VYR_RCC_D2CFGR, ~0u, VYR_RCC_D2CFGR_RESET);
	vyr_rcc_modify(VYR_RCC_D3CFGR, ~0u, VYR_RCC_D3CFGR_RESET);
	vyr_rcc_modify(VYR_RCC_PLLCKSELR, ~0u, VYR_RCC_PLLCKSELR_RESET);
	vyr_rcc_modify(VYR_RCC_PLLCFGR, ~0u, VYR_RCC_PLLCFGR_RESET);
	vyr_rcc_modify(VYR_RCC_PLL1DIVR, ~0u, VYR_RCC_PLL1DIVR_RESET);
	vyr_rcc_modify(VYR_RCC_CIER, ~0u, VYR_RCC_CIER_RESET);
}

} // namespace bl
