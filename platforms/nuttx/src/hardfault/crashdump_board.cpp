/*
 * What the crash record takes from the board: the frame the OS saved at the exception, the
 * processor's fault status registers, the idle and interrupt stacks, and the stack words, read
 * straight from the processor's RAM. The OS's fault and assertion handlers call board_crashdump
 * themselves: there are no handlers to install. Everything here is callable in a fault handler.
 */
#include "crashdump_platform.h"

#include <vyr/fault.h>
#include <vyr/fs.h>
#include <vyr/mmio.h>
#include <vyr/print.h>

#include <sys/ioctl.h>

namespace
{

// Fault status and address registers of the processor core's system control block.
constexpr uint32_t kScbCfsr = 0xE000ED28u;
constexpr uint32_t kScbHfsr = 0xE000ED2Cu;
constexpr uint32_t kScbDfsr = 0xE000ED30u;
constexpr uint32_t kScbMmfar = 0xE000ED34u;
constexpr uint32_t kScbBfar = 0xE000ED38u;
constexpr uint32_t kScbAfsr = 0xE000ED3Cu;
constexpr uint32_t kScbAbfsr = 0xE000EFA8u;

// The processor's data RAM: DTCM, AXI SRAM, SRAM1-3, SRAM4.
struct RamRegion {
	uint32_t start;
	uint32_t size;
};

constexpr RamRegion kRam[] = {
	{0x20000000u, 128u * 1024u},
	{0x24000000u, 512u * 1024u},
	{0x30000000u, 288u * 1024u},
	{0x38000000u, 64u * 1024u},
};

// [bottom, bottom + size) within one region; computed without overflow.
bool in_ram(uint32_t bottom, uint32_t size)
{
	for (const RamRegion &r : kRam) {
		if (bottom >= r.start && bottom - r.start <= r.size && size <= r.size - (bottom - r.start)) {
			return true;
		}
	}

	return false;
}

bool read_stack_word(uintptr_t address, uint32_t *value)
{
	if (address > UINT32_MAX - 3 || (address & 3u) != 0 || !in_ram(static_cast<uint32_t>(address), 4)) {
		return false;
	}

	*value = *reinterpret_cast<const volatile uint32_t *>(address);
	return true;
}

} // namespace

void crashdump_platform_input(crashdump_input *in, uint32_t fault_regs[HARDFAULT_FAULT_REGS])
{
	const uint32_t *frame = vyr_fault_frame();
	in->regs = frame;
	in->current_regs = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame));
	in->exception_sp = frame != nullptr ? frame[FRAME_R13] : 0;
	fault_regs[HARDFAULT_CFSR] = vyr_getreg32(kScbCfsr);
	fault_regs[HARDFAULT_HFSR] = vyr_getreg32(kScbHfsr);
	fault_regs[HARDFAULT_DFSR] = vyr_getreg32(kScbDfsr);
	fault_regs[HARDFAULT_MMFSR] = vyr_getreg32(kScbMmfar);
	fault_regs[HARDFAULT_BFSR] = vyr_getreg32(kScbBfar);
	fault_regs[HARDFAULT_AFSR] = vyr_getreg32(kScbAfsr);
	fault_regs[HARDFAULT_ABFSR] = vyr_getreg32(kScbAbfsr);
	in->fault_regs = fault_regs;
	in->idle_stack_top = vyr_idle_stack_top();
	in->irq_stack_top = vyr_irq_stack_top();
	in->has_irq_stack = in->irq_stack_top != 0;
	in->read_word = read_stack_word;
}

void crashdump_putstr(const char *text)
{
	vyr_lowputs(text);
	vyr_lowputs("\n");
}

bool hardfault_stack_in_ram(uint32_t top, uint32_t size)
{
	return size > 0 && size <= top && in_ram(top - size, size);
}

int hardfault_console_keys_waiting(void)
{
	int count = 0;
	const int fd = vyr_stdio_fd(VYR_STDIN);

	if (fd < 0 || vyr_ioctl(fd, FIONREAD, reinterpret_cast<unsigned long>(&count)) != 0) {
		return 0;
	}

	return count;
}

int vyr_crash_handlers_install(void)
{
	return 0;
}
