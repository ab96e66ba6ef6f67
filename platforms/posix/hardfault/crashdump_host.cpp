/*
 * Fault handling on the host: fatal signals and aborts become crash records.
 *
 * The signal handler runs on the faulting thread's stack. It records the registers the signal
 * context gives (x86-64 registers by role: the argument registers rdi, rsi, rdx, rcx as r0-r3,
 * rbx, rbp, r12-r15, r8, r9 as r4-r11, rax as r12, rsp as sp, rip as pc, rflags as xpsr; low 32
 * bits each), the signal as the fault status, and the stack around the stack pointer, bounded
 * by the memory mapping that holds it (found in /proc/self/maps), so the copy never reads
 * unmapped memory. Everything here is async-signal-safe: no locks, no allocation.
 */
#include "crashdump_platform.h"

#include <vyr/print.h>
#include <vyr/reset.h>
#include <vyr/tasks.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

namespace
{

// The operating system's view of the exception being handled: set only inside the fault
// handler, null for an assertion.
uint32_t exception_frame[XCPTCONTEXT_REGS];
const uint32_t *current_regs = nullptr;
uintptr_t exception_sp = 0;
uint32_t fault_status[HARDFAULT_FAULT_REGS];

// The mapping that holds the crashing stack.
uintptr_t stack_lo = 0;
uintptr_t stack_hi = 0;

std::atomic<int> crashing{0};
thread_local bool in_crash = false;

const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

bool parse_hex(const char *&p, const char *end, uintptr_t *value)
{
	uintptr_t v = 0;
	const char *start = p;

	for (; p < end; p++) {
		const char c = *p;
		unsigned digit;

		if (c >= '0' && c <= '9') { digit = static_cast<unsigned>(c - '0'); }

		else if (c >= 'a' && c <= 'f') { digit = static_cast<unsigned>(c - 'a' + 10); }

		else { break; }

		v = v << 4 | digit;
	}

	*value = v;
	return p > start;
}

// Looks at one "lo-hi perms ..." line.
bool line_holds(const char *line, const char *end, uintptr_t address, uintptr_t *lo, uintptr_t *hi)
{
	const char *p = line;
	uintptr_t a;
	uintptr_t b;

	if (!parse_hex(p, end, &a) || p >= end || *p != '-') {
		return false;
	}

	p++;

	if (!parse_hex(p, end, &b) || address < a || address >= b) {
		return false;
	}

	*lo = a;
	*hi = b;
	return true;
}

bool find_mapping(uintptr_t address, uintptr_t *lo, uintptr_t *hi)
{
	const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);

	if (fd < 0) {
		return false;
	}

	static char buf[4096];
	size_t have = 0;
	bool found = false;

	while (!found) {
		const ssize_t n = read(fd, buf + have, sizeof(buf) - have);

		if (n < 0 && errno == EINTR) {
			continue;
		}

		if (n <= 0) {
			break;
		}

		have += static_cast<size_t>(n);
		size_t start = 0;

		for (size_t i = 0; i < have && !found; i++) {
			if (buf[i] == '\n') {
				found = line_holds(buf + start, buf + i, address, lo, hi);
				start = i + 1;
			}
		}

		// Keep the unfinished line; a line longer than the buffer is dropped.
		memmove(buf, buf + start, have - start);
		have = start == 0 && have == sizeof(buf) ? 0 : have - start;
	}

	close(fd);
	return found;
}

// Reads inside the crashing stack's mapping only. The sanitizer's checks stay out: the words
// around the stack pointer include its red zones.
__attribute__((no_sanitize("address")))
bool read_stack_word(uintptr_t address, uint32_t *value)
{
	if (address % 4 != 0 || address < stack_lo || address + 4 > stack_hi) {
		return false;
	}

	*value = *reinterpret_cast<const volatile uint32_t *>(address);
	return true;
}

void fill_frame(const ucontext_t *uc)
{
	memset(exception_frame, 0, sizeof(exception_frame));
#if defined(__x86_64__)
	const greg_t *g = uc->uc_mcontext.gregs;
	const int args[] = {REG_RDI, REG_RSI, REG_RDX, REG_RCX};
	const int saved[] = {REG_RBX, REG_RBP, REG_R12, REG_R13, REG_R14, REG_R15, REG_R8, REG_R9};

	for (int i = 0; i < 4; i++) {
		exception_frame[FRAME_R0 + i] = static_cast<uint32_t>(g[args[i]]);
	}

	for (int i = 0; i < 8; i++) {
		exception_frame[FRAME_R4 + i] = static_cast<uint32_t>(g[saved[i]]);
	}

	exception_frame[FRAME_R12] = static_cast<uint32_t>(g[REG_RAX]);
	exception_frame[FRAME_R13] = static_cast<uint32_t>(g[REG_RSP]);
	exception_frame[FRAME_R15] = static_cast<uint32_t>(g[REG_RIP]);
	exception_frame[FRAME_XPSR] = static_cast<uint32_t>(g[REG_EFL]);
	exception_sp = static_cast<uintptr_t>(g[REG_RSP]);
#else
	exception_sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

void record(uintptr_t sp, const char *filename, int lineno)
{
	uintptr_t lo = 0;
	uintptr_t hi = 0;

	if (find_mapping(sp, &lo, &hi)) {
		stack_lo = lo;
		stack_hi = hi;
	}

	const tcb_s tcb{vyr_getpid(), vyr_get_taskname(), stack_lo, stack_hi - stack_lo, false};
	board_crashdump(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), &tcb, filename, lineno);
}

void fault_handler(int sig, siginfo_t *info, void *context)
{
	if (in_crash) {
		_exit(VYR_EXIT_CRASH); // a fault while recording one
	}

	in_crash = true;

	if (crashing.exchange(1) != 0) {
		// Another thread records its crash and ends the process.
		for (;;) {
			pause();
		}
	}

	const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
	memset(fault_status, 0, sizeof(fault_status));
	fault_status[HARDFAULT_CFSR] = static_cast<uint32_t>(sig);
	fault_status[HARDFAULT_HFSR] = static_cast<uint32_t>(info->si_code);
	fault_status[HARDFAULT_MMFSR] = static_cast<uint32_t>(address);
	fault_status[HARDFAULT_BFSR] = static_cast<uint32_t>(static_cast<uint64_t>(address) >> 32);

	if (sig == SIGABRT) {
		// An abort is the program's own assertion: no exception, no registers.
		record(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), nullptr, 0);

	} else {
		fill_frame(static_cast<const ucontext_t *>(context));
		current_regs = exception_frame;
		record(exception_sp, nullptr, 0);
	}

	// Only with a test's reset hook: end as the signal would have ended the process.
	signal(sig, SIG_DFL);
	crashing = 0;
	in_crash = false;
	raise(sig);
}

} // namespace

void crashdump_platform_input(crashdump_input *in, uint32_t fault_regs[HARDFAULT_FAULT_REGS])
{
	in->regs = current_regs;
	in->current_regs = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(current_regs));
	in->exception_sp = exception_sp;
	memcpy(fault_regs, fault_status, sizeof(fault_status));
	in->fault_regs = fault_regs;
	// No idle task and no interrupt stack on the host.
	in->idle_stack_top = 0;
	in->has_irq_stack = false;
	in->irq_stack_top = 0;
	in->read_word = read_stack_word;
}

void crashdump_putstr(const char *text)
{
	const int fd = vyr_stdio_fd(VYR_STDERR);

	if (fd >= 0) {
		ssize_t ignored = write(fd, text, strlen(text));
		ignored = write(fd, "\n", 1);
		(void)ignored;
	}
}

bool hardfault_stack_in_ram(uint32_t top, uint32_t size)
{
	// Host records keep the low 32 bits of host addresses: every non-empty stack that does not
	// wrap counts as RAM.
	return size > 0 && size <= top;
}

int hardfault_console_keys_waiting(void)
{
	int count = 0;
	const int fd = vyr_stdio_fd(VYR_STDIN);

	// Only a terminal has keys a person holds down. Input on a pipe or from a file is a script's
	// (already there when the boot starts): it belongs to the shell, not to the crash menu.
	if (fd < 0 || !isatty(fd) || ioctl(fd, FIONREAD, &count) != 0) {
		return 0;
	}

	return count;
}

int vyr_crash_handlers_install(void)
{
	struct sigaction sa {};
	sa.sa_sigaction = fault_handler;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);

	for (int sig : fatal_signals) {
		if (sigaction(sig, &sa, nullptr) != 0) {
			return -errno;
		}
	}

	return 0;
}

void vyr_assert_failed(const char *file, int line)
{
	if (in_crash) {
		_exit(VYR_EXIT_CRASH);
	}

	in_crash = true;

	if (crashing.exchange(1) != 0) {
		for (;;) {
			pause();
		}
	}

	memset(fault_status, 0, sizeof(fault_status));
	current_regs = nullptr;
	record(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), file, line);
	crashing = 0;
	in_crash = false;
}
