/*
 * The host board's CAN1 bus and its FDCAN1 model: the addresses of the controller's registers and
 * message RAM, the clock control's enable and reset bits.
 *
 * Both objects are made at first use and never destroyed (threads of the bus may run until the
 * process ends).
 */
#include "fdcan_model.hpp"

#include "../timer/chip_models.hpp"

#include <vyr/mmio.h>
#include <vyr/rcc.h>

#include <stdio.h>
#include <stdlib.h>

namespace vyr
{
namespace can
{
namespace
{
FdcanModel *g_fdcan1 = nullptr; // set once, then read without a lock

void check_clock(const char *what, uint32_t offset)
{
	if ((vyr_rcc_read(VYR_RCC_APB1HENR) & VYR_RCC_APB1H_FDCAN) == 0) {
		fprintf(stderr, "FDCAN1 model: %s access with the peripheral clock off (offset 0x%03x)\n", what,
			static_cast<unsigned>(offset));
		abort();
	}
}

uint32_t regs_read(void *, uint32_t offset)
{
	check_clock("register", offset);
	return fdcan1().read_register(offset);
}

void regs_write(void *, uint32_t offset, uint32_t value)
{
	check_clock("register", offset);
	fdcan1().write_register(offset, value);
}

uint32_t ram_read(void *, uint32_t offset)
{
	check_clock("message RAM", offset);
	return fdcan1().read_ram(offset);
}

void ram_write(void *, uint32_t offset, uint32_t value)
{
	check_clock("message RAM", offset);
	fdcan1().write_ram(offset, value);
}

const vyr_mmio_region g_regs{"FDCAN1", VYR_FDCAN1_BASE, VYR_FDCAN_REGS_SIZE, regs_read, regs_write, nullptr};
const vyr_mmio_region g_ram{"FDCAN message RAM", VYR_FDCAN_MSGRAM_BASE, VYR_FDCAN_MSGRAM_SIZE, ram_read, ram_write, nullptr};

// A reset pulse from the clock control (chip lock held).
void peripheral_reset(uint32_t rstr_reg, uint32_t bits)
{
	if (rstr_reg == VYR_RCC_APB1HRSTR && (bits & VYR_RCC_APB1H_FDCAN) != 0 && g_fdcan1 != nullptr) {
		g_fdcan1->reset();
	}
}

// The addresses exist from power-on; the model behind them is made at the first access.
struct MapAtStart {
	MapAtStart()
	{
		if (vyr_mmio_map(&g_regs) != 0 || vyr_mmio_map(&g_ram) != 0) {
			fprintf(stderr, "FDCAN1 model: its addresses are taken\n");
			abort();
		}

		chip::rcc_add_peripheral_reset_hook(peripheral_reset);
	}
} g_map_at_start;

} // namespace

Bus &host_can_bus()
{
	static Bus *bus = new Bus("CAN1");
	return *bus;
}

FdcanModel &fdcan1()
{
	static FdcanModel *model = [] {
		FdcanModel *m = new FdcanModel();
		host_can_bus().attach(*m);
		g_fdcan1 = m;
		return m;
	}();
	return *model;
}

} // namespace can
} // namespace vyr
