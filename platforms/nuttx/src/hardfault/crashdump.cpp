/*
 * The crash record and the fault hook (see vyr_platform/hardfault.h).
 */
#include <vyr_platform/hardfault.h>

#include "crashdump_platform.h"

#include <vyr/bbsram.h>
#include <vyr/reset.h>

#include <errno.h>
#include <string.h>

namespace
{

// The record is built here rather than on the stack of a task that may have run out of it.
fullcontext_s dump;

// Copies at most size - 1 characters: the start of src, or with keep_end its end (for a file
// name, the part that names the file).
void copy_text(char *dst, size_t size, const char *src, bool keep_end)
{
	if (src == nullptr) {
		return;
	}

	size_t n = strlen(src);

	if (n > size - 1) {
		if (keep_end) {
			src += n - (size - 1);
		}

		n = size - 1;
	}

	memcpy(dst, src, n);
	dst[n] = '\0';
}

// sp lies within [top - size, top]; computed so that it also holds across the top of the
// address space.
bool stack_valid(uintptr_t sp, uintptr_t top, uintptr_t size)
{
	return top - sp <= size;
}

void save_stack(uint32_t words[HARDFAULT_STACK_WORDS], uintptr_t sp, const crashdump_input *in)
{
	// From the word 175 above the stack pointer downwards.
	uintptr_t address = sp + 4 * (HARDFAULT_STACK_WORDS / 2);

	for (int i = 0; i < HARDFAULT_STACK_WORDS; i++, address -= 4) {
		uint32_t value = 0;

		if (in->read_word == nullptr || !in->read_word(address, &value)) {
			value = 0;
		}

		words[i] = value;
	}
}

} // namespace

void crashdump_build(fullcontext_s *out, const crashdump_input *in)
{
	memset(out, 0, sizeof(*out));
	info_s &info = out->info;
	const tcb_s *tcb = in->tcb;

	info.lineno = in->lineno;
	copy_text(info.filename, sizeof(info.filename), in->filename, true);
	info.current_regs = in->current_regs;

	if (tcb != nullptr) {
		copy_text(info.name, sizeof(info.name), tcb->name, false);
		info.pid = tcb->pid;
	}

	for (int i = 0; i < HARDFAULT_FAULT_REGS; i++) {
		info.fault_regs[i] = in->fault_regs != nullptr ? in->fault_regs[i] : 0;
	}

	info.flags = eFaultRegPresent;

	uintptr_t user_sp;
	uintptr_t irq_sp = 0;

	if (in->regs != nullptr) {
		info.flags |= eRegsPresent | eUserStackPresent;

		if (in->has_irq_stack) {
			info.flags |= eIntStackPresent;
		}

		memcpy(info.regs, in->regs, sizeof(info.regs));
		irq_sp = in->currentsp;
		user_sp = in->exception_sp;

	} else {
		info.flags |= eUserStackPresent;
		user_sp = in->currentsp;
	}

	uintptr_t user_top;
	uintptr_t user_size;

	if (tcb == nullptr || tcb->idle) {
		user_top = in->idle_stack_top - 4;
		user_size = HARDFAULT_IDLE_STACK_SIZE;

	} else {
		user_top = tcb->stack_base + tcb->stack_size;
		user_size = tcb->stack_size;
	}

	info.stacks.user.sp = static_cast<uint32_t>(user_sp);
	info.stacks.user.top = static_cast<uint32_t>(user_top);
	info.stacks.user.size = static_cast<uint32_t>(user_size);

	if (!stack_valid(user_sp, user_top, user_size)) {
		info.flags |= eInvalidUserStackPtr;
	}

	if (info.flags & eIntStackPresent) {
		info.stacks.interrupt.sp = static_cast<uint32_t>(irq_sp);
		info.stacks.interrupt.top = static_cast<uint32_t>(in->irq_stack_top);
		info.stacks.interrupt.size = HARDFAULT_IRQ_STACK_SIZE;

		if (!stack_valid(irq_sp, in->irq_stack_top, HARDFAULT_IRQ_STACK_SIZE)) {
			info.flags |= eInvalidIntStackPrt;
		}

		save_stack(out->istack, irq_sp, in);
	}

	save_stack(out->ustack, user_sp, in);
}

void board_crashdump(uintptr_t currentsp, const struct tcb_s *tcb, const char *filename, int lineno)
{
	// The board masks interrupts here. The host's other threads keep running, but nothing
	// below waits for them: the record is built in static memory and saved without locks.
	uint32_t fault_regs[HARDFAULT_FAULT_REGS] {};
	crashdump_input in{};
	crashdump_platform_input(&in, fault_regs);
	in.currentsp = currentsp;
	in.tcb = tcb;
	in.filename = filename;
	in.lineno = lineno;
	crashdump_build(&dump, &in);

	const int rv = vyr_bbsram_savepanic(HARDFAULT_FILENO, &dump, sizeof(dump));

	if (rv == -ENXIO) {
		crashdump_putstr("Memory wiped - dump not saved!");

	} else if (rv == -ENOSPC) {
		crashdump_putstr("!");
	}

	vyr_processor_reset(VYR_EXIT_CRASH);
}
