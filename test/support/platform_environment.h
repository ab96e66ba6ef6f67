/*
 * What most test programs stand on, started once per program: the test clock (time stands still
 * unless a test moves it), the high-resolution timer, the message bus and, when asked, the
 * parameter store.
 *
 *     VYR_TEST_PLATFORM_ENVIRONMENT(1'000'000, true); // clock start, with parameters
 *
 * A program holds one: the files of a test group (one program, cmake/vyr.cmake) each name it, and
 * must name the same one (a program whose files ask for different ones stops before its first
 * test, saying so).
 */
#pragma once

#include <drivers/drv_hrt.h>
#include <lib/parameters/param.h>
#include <vEDO/vEDO.h>
#include <vyr/clock.h>
#include <vyr/tim.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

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

	bool is(uint64_t clock_start_us, bool with_parameters) const
	{
		return clock_start_us == _clock_start_us && with_parameters == _with_parameters;
	}

private:
	const uint64_t _clock_start_us;
	const bool _with_parameters;
};

/* The program's platform environment, registered with GoogleTest by the first file that asks. */
inline ::testing::Environment *platform_environment(uint64_t clock_start_us = 0, bool with_parameters = false)
{
	static PlatformEnvironment *const environment = static_cast<PlatformEnvironment *>(
				::testing::AddGlobalTestEnvironment(new PlatformEnvironment(clock_start_us, with_parameters)));

	if (!environment->is(clock_start_us, with_parameters)) {
		fprintf(stderr, "test program: its files ask for different platform environments\n");
		abort();
	}

	return environment;
}

} // namespace vyr_test

#define VYR_TEST_PLATFORM_ENVIRONMENT_NAME(n) VYR_TEST_PLATFORM_ENVIRONMENT_NAME_(n)
#define VYR_TEST_PLATFORM_ENVIRONMENT_NAME_(n) vyr_test_platform_environment_##n
// (numbered: the files of a unity batch each name it in one translation unit)
#define VYR_TEST_PLATFORM_ENVIRONMENT(...) \
	[[maybe_unused]] static ::testing::Environment *const VYR_TEST_PLATFORM_ENVIRONMENT_NAME(__COUNTER__) = \
		vyr_test::platform_environment(__VA_ARGS__)
