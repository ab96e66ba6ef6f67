/*
 * The output timer models, their claims, DMA streams and pins, through the chip interface.
 */
#include <vyr/clock.h>
#include <vyr/dma.h>
#include <vyr/gpio.h>
#include <vyr/irq.h>
#include <vyr/rcc.h>
#include <vyr/tim.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string>
#include <vector>

namespace
{

// Tests leave timers claimed under various names, and later tests claim the same timers again, so
// they rely on the reset on both sides of each test to drop claims and register values.
class OutputTimerModelTest : public ::testing::Test
{
protected:
	void SetUp() override { vyr_tim_model_reset(); }
	void TearDown() override { vyr_tim_model_reset(); }

	// Does the two steps a register access needs: a claim and a running peripheral clock. It uses
	// EXPECT because gtest's ASSERT macros work only in functions returning void, so a failed
	// claim comes back as a null table.
	const vyr_tim_ops *claim_with_clock(uint32_t base, uint32_t enable_reg, uint32_t bit)
	{
		const vyr_tim_ops *ops = nullptr;
		EXPECT_EQ(vyr_tim_claim(base, "test", &ops), 0);
		vyr_rcc_modify(enable_reg, 0, bit);
		return ops;
	}

	// Returns a snapshot; a test has to call it again after changing registers.
	static vyr_tim_view view_of(uint32_t base)
	{
		vyr_tim_view v{};
		EXPECT_EQ(vyr_tim_model_view(base, &v), 0);
		return v;
	}
};

// Walks one timer through claim, refusal, refused release, repeated claim and handover. The
// register table pointer stays the same across owners, which is why it is compared before the last
// two claims reuse the variable.
TEST_F(OutputTimerModelTest, SecondOwnerIsRefusedWithAMessageNamingBoth)
{
	const vyr_tim_ops *first = nullptr;
	ASSERT_EQ(vyr_tim_claim(VYR_TIM5_BASE, "io_timer", &first), 0);
	ASSERT_NE(first, nullptr);

	const vyr_tim_ops *second = nullptr;
	::testing::internal::CaptureStderr();
	EXPECT_EQ(vyr_tim_claim(VYR_TIM5_BASE, "can_clock", &second), -EBUSY);
	const std::string message = ::testing::internal::GetCapturedStderr();
	EXPECT_EQ(second, nullptr) << "a refused claim hands out no register table";
	EXPECT_EQ(message, "TIM5: claim by \"can_clock\" refused: the timer is in use by \"io_timer\"\n");

	// The std::string makes this a comparison of text, not of pointers.
	EXPECT_EQ(view_of(VYR_TIM5_BASE).owner, std::string("io_timer"));
	EXPECT_EQ(vyr_tim_release(VYR_TIM5_BASE, "can_clock"), -EPERM) << "only the owner releases";

	// The same owner may claim again; after the release the other user gets the timer.
	EXPECT_EQ(vyr_tim_claim(VYR_TIM5_BASE, "io_timer", &first), 0);
	EXPECT_EQ(vyr_tim_release(VYR_TIM5_BASE, "io_timer"), 0);
	EXPECT_EQ(vyr_tim_claim(VYR_TIM5_BASE, "can_clock", &second), 0);
	EXPECT_EQ(second, first) << "one register table per timer";

	// TIM2 is not available through claims; vyr_tim2() hands out its table.
	EXPECT_EQ(vyr_tim_claim(VYR_TIM2_BASE, "io_timer", &first), -ENODEV);
	EXPECT_EQ(vyr_tim_claim(VYR_TIM3_BASE, "io_timer", &first), 0) << "other timers are unaffected";
}

// TIM7, the CAN clock's timer, counts on the platform clock and interrupts at each overflow.
TEST_F(OutputTimerModelTest, BasicTimerCountsOnTheClockAndInterruptsAtEachOverflow)
{
	// The test clock starts at 1000 us, hence the 1000 in each expected time below.
	vyr_test_clock_enable(1000);
	const vyr_tim_ops *ops = nullptr;
	ASSERT_EQ(vyr_tim_claim(VYR_TIM7_BASE, "can_clock", &ops), 0);
	const vyr_tim_ops *other = nullptr;
	::testing::internal::CaptureStderr();
	EXPECT_EQ(vyr_tim_claim(VYR_TIM7_BASE, "io_timer", &other), -EBUSY);
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
		  "TIM7: claim by \"io_timer\" refused: the timer is in use by \"can_clock\"\n");

	// A lambda without captures converts to the plain handler pointer, so the register table and
	// the list of times travel through its argument.
	struct Log {
		const vyr_tim_ops *ops;
		std::vector<uint64_t> at_us;
	} log{ops, {}};
	ops->clock_enable(ops->ctx);
	ops->irq_attach(ops->ctx, [](void *arg) {
		Log *l = static_cast<Log *>(arg);
		l->at_us.push_back(vyr_clock_us());
		// Clears the update flag, so that the next overflow raises a new request.
		l->ops->putreg(l->ops->ctx, VYR_TIM_SR, 0);
	}, &log);
	ops->putreg(ops->ctx, VYR_TIM_ARR, 0xffff);
	// 240 MHz / (239 + 1) is one count per microsecond, and with ARR at 0xffff the counter
	// overflows every 65536 us.
	ops->putreg(ops->ctx, VYR_TIM_PSC, 239);
	// URS keeps the forced update below from setting the update flag. SR is cleared before that
	// update, so without URS the flag would still be set when the interrupt is enabled.
	ops->putreg(ops->ctx, VYR_TIM_CR1, VYR_TIM_CR1_URS);
	ops->putreg(ops->ctx, VYR_TIM_SR, 0);
	ops->putreg(ops->ctx, VYR_TIM_EGR, VYR_TIM_EGR_UG);
	ops->putreg(ops->ctx, VYR_TIM_DIER, VYR_TIM_DIER_UIE);
	ops->putreg(ops->ctx, VYR_TIM_CR1, VYR_TIM_CR1_CEN);
	ops->irq_enable(ops->ctx);

	// One advance covers three periods, yet the handler must see each overflow at its own time and
	// not at the end of the step. The counter has then just wrapped for the third time, so it
	// reads 0.
	vyr_test_clock_advance(3 * 65536);
	EXPECT_EQ(log.at_us, (std::vector<uint64_t> {1000 + 65536, 1000 + 2 * 65536, 1000 + 3 * 65536}));
	EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_CNT), 0u);
	const vyr_tim_view v = view_of(VYR_TIM7_BASE);
	EXPECT_EQ(v.owner, std::string("can_clock"));
	EXPECT_TRUE(v.running);
	EXPECT_DOUBLE_EQ(v.count_hz, 1e6);

	// Masked, the overflow stays pending; unmasked, it is delivered at the next step.
	ASSERT_EQ(vyr_tim_model_mask_irq(VYR_TIM7_BASE, true), 0);
	// Goes 10 us past the fourth overflow, so that late delivery can be told from delivery on
	// time.
	vyr_test_clock_advance(65536 + 10);
	EXPECT_EQ(log.at_us.size(), 3u);
	EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_SR), VYR_TIM_SR_UIF);
	ASSERT_EQ(vyr_tim_model_mask_irq(VYR_TIM7_BASE, false), 0);
	// A step of zero is enough to deliver the pending interrupt. The handler records the current
	// time, which explains the extra 10 us in the fourth entry.
	vyr_test_clock_advance(0);
	ASSERT_EQ(log.at_us.size(), 4u);
	EXPECT_EQ(log.at_us[3], 1000 + 4 * 65536 + 10);

	// A reset pulse from the clock control returns the registers to their power-on values.
	vyr_rcc_modify(VYR_RCC_APB1LRSTR, 0, VYR_RCC_APB1L_TIM7);
	// The values were lost when the reset bit rose; this lets go of the reset. Only a rising bit
	// triggers the loss, so a bit left set would make a second pulse do nothing.
	vyr_rcc_modify(VYR_RCC_APB1LRSTR, VYR_RCC_APB1L_TIM7, 0);
	EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_PSC), 0u);
	EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_CR1), 0u);
	vyr_tim_model_reset();
	vyr_test_clock_disable();
}

TEST_F(OutputTimerModelTest, RegistersKeepTheWidthOfTheirTimer)
{
	// The expected ARR after writing all ones is also the timer's width mask, and the loop uses it
	// again for the compare register.
	struct Case {
		const char *name;
		uint32_t base;
		uint32_t enable_reg;
		uint32_t bit;
		uint32_t expected_arr;
	};
	const Case cases[] = {
		{"TIM3 16-bit", VYR_TIM3_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM3, 0xffffu},
		{"TIM4 16-bit", VYR_TIM4_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM4, 0xffffu},
		{"TIM5 32-bit", VYR_TIM5_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM5, 0xffffffffu},
		{"TIM15 16-bit", VYR_TIM15_BASE, VYR_RCC_APB2ENR, VYR_RCC_APB2_TIM15, 0xffffu},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const vyr_tim_ops *ops = claim_with_clock(c.base, c.enable_reg, c.bit);
		ops->putreg(ops->ctx, VYR_TIM_ARR, 0xffffffffu);
		ops->putreg(ops->ctx, VYR_TIM_CCR2, 0x12345678u);
		ops->putreg(ops->ctx, VYR_TIM_PSC, 0x12345u);
		EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_ARR), c.expected_arr);
		// A 16-bit timer keeps 0x5678, TIM5 the whole value. Channel 2 is used because even the
		// two-channel TIM15 has it.
		EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_CCR2), 0x12345678u & c.expected_arr);
		EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_PSC), 0x2345u) << "the prescaler is 16 bits on every timer";
	}
}

TEST_F(OutputTimerModelTest, ViewDecodesModeRateEnableAndCompare)
{
	const vyr_tim_ops *ops = claim_with_clock(VYR_TIM15_BASE, VYR_RCC_APB2ENR, VYR_RCC_APB2_TIM15);
	ops->putreg(ops->ctx, VYR_TIM_PSC, 239);   // 1 MHz
	ops->putreg(ops->ctx, VYR_TIM_ARR, 2499);  // 400 Hz
	// Channel 2 has the upper byte of CCMR1, hence the shift by 8; channel 1 stays at zero and
	// disabled.
	ops->putreg(ops->ctx, VYR_TIM_CCMR1, (VYR_TIM_CCMR_OCM(VYR_TIM_OCM_PWM2) | VYR_TIM_CCMR_OCPE) << 8);
	ops->putreg(ops->ctx, VYR_TIM_CCR2, 1500);
	ops->putreg(ops->ctx, VYR_TIM_CCER, VYR_TIM_CCER_CCE(2));
	ops->putreg(ops->ctx, VYR_TIM_CR1, VYR_TIM_CR1_CEN);

	vyr_tim_view v = view_of(VYR_TIM15_BASE);
	EXPECT_EQ(v.channels, 2u);
	EXPECT_NEAR(v.rate_hz, 400.0, 1e-9) << "240 MHz / 240 / 2500 is exact in double";
	EXPECT_EQ(v.ch[1].ocm, VYR_TIM_OCM_PWM2);
	EXPECT_TRUE(v.ch[1].preload);
	EXPECT_TRUE(v.ch[1].enabled);
	EXPECT_EQ(v.ch[1].compare, 1500u);
	// The channel is an output, enabled, and the counter runs, so the main output bit is the one
	// condition still lacking. Setting it below must be enough to change the result.
	EXPECT_FALSE(v.ch[1].driving) << "TIM15 drives no output while its main output is off";
	EXPECT_FALSE(v.ch[0].enabled);

	ops->putreg(ops->ctx, VYR_TIM_BDTR, VYR_TIM_BDTR_MOE);
	EXPECT_TRUE(view_of(VYR_TIM15_BASE).ch[1].driving);

	// Each write of UG counts separately, even though the update flag from the first is still set.
	ops->putreg(ops->ctx, VYR_TIM_EGR, VYR_TIM_EGR_UG);
	ops->putreg(ops->ctx, VYR_TIM_EGR, VYR_TIM_EGR_UG);
	EXPECT_EQ(view_of(VYR_TIM15_BASE).update_events, 2u);

	// A reset pulse from the clock control returns the registers to their power-on values.
	vyr_rcc_modify(VYR_RCC_APB2RSTR, 0, VYR_RCC_APB2_TIM15);
	vyr_rcc_modify(VYR_RCC_APB2RSTR, VYR_RCC_APB2_TIM15, 0);
	v = view_of(VYR_TIM15_BASE);
	EXPECT_FALSE(v.running);
	EXPECT_EQ(v.ch[1].compare, 0u);
	// ARR returns to all ones, unlike the compare value, which returns to 0.
	EXPECT_EQ(v.arr, 0xffffu);
}

// Filled in by capture_isr(); it carries the register table because the handler gets nothing but
// this pointer.
struct IsrLog {
	int calls;
	uint32_t sr;
	bool in_interrupt;
	const vyr_tim_ops *ops;
};

void capture_isr(void *arg)
{
	IsrLog *log = static_cast<IsrLog *>(arg);
	log->calls++;
	log->in_interrupt = vyr_in_interrupt();
	// Read before the clearing write below, so the test can check which flags caused the
	// interrupt.
	log->sr = log->ops->getreg(log->ops->ctx, VYR_TIM_SR);
	log->ops->putreg(log->ops->ctx, VYR_TIM_SR, 0);
}

TEST_F(OutputTimerModelTest, CaptureEdgeLatchesTheCountAndRaisesTheEnabledInterrupt)
{
	const vyr_tim_ops *ops = claim_with_clock(VYR_TIM4_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM4);
	IsrLog log{0, 0, false, ops};
	ops->irq_attach(ops->ctx, capture_isr, &log);
	ops->irq_enable(ops->ctx);

	// A channel that exists but is not set up as a capture gives -EAGAIN; a number beyond TIM4's
	// four channels gives -EINVAL.
	EXPECT_EQ(vyr_tim_model_capture(VYR_TIM4_BASE, 3, 100), -EAGAIN) << "channel 3 is no input yet";
	EXPECT_EQ(vyr_tim_model_capture(VYR_TIM4_BASE, 5, 100), -EINVAL);

	// Channel 3 has the low byte of CCMR2, so no shift is needed. Selecting the input is not
	// enough: the channel must also be enabled in CCER.
	ops->putreg(ops->ctx, VYR_TIM_CCMR2, VYR_TIM_CCMR_CCS_INPUT);
	ops->putreg(ops->ctx, VYR_TIM_CCER, VYR_TIM_CCER_CCE(3));

	// Interrupt off: the flag stays set, a second edge sets the over-capture flag.
	EXPECT_EQ(vyr_tim_model_capture(VYR_TIM4_BASE, 3, 100), 0);
	// The first flag was never cleared, so this edge counts as an over-capture, and its count of
	// 250 replaces the 100.
	EXPECT_EQ(vyr_tim_model_capture(VYR_TIM4_BASE, 3, 250), 0);
	EXPECT_EQ(log.calls, 0);
	EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_SR), VYR_TIM_SR_CCIF(3) | VYR_TIM_SR_CCOF(3));
	EXPECT_EQ(ops->getreg(ops->ctx, VYR_TIM_CCR3), 250u);

	// Clears both flags before the interrupt is enabled; otherwise the next edge would find the
	// old flag and report an over-capture again, and the exact check of log.sr would fail.
	ops->putreg(ops->ctx, VYR_TIM_SR, 0);
	ops->putreg(ops->ctx, VYR_TIM_DIER, VYR_TIM_DIER_CCIE(3));
	EXPECT_EQ(vyr_tim_model_capture(VYR_TIM4_BASE, 3, 300), 0);
	EXPECT_EQ(log.calls, 1);
	EXPECT_TRUE(log.in_interrupt);
	EXPECT_EQ(log.sr, VYR_TIM_SR_CCIF(3));
}

// Covers both directions: memory to timer for an update burst, then timer to memory for a capture.
// In each, a running stream alone is not enough; the timer must also have the matching DMA request
// enabled.
TEST_F(OutputTimerModelTest, DmaTransfersAreRecordedForTheBurstAndTheEscReply)
{
	const vyr_tim_ops *ops = claim_with_clock(VYR_TIM3_BASE, VYR_RCC_APB1LENR, VYR_RCC_APB1L_TIM3);
	const uint32_t *words = nullptr;
	uint32_t count = 0;
	EXPECT_EQ(vyr_tim_model_burst(VYR_TIM3_BASE, &words, &count), -ENODATA);

	uint32_t burst[34] = {14, 7};
	vyr_dma_handle_t up = vyr_dma_alloc(1, VYR_DMAMUX1_TIM3_UP);
	ASSERT_NE(up, nullptr);
	// The destination is the timer's DMAR register, and the stream's request line must belong to
	// the same timer, or the setup aborts.
	const vyr_dma_config burst_config{VYR_TIM3_BASE + VYR_TIM_DMAR, burst, 34,
					  VYR_DMA_MEM_TO_PERIPH | VYR_DMA_MEM_INCREMENT | VYR_DMA_SIZE_32};
	ASSERT_EQ(vyr_dma_setup(up, &burst_config), 0);
	int completions = 0;
	vyr_dma_start(up, [](vyr_dma_handle_t, uint8_t status, void *arg) {
		EXPECT_EQ(status, VYR_DMA_STATUS_DONE);
		EXPECT_TRUE(vyr_in_interrupt());
		++*static_cast<int *>(arg);
	}, &completions);

	EXPECT_EQ(vyr_tim_model_burst(VYR_TIM3_BASE, &words, &count), -ENODATA) << "update request still off";
	ops->putreg(ops->ctx, VYR_TIM_DIER, VYR_TIM_DIER_UDE);
	ASSERT_EQ(vyr_tim_model_burst(VYR_TIM3_BASE, &words, &count), 0);
	// Compares addresses: the model hands back the caller's own buffer, not a copy.
	EXPECT_EQ(words, burst);
	EXPECT_EQ(count, 34u);

	// The callback has run by the time this returns, so the count can be checked at once.
	EXPECT_EQ(vyr_dma_model_complete(VYR_DMAMUX1_TIM3_UP), 0);
	EXPECT_EQ(completions, 1);
	EXPECT_EQ(vyr_dma_model_complete(VYR_DMAMUX1_TIM3_UP), -ENODATA) << "a finished transfer is not running";
	vyr_dma_free(up);

	// Capture of channel 4 into memory.
	uint16_t captured[32] = {};
	vyr_dma_handle_t cap = vyr_dma_alloc(1, VYR_DMAMUX1_TIM3_CH4);
	// Without the MEM_TO_PERIPH flag the transfer runs from the peripheral into memory, here in
	// 16-bit items to match the buffer.
	const vyr_dma_config capture_config{VYR_TIM3_BASE + VYR_TIM_CCR4, captured, 32,
					    VYR_DMA_MEM_INCREMENT | VYR_DMA_SIZE_16};
	ASSERT_EQ(vyr_dma_setup(cap, &capture_config), 0);
	vyr_dma_start(cap, nullptr, nullptr);
	const uint16_t reply[3] = {5, 40, 100};
	EXPECT_EQ(vyr_tim_model_esc_reply(VYR_TIM3_BASE, 4, reply, 3), -ENODATA) << "channel is no capture yet";
	// Channel 4 has the upper byte of CCMR2. Input selection, channel enable and DMA request are
	// all set before the reply is tried again.
	ops->putreg(ops->ctx, VYR_TIM_CCMR2, VYR_TIM_CCMR_CCS_INPUT << 8);
	ops->putreg(ops->ctx, VYR_TIM_CCER, VYR_TIM_CCER_CCE(4));
	ops->putreg(ops->ctx, VYR_TIM_DIER, VYR_TIM_DIER_CCDE(4));
	EXPECT_EQ(vyr_tim_model_esc_reply(VYR_TIM3_BASE, 4, reply, 3), 0);
	EXPECT_EQ(captured[0], 5);
	EXPECT_EQ(captured[2], 100);
	// The reply has 3 entries for a buffer of 32, so the rest stays untouched.
	EXPECT_EQ(captured[3], 0);
	EXPECT_EQ(vyr_tim_model_esc_reply(VYR_TIM3_BASE, 3, reply, 3), -ENODATA) << "no transfer on channel 3";
	// A stream has to be stopped before it is freed; freeing a running one aborts.
	vyr_dma_stop(cap);
	vyr_dma_free(cap);
	EXPECT_EQ(vyr_dma_model_allocated(), 0u);

	// Only the next allocation fails; the one after it succeeds again.
	vyr_dma_model_fail_next_allocs(1);
	EXPECT_EQ(vyr_dma_alloc(1, VYR_DMAMUX1_TIM3_UP), nullptr);
	vyr_dma_handle_t again = vyr_dma_alloc(1, VYR_DMAMUX1_TIM3_UP);
	EXPECT_NE(again, nullptr);
	vyr_dma_free(again);
}

TEST_F(OutputTimerModelTest, PinsKeepTheirConfigurationAndLevel)
{
	const uint32_t pin = VYR_GPIO_PORTA | VYR_GPIO_PIN(15) | VYR_GPIO_OUTPUT | VYR_GPIO_OUTPUT_CLEAR;
	EXPECT_FALSE(vyr_gpio_model_pin(pin).configured);
	ASSERT_EQ(vyr_gpio_config(pin), 0);
	EXPECT_FALSE(vyr_gpio_read(pin));
	vyr_gpio_write(pin, true);
	EXPECT_TRUE(vyr_gpio_read(pin));
	// Feeding an input level to an output pin must not change what it reads.
	vyr_gpio_model_set_input(pin, false);
	EXPECT_TRUE(vyr_gpio_read(pin)) << "an output reads its driven level";

	const uint32_t alt = VYR_GPIO_PORTE | VYR_GPIO_PIN(5) | VYR_GPIO_ALT | VYR_GPIO_AF(4);
	ASSERT_EQ(vyr_gpio_config(alt), 0);
	const vyr_gpio_view v = vyr_gpio_model_pin(alt);
	EXPECT_EQ(v.mode, VYR_GPIO_ALT);
	EXPECT_EQ(v.af, 4u);
	// Port index 11 is refused with an error code and does not abort.
	EXPECT_EQ(vyr_gpio_config(11u << VYR_GPIO_PORT_SHIFT), -EINVAL);
}

using OutputTimerModelDeathTest = OutputTimerModelTest;

// Each EXPECT_DEATH statement runs in a child process, so the parent's state is unchanged by it
// and the test can go on to the next misuse.
TEST_F(OutputTimerModelDeathTest, RefusesMisuse)
{
	// In this style the child starts the test binary anew and runs this test up to the statement,
	// which avoids forking a process with other threads. The steps in between must therefore give
	// the same state each time.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const vyr_tim_ops *ops = nullptr;
	ASSERT_EQ(vyr_tim_claim(VYR_TIM3_BASE, "test", &ops), 0);
	EXPECT_DEATH(ops->putreg(ops->ctx, VYR_TIM_ARR, 1), "TIM3 model: register access with the peripheral clock off");
	vyr_rcc_modify(VYR_RCC_APB1LENR, 0, VYR_RCC_APB1L_TIM3);
	EXPECT_DEATH(ops->getreg(ops->ctx, VYR_TIM_BDTR), "TIM3 model: read of a register this timer does not have");
	ASSERT_EQ(vyr_tim_release(VYR_TIM3_BASE, "test"), 0);
	// The table pointer is still held after the release, but using it needs a current claim.
	EXPECT_DEATH(ops->getreg(ops->ctx, VYR_TIM_ARR), "TIM3 model: register access without a claim");

	const vyr_tim_ops *tim15 = nullptr;
	ASSERT_EQ(vyr_tim_claim(VYR_TIM15_BASE, "test", &tim15), 0);
	vyr_rcc_modify(VYR_RCC_APB2ENR, 0, VYR_RCC_APB2_TIM15);
	EXPECT_DEATH(tim15->putreg(tim15->ctx, VYR_TIM_CCR3, 1), "TIM15 model: write to a register this timer does not have");

	vyr_dma_handle_t up = vyr_dma_alloc(1, VYR_DMAMUX1_TIM3_UP);
	uint32_t buf[4] = {};
	const vyr_dma_config wrong{VYR_TIM4_BASE + VYR_TIM_DMAR, buf, 4, VYR_DMA_MEM_TO_PERIPH | VYR_DMA_SIZE_32};
	// The request line is TIM3's while the address is TIM4's DMAR; the message reports that
	// address, base 0x40000800 plus 0x4c.
	EXPECT_DEATH((void)vyr_dma_setup(up, &wrong), "DMA model: request line 27 does not serve peripheral address 0x4000084c");
	const vyr_dma_config right{VYR_TIM3_BASE + VYR_TIM_DMAR, buf, 4, VYR_DMA_MEM_TO_PERIPH | VYR_DMA_SIZE_32};
	ASSERT_EQ(vyr_dma_setup(up, &right), 0);
	vyr_dma_start(up, nullptr, nullptr);
	EXPECT_DEATH(vyr_dma_free(up), "DMA model: free of a running stream");
	// The abort happened in the child, so here the stream is still running and must be stopped
	// before the free.
	vyr_dma_stop(up);
	vyr_dma_free(up);
	EXPECT_DEATH(vyr_dma_stop(up), "DMA model: stop on a stream that is not allocated");
}

} // namespace
