/*
 * The bounds the parameter definitions declare, generated with the compiled table (Tools/parameters/
 * generate_parameters.py) for the checks of writes from outside the firmware (param_check_value).
 * Not for modules: they read values, the store checks them.
 */
#pragma once

#include <lib/parameters/param.h>

#include <stdint.h>

namespace vyr
{

/* The lowest and highest value of a parameter, in its type; an open side holds the type's extreme
 * (INT32_MIN or INT32_MAX, -FLT_MAX or FLT_MAX). */
struct param_bounds_s {
	param_value_u min;
	param_value_u max;
};

/* A parameter that takes only its listed values: its table index and its values, count entries of
 * parameters_listed_values from first. */
struct param_value_list_s {
	uint16_t param;
	uint16_t first;
	uint16_t count;
};

/* The bounds of every parameter by table index (PARAM_COUNT entries). */
extern const param_bounds_s parameters_bounds[];

/* The parameters that take only their listed values, ascending by table index. */
extern const uint16_t parameters_value_list_count;
extern const param_value_list_s parameters_value_lists[];
extern const param_value_u parameters_listed_values[];

} // namespace vyr
