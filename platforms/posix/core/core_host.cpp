/*
 * Host model of the processor core's SysTick timer and of the system control block registers
 * a boot image uses (VTOR, CPACR), and the jump into another image (vyr/core.h).
 */
#include <vyr/clock.h>
#include <vyr/core.h>
#include <vyr/mmio.h>
#include <vyr/model_pump.h>
#include <vyr/nvic.h>
#include <vyr/reset.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

namespace
{

// Models the SysTick timer by arithmetic on the platform clock: no counter is stepped, and the
// count and the wraps are worked out from the time the period sequence began. The pump asks
// systick_next_event_us for the next wrap and calls systick_fire, while register accesses catch up
// on their own. VTOR and CPACR are plain stored values, and a jump is recorded and then ends in a
// processor reset. All state is in g_core under g_core_lock, which is released before calls that
// may come back into the model.
constexpr uint32_t kCsrWritable = VYR_SYST_CSR_ENABLE | VYR_SYST_CSR_TICKINT | VYR_SYST_CSR_CLKSOURCE;
// No exact 10 ms reference: the calibration value says so (NOREF clear, SKEW set).
constexpr uint32_t kCalib = (1u << 30) | (VYR_CPU_CLOCK_HZ / 8 / 100 - 1);

struct Core {
	uint32_t vtor{VYR_SCB_VTOR_RESET};
	uint32_t cpacr{0};

	uint32_t csr{0};
	uint32_t rvr{0};
	bool countflag{false};
	uint64_t period_start_us{0}; // when the running period sequence began
	uint64_t wraps{0};           // wraps since period_start_us already accounted for
	uint32_t interrupts{0};

	bool jumped{false};
	uint32_t jump_msp{0};
	uint32_t jump_pc{0};
	uint32_t jump_vtor{0};
};

pthread_mutex_t g_core_lock = PTHREAD_MUTEX_INITIALIZER;
Core g_core;

struct CoreLock {
	CoreLock() { pthread_mutex_lock(&g_core_lock); }
	~CoreLock() { pthread_mutex_unlock(&g_core_lock); }
};

[[noreturn]] void core_fault(const char *what, uint32_t offset)
{
	fprintf(stderr, "core model: %s at offset 0x%02x is not a modelled register\n", what, static_cast<unsigned>(offset));
	abort();
}

uint64_t counts_per_second_locked()
{
	return (g_core.csr & VYR_SYST_CSR_CLKSOURCE) ? VYR_CPU_CLOCK_HZ : VYR_CPU_CLOCK_HZ / 8;
}

// A reload value of 0 keeps the timer still even when enabled.
bool running_locked()
{
	return (g_core.csr & VYR_SYST_CSR_ENABLE) != 0 && g_core.rvr != 0;
}

// Time of the end of wrap n (counted from period_start_us), rounded up to a microsecond.
uint64_t wrap_time_locked(uint64_t n)
{
	// Counting from the start of the sequence keeps rounding from piling up. Rounding up matches
	// the rounding down in wraps_by_locked: with reload 480000 at 480 MHz, wrap 1 ends at 1000.002
	// us and is scheduled for 1001; at 1000 the count would still give 0 wraps.
	const uint64_t counts = n * (uint64_t(g_core.rvr) + 1);
	const uint64_t rate = counts_per_second_locked();
	return g_core.period_start_us + (counts * 1000000ull + rate - 1) / rate;
}

// Wraps completed by now since period_start_us.
uint64_t wraps_by_locked(uint64_t now_us)
{
	const uint64_t counts = (now_us - g_core.period_start_us) * counts_per_second_locked() / 1000000ull;
	return counts / (uint64_t(g_core.rvr) + 1);
}

void restart_period_locked(uint64_t now_us)
{
	g_core.period_start_us = now_us;
	g_core.wraps = 0;
}

// Accounts for the wraps up to now; true when at least one happened.
bool catch_up_locked(uint64_t now_us)
{
	if (!running_locked()) {
		return false;
	}

	const uint64_t done = wraps_by_locked(now_us);

	if (done <= g_core.wraps) {
		return false;
	}

	// Several wraps passed in one step set the flag once and return true once, so the caller
	// raises at most one interrupt for them.
	g_core.wraps = done;
	g_core.countflag = true;
	return true;
}

uint64_t systick_next_event_us(void *)
{
	CoreLock lock;

	if (!running_locked() || !(g_core.csr & VYR_SYST_CSR_TICKINT)) {
		// No interrupt is due, so the pump has no event to wait for; wraps are still found when a
		// register is accessed.
		return UINT64_MAX;
	}

	return wrap_time_locked(g_core.wraps + 1);
}

void systick_fire(void *, uint64_t now_us)
{
	bool raise;

	{
		CoreLock lock;
		// Catching up comes first in the condition, so wraps are accounted for even if TICKINT was
		// turned off after the event was scheduled.
		raise = catch_up_locked(now_us) && (g_core.csr & VYR_SYST_CSR_TICKINT) != 0;

		if (raise) {
			g_core.interrupts++;
		}
	}

	// Dispatched after the lock is released: a handler that accesses a SysTick register would
	// otherwise lock g_core_lock a second time.
	if (raise) {
		vyr_nvic_dispatch(VYR_IRQ_SYSTICK);
	}
}

vyr::ModelPump &systick_pump()
{
	static vyr::ModelPump p({systick_next_event_us, systick_fire, nullptr, "systick"});
	return p;
}

uint32_t systick_read(void *, uint32_t offset)
{
	CoreLock lock;
	const uint64_t now = vyr_clock_us();
	catch_up_locked(now);

	switch (offset) {
	case 0x0: {
			const uint32_t value = g_core.csr | (g_core.countflag ? VYR_SYST_CSR_COUNTFLAG : 0);
			g_core.countflag = false; // cleared by reading
			return value;
		}

	case 0x4:
		return g_core.rvr;

	case 0x8: {
			if (!running_locked()) {
				return 0;
			}

			const uint64_t counts = (now - g_core.period_start_us) * counts_per_second_locked() / 1000000ull;
			// Counts down from the reload value: with reload 47999 at 480 MHz, 50 us is 24000
			// counts and reads 23999; after 48000 counts it reads 47999 again.
			return static_cast<uint32_t>(g_core.rvr - counts % (uint64_t(g_core.rvr) + 1));
		}

	case 0xC:
		return kCalib;

	default:
		core_fault("read", offset);
	}
}

void systick_write(void *, uint32_t offset, uint32_t value)
{
	{
		CoreLock lock;
		const uint64_t now = vyr_clock_us();
		// Wraps up to now are counted with the old clock and reload value, before the write
		// changes them.
		catch_up_locked(now);

		switch (offset) {
		case 0x0: {
				const bool was_on = (g_core.csr & VYR_SYST_CSR_ENABLE) != 0;
				g_core.csr = value & kCsrWritable;

				// Only going from off to on starts a new period; setting TICKINT on a running
				// timer keeps its phase.
				if (!was_on && (g_core.csr & VYR_SYST_CSR_ENABLE)) {
					restart_period_locked(now);
				}

				break;
			}

		case 0x4:
			// The wrap sums assume one reload value since period_start_us, so a new value starts a
			// new sequence at once.
			g_core.rvr = value & VYR_SYST_RVR_MASK;
			restart_period_locked(now);
			break;

		case 0x8:
			// The written value is not used: any write clears the flag and starts a full period.
			g_core.countflag = false;
			restart_period_locked(now);
			break;

		case 0xC:
			break; // read-only

		default:
			core_fault("write", offset);
		}
	}

	// A write may have moved the next wrap. The pump is called with the lock released, because its
	// callbacks take g_core_lock themselves.
	systick_pump().start();
	systick_pump().kick();
}

uint32_t scb_read(void *, uint32_t offset)
{
	CoreLock lock;

	switch (offset) {
	case VYR_SCB_VTOR - 0xE000ED00u: return g_core.vtor;

	case VYR_SCB_CPACR - 0xE000ED00u: return g_core.cpacr;

	default: core_fault("read", offset);
	}
}

void scb_write(void *, uint32_t offset, uint32_t value)
{
	CoreLock lock;

	switch (offset) {
	case VYR_SCB_VTOR - 0xE000ED00u:
		g_core.vtor = value & 0xFFFFFF80u; // the table is aligned to 128 bytes at least
		break;

	case VYR_SCB_CPACR - 0xE000ED00u:
		g_core.cpacr = value;
		break;

	default:
		core_fault("write", offset);
	}
}

const vyr_mmio_region g_systick{"SysTick", VYR_SYST_CSR, 0x10, systick_read, systick_write, nullptr};
const vyr_mmio_region g_scb{"SCB", 0xE000ED00u, 0x90, scb_read, scb_write, nullptr};

// The core's registers exist from power-on.
struct CoreMapAtStart {
	CoreMapAtStart()
	{
		if (vyr_mmio_map(&g_systick) != 0 || vyr_mmio_map(&g_scb) != 0) {
			fprintf(stderr, "core model: its addresses are taken\n");
			abort();
		}
	}
} g_core_map_at_start;

} // namespace

void vyr_cpu_jump(uint32_t msp, uint32_t pc)
{
	{
		CoreLock lock;
		g_core.jumped = true;
		g_core.jump_msp = msp;
		g_core.jump_pc = pc;
		// A copy taken at the jump, so later writes to VTOR do not change what the view reports.
		g_core.jump_vtor = g_core.vtor;
	}

	vyr_processor_reset(VYR_EXIT_START_APP);
}

vyr_core_view vyr_core_model_view(void)
{
	CoreLock lock;
	vyr_core_view v{};
	v.vtor = g_core.vtor;
	v.cpacr = g_core.cpacr;
	v.syst_csr = g_core.csr;
	v.syst_rvr = g_core.rvr;
	v.systick_interrupts = g_core.interrupts;
	v.jumped = g_core.jumped;
	v.jump_msp = g_core.jump_msp;
	v.jump_pc = g_core.jump_pc;
	v.jump_vtor = g_core.jump_vtor;
	return v;
}

void vyr_core_model_reset(void)
{
	// Stopped before the lock is taken, since the pump's callbacks need the same lock.
	systick_pump().stop();
	CoreLock lock;
	g_core = Core{};
}
