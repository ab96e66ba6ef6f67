// The clock control's clock tree registers: reset values and the chip's rules.

#include <vyr/rcc.h>
#include <vyr/tim_model.h>

#include <gtest/gtest.h>

namespace
{

class RccModelTest : public ::testing::Test
{
protected:
	void SetUp() override { vyr_tim_model_reset(); }
	void TearDown() override { vyr_tim_model_reset(); }

	static uint32_t sws() { return (vyr_rcc_read(VYR_RCC_CFGR) & VYR_RCC_CFGR_SWS_MASK) >> VYR_RCC_CFGR_SWS_SHIFT; }
};

TEST_F(RccModelTest, ClockTreeRegistersStartAtTheirResetValues)
{
	const struct {
		uint32_t reg;
		uint32_t value;
	} cases[] = {
		{VYR_RCC_CR, 0x00000025u}, {VYR_RCC_CFGR, 0}, {VYR_RCC_D1CFGR, 0}, {VYR_RCC_D2CFGR, 0}, {VYR_RCC_D3CFGR, 0},
		{VYR_RCC_PLLCKSELR, 0x02020200u}, {VYR_RCC_PLLCFGR, 0x01FF0000u}, {VYR_RCC_PLL1DIVR, 0x01010280u}, {VYR_RCC_CIER, 0},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(vyr_rcc_read(c.reg), c.value) << std::hex << c.reg;
	}
}

TEST_F(RccModelTest, ReadyFlagsAndTheSwitchStatusFollowTheChipsRules)
{
	// Ready flags follow the on bits and cannot be written.
	vyr_rcc_modify(VYR_RCC_CR, 0, VYR_RCC_CR_HSEON | VYR_RCC_CR_PLL1RDY);
	EXPECT_EQ(vyr_rcc_read(VYR_RCC_CR) & (VYR_RCC_CR_HSERDY | VYR_RCC_CR_PLL1RDY), VYR_RCC_CR_HSERDY);

	// The switch takes effect only with its source ready; the status cannot be written.
	vyr_rcc_modify(VYR_RCC_CFGR, VYR_RCC_CFGR_SW_MASK, VYR_RCC_CFGR_SW_PLL1);
	EXPECT_EQ(sws(), 0u);
	vyr_rcc_modify(VYR_RCC_PLLCKSELR, 3, 2); // PLL from HSE
	vyr_rcc_modify(VYR_RCC_CR, 0, VYR_RCC_CR_PLL1ON);
	vyr_rcc_modify(VYR_RCC_CFGR, VYR_RCC_CFGR_SW_MASK, VYR_RCC_CFGR_SW_PLL1);
	EXPECT_EQ(sws(), 3u);
	vyr_rcc_modify(VYR_RCC_CFGR, VYR_RCC_CFGR_SWS_MASK, 0);
	EXPECT_EQ(sws(), 3u);

	// The running clock's source and the PLL's input cannot be switched off.
	vyr_rcc_modify(VYR_RCC_CR, VYR_RCC_CR_PLL1ON | VYR_RCC_CR_HSEON | VYR_RCC_CR_HSION, 0);
	EXPECT_EQ(vyr_rcc_read(VYR_RCC_CR) & (VYR_RCC_CR_PLL1ON | VYR_RCC_CR_HSEON | VYR_RCC_CR_HSION),
		  VYR_RCC_CR_PLL1ON | VYR_RCC_CR_HSEON);

	// Back on HSI first, then they can.
	vyr_rcc_modify(VYR_RCC_CR, 0, VYR_RCC_CR_HSION);
	vyr_rcc_modify(VYR_RCC_CFGR, VYR_RCC_CFGR_SW_MASK, VYR_RCC_CFGR_SW_HSI);
	EXPECT_EQ(sws(), 0u);
	vyr_rcc_modify(VYR_RCC_CR, VYR_RCC_CR_PLL1ON | VYR_RCC_CR_HSEON, 0);
	EXPECT_EQ(vyr_rcc_read(VYR_RCC_CR), VYR_RCC_CR_RESET);
}

} // namespace
