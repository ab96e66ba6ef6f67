// The processor core's model: the SysTick timer on the test clock, VTOR and CPACR, the jump.

#include <vyr/clock.h>
#include <vyr/core.h>
#include <vyr/mmio.h>
#include <vyr/nvic.h>
#include <vyr/reset.h>

#include <gtest/gtest.h>

#include <atomic>

namespace
{

// Drives the core model through its memory-mapped registers on the test clock, then checks the
// ticks seen by an attached handler and the counters in the model's view. The model and the
// interrupt controller are shared by the whole process, so the fixture resets both before and
// after each test. Time moves only by the explicit advances, which makes the expected counts
// exact.
std::atomic<int> g_ticks{0};

int count_tick(int irq, void *, void *)
{
	g_ticks++;
	return 0;
}

std::atomic<int> g_reset_code{-1};

void record_core_reset(int code)
{
	g_reset_code = code;
}

class CoreModelTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		vyr_test_clock_enable(1000000);
		vyr_core_model_reset();
		vyr_nvic_reset();
		g_ticks = 0;
		ASSERT_EQ(vyr_irq_attach(VYR_IRQ_SYSTICK, count_tick, nullptr), 0);
		vyr_up_enable_irq(VYR_IRQ_SYSTICK);
	}

	void TearDown() override
	{
		vyr_core_model_reset();
		vyr_nvic_reset();
		vyr_test_clock_disable();
	}
};

// In the last case 60000 counts at 60 MHz take 1 ms, so the tenth wrap falls exactly on the end of
// the 10000 us run and is counted.
TEST_F(CoreModelTest, SysTickWrapsEveryReloadPlusOneCountsOfItsClock)
{
	const struct {
		const char *name;
		uint32_t clksource;
		uint32_t reload;
		uint64_t run_us;
		int ticks;
	} cases[] = {
		// 480000 + 1 counts at 480 MHz: 1.000002 ms, so the 1000th wrap ends 2.08 us after 1 s.
		{"processor clock, 1 ms", VYR_SYST_CSR_CLKSOURCE, 480000, 1000002, 999},
		{"processor clock, 1 ms, 3 us later", VYR_SYST_CSR_CLKSOURCE, 480000, 1000003, 1000},
		{"processor clock / 8, 60000 counts", 0, 59999, 10000, 10},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		g_ticks = 0;
		vyr_putreg32(VYR_SYST_RVR, c.reload);
		vyr_putreg32(VYR_SYST_CVR, 0);
		vyr_putreg32(VYR_SYST_CSR, c.clksource | VYR_SYST_CSR_TICKINT | VYR_SYST_CSR_ENABLE);
		vyr_test_clock_advance(c.run_us);
		EXPECT_EQ(g_ticks.load(), c.ticks);
		// Turns the timer off, so that the next case's enable goes from off to on and no ticks
		// come while its registers are set.
		vyr_putreg32(VYR_SYST_CSR, 0);
	}
}

TEST_F(CoreModelTest, SysTickWithoutTickintCountsButRaisesNothingAndCountflagClearsOnRead)
{
	vyr_putreg32(VYR_SYST_RVR, 47999); // 100 us
	vyr_putreg32(VYR_SYST_CSR, VYR_SYST_CSR_CLKSOURCE | VYR_SYST_CSR_ENABLE);
	EXPECT_EQ(vyr_getreg32(VYR_SYST_CSR) & VYR_SYST_CSR_COUNTFLAG, 0u);
	vyr_test_clock_advance(50);
	// Half way down the period.
	EXPECT_EQ(vyr_getreg32(VYR_SYST_CVR), 47999u - 24000u);
	// 110 us in all is 52800 counts, past one wrap of 48000. The first status read finds the flag
	// and clears it, so the second finds it clear.
	vyr_test_clock_advance(60);
	EXPECT_EQ(g_ticks.load(), 0);
	EXPECT_NE(vyr_getreg32(VYR_SYST_CSR) & VYR_SYST_CSR_COUNTFLAG, 0u);
	EXPECT_EQ(vyr_getreg32(VYR_SYST_CSR) & VYR_SYST_CSR_COUNTFLAG, 0u);

	// Stopped: nothing more.
	vyr_putreg32(VYR_SYST_CSR, 0);
	vyr_test_clock_advance(1000);
	EXPECT_EQ(vyr_getreg32(VYR_SYST_CSR), 0u);
	EXPECT_EQ(vyr_core_model_view().systick_interrupts, 0u);
}

TEST_F(CoreModelTest, SysTickRaisesItsExceptionButOnlyAnAttachedHandlerRuns)
{
	// Takes away the fixture's handler. The model counts an interrupt before dispatching it, so
	// five 1 ms periods show as 5 interrupts and 0 ticks.
	vyr_irq_attach(VYR_IRQ_SYSTICK, nullptr, nullptr);
	vyr_putreg32(VYR_SYST_RVR, 479999);
	vyr_putreg32(VYR_SYST_CSR, VYR_SYST_CSR_CLKSOURCE | VYR_SYST_CSR_TICKINT | VYR_SYST_CSR_ENABLE);
	vyr_test_clock_advance(5000);
	EXPECT_EQ(g_ticks.load(), 0);
	EXPECT_EQ(vyr_core_model_view().systick_interrupts, 5u);
}

TEST_F(CoreModelTest, VtorCpacrAndTheJump)
{
	EXPECT_EQ(vyr_getreg32(VYR_SCB_VTOR), VYR_SCB_VTOR_RESET);
	EXPECT_EQ(vyr_getreg32(VYR_SCB_CPACR), 0u);
	vyr_putreg32(VYR_SCB_CPACR, VYR_SCB_CPACR_FPU_FULL);
	EXPECT_EQ(vyr_getreg32(VYR_SCB_CPACR), VYR_SCB_CPACR_FPU_FULL);
	// The table's low bits do not exist.
	vyr_putreg32(VYR_SCB_VTOR, 0x0802007Fu);
	EXPECT_EQ(vyr_getreg32(VYR_SCB_VTOR), 0x08020000u);

	g_reset_code = -1;
	// With this hook in place the reset returns to the test, which can then look at what the jump
	// recorded.
	const vyr_reset_hook_t previous = vyr_set_reset_hook(record_core_reset);
	vyr_cpu_jump(0x24080000u, 0x08020301u);
	vyr_set_reset_hook(previous);

	EXPECT_EQ(g_reset_code.load(), VYR_EXIT_START_APP);
	const vyr_core_view v = vyr_core_model_view();
	EXPECT_TRUE(v.jumped);
	EXPECT_EQ(v.jump_msp, 0x24080000u);
	EXPECT_EQ(v.jump_pc, 0x08020301u);
	// The recorded table address is the aligned one, not the 0x0802007F that was written.
	EXPECT_EQ(v.jump_vtor, 0x08020000u);
}

} // namespace
