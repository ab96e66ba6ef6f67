/*
 * Setting parameters in tests by name, without announcing the change (the module under test
 * reads them when it starts or refreshes); integer parameters take the value truncated.
 *
 *     vyr_test::set_params({{"CA_ROTOR_COUNT", 4}, {"CA_ROTOR0_PX", 0.15f}});
 */
#pragma once

#include <lib/parameters/param.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdint.h>
#include <utility>

namespace vyr_test
{

inline void set_param(const char *name, float value)
{
	const param_t handle = param_find(name);
	ASSERT_NE(handle, PARAM_INVALID) << name;

	if (param_type(handle) == PARAM_TYPE_INT32) {
		const int32_t i = static_cast<int32_t>(value);
		ASSERT_EQ(param_set_no_notification(handle, &i), 0) << name;

	} else {
		ASSERT_EQ(param_set_no_notification(handle, &value), 0) << name;
	}
}

inline void set_params(std::initializer_list<std::pair<const char *, float>> values)
{
	for (const auto &v : values) {
		set_param(v.first, v.second);
	}
}

} // namespace vyr_test
