/*
 * What most test programs stand on, started once per program: the test clock (time stands still
 * unless a test moves it), the high-resolution timer, the message bus and, when asked, the
 * parameter store.
 *
 *     VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true); // clock start, with parameters
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include <gtest/gtest.h>

#include <stdint.h>

namespace vyr_test
{

class PlatformEnvironment : public ::testing::Environment
{
public:
	explicit PlatformEnvironment(uint64_t clock_start_us = 0, bool with_parameters = false) :
		_clock_start_us(clock_start_us), _with_parameters(with_parameters) {}

	void SetUp() override
	{
		vyr_tim2_reset();
		vyr_test_clock_enable(_clock_start_us);
		hrt_init();
		ASSERT_EQ(vedo_start(), 0);

		if (_with_parameters) {
			param_init();
		}
	}

private:
	const uint64_t _clock_start_us;
	const bool _with_parameters;
};

} // namespace vyr_test

#define VYR_TEST_PLATFORM_ENVIRONMENT(...) \
	static ::testing::Environment *const vyr_test_platform_environment = \
		::testing::AddGlobalTestEnvironment(new vyr_test::PlatformEnvironment(__VA_ARGS__))
