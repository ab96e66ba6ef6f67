/*
 * Checks the parameter named by the caller, with any failed lookup, type check or read counting as
 * not engaged.
 */
#include "circuit_breaker.h"

#include <lib/parameters/param.h>

bool circuit_breaker_enabled(const char *breaker, int32_t guard_val)
{
	if (breaker == nullptr) {
		return false;
	}

	const param_t param = param_find(breaker);

	if (param == PARAM_INVALID || param_type(param) != PARAM_TYPE_INT32) {
		return false;
	}

	int32_t value = 0;
	return param_get(param, &value) == 0 && value == guard_val;
}
