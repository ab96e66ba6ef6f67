#include "circuit_breaker.h"

#include <lib/parameters/param.h>

#include <drivers/drv_hrt.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>

#include <support/platform_environment.h>

#include <gtest/gtest.h>

namespace
{

VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true);

struct Breaker {
	const char *name;
	int32_t key;
};

const Breaker kBreakers[] = {
	{"CBRK_BUZZER", CBRK_BUZZER_KEY},
	{"CBRK_FLIGHTTERM", CBRK_FLIGHTTERM_KEY},
	{"CBRK_IO_SAFETY", CBRK_IO_SAFETY_KEY},
	{"CBRK_SUPPLY_CHK", CBRK_SUPPLY_CHK_KEY},
	{"CBRK_USB_CHK", CBRK_USB_CHK_KEY},
	{"CBRK_VTOLARMING", CBRK_VTOLARMING_KEY},
};

class CircuitBreakerTest : public ::testing::Test
{
protected:
	void TearDown() override { param_reset_all(); }

	static void set(const char *name, int32_t value)
	{
		const param_t p = param_find_no_notification(name);
		ASSERT_NE(p, PARAM_INVALID) << name;
		ASSERT_EQ(param_set(p, &value), 0);
	}
};

TEST_F(CircuitBreakerTest, EachBreakerIsEngagedOnlyByItsOwnKey)
{
	// The engage value is the top of each parameter's range; a neighbouring value, another
	// breaker's key and 0 all leave the check on.
	for (const Breaker &b : kBreakers) {
		SCOPED_TRACE(b.name);
		set(b.name, b.key);
		EXPECT_TRUE(circuit_breaker_enabled(b.name, b.key));

		set(b.name, b.key - 1);
		EXPECT_FALSE(circuit_breaker_enabled(b.name, b.key));

		set(b.name, 0);
		EXPECT_FALSE(circuit_breaker_enabled(b.name, b.key));

		for (const Breaker &other : kBreakers) {
			if (other.key != b.key) {
				set(b.name, other.key);
				EXPECT_FALSE(circuit_breaker_enabled(b.name, b.key)) << "engaged by " << other.name;
			}
		}
	}
}

TEST_F(CircuitBreakerTest, CompiledDefaultsEngageTheBreakersThatAreSetByDefault)
{
	// These three checks are switched off on this system unless the operator turns them on.
	EXPECT_TRUE(circuit_breaker_enabled("CBRK_FLIGHTTERM", CBRK_FLIGHTTERM_KEY));
	EXPECT_TRUE(circuit_breaker_enabled("CBRK_IO_SAFETY", CBRK_IO_SAFETY_KEY));
	EXPECT_TRUE(circuit_breaker_enabled("CBRK_USB_CHK", CBRK_USB_CHK_KEY));
	EXPECT_FALSE(circuit_breaker_enabled("CBRK_BUZZER", CBRK_BUZZER_KEY));
	EXPECT_FALSE(circuit_breaker_enabled("CBRK_SUPPLY_CHK", CBRK_SUPPLY_CHK_KEY));
	EXPECT_FALSE(circuit_breaker_enabled("CBRK_VTOLARMING", CBRK_VTOLARMING_KEY));
}

TEST_F(CircuitBreakerTest, TestingABreakerMarksItsParameterUsed)
{
	// SYS_AUTOCONFIG is looked at by nothing else in this program.
	const param_t p = param_find_no_notification("SYS_AUTOCONFIG");
	ASSERT_NE(p, PARAM_INVALID);
	ASSERT_FALSE(param_used(p));
	EXPECT_FALSE(circuit_breaker_enabled("SYS_AUTOCONFIG", CBRK_SUPPLY_CHK_KEY));
	EXPECT_TRUE(param_used(p));
}

TEST_F(CircuitBreakerTest, MissingOrFloatParametersAreNeverEngaged)
{
	EXPECT_FALSE(circuit_breaker_enabled("CBRK_NO_SUCH", 0));
	EXPECT_FALSE(circuit_breaker_enabled(nullptr, 0));

	// A FLOAT parameter whose bits happen to equal the key does not count.
	const param_t p = param_find_no_notification("SYS_RGB_MAXBRT");
	ASSERT_NE(p, PARAM_INVALID);
	int32_t bits = CBRK_BUZZER_KEY;
	ASSERT_EQ(param_set(p, &bits), 0);
	EXPECT_FALSE(circuit_breaker_enabled("SYS_RGB_MAXBRT", CBRK_BUZZER_KEY));
}

} // namespace
