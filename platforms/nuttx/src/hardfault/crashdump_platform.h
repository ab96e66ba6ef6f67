/*
 * What the crash dump asks of the platform (the board's answers are in crashdump_board.cpp, the
 * host's in platforms/posix/hardfault/crashdump_host.cpp).
 * Everything here is callable in a fault handler: no locks, no allocation.
 */
#pragma once

#include <vyr_platform/hardfault.h>

#include <stdint.h>

/* Fills the platform's part of the builder's input: the saved exception frame and its stack
 * pointer (when the crash is an exception), the fault registers, the idle and interrupt stack
 * tops, and the stack word reader. */
void crashdump_platform_input(crashdump_input *in, uint32_t fault_regs[HARDFAULT_FAULT_REGS]);

/* Writes text straight to the console, past every buffer. */
void crashdump_putstr(const char *text);

/* Whether [bottom, top) lies in the processor's RAM (for the stack-bounds check of the text;
 * the addresses are never dereferenced). */
bool hardfault_stack_in_ram(uint32_t top, uint32_t size);

/* Characters waiting on the calling task's console input (a key held down during the start);
 * 0 for an input at its end, one that cannot tell, or one that is no terminal (a script's
 * input is not a key press). */
int hardfault_console_keys_waiting(void);
