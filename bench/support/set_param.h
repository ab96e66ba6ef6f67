/*
 * Setting a parameter by name in a benchmark, without announcing the change (the module under
 * measurement reads it when it starts); integer parameters take the value truncated.
 */
#pragma once

#include <lib/parameters/param.h>

#include <stdint.h>

namespace vyr_bench
{

inline void set_param(const char *name, float value)
{
	const param_t handle = param_find(name);

	if (param_type(handle) == PARAM_TYPE_INT32) {
		const int32_t i = static_cast<int32_t>(value);
		param_set_no_notification(handle, &i);

	} else {
		param_set_no_notification(handle, &value);
	}
}

} // namespace vyr_bench
